// mivo web: a console in the browser. The command's options, where the token comes from, and
// the start: the console itself is web/Console.h.
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "box/Interrupt.h"
#include "commands/Commands.h"
#include "output/Output.h"
#include "web/Console.h"
#include "web/Requests.h"

namespace mivo::cli {

namespace {

constexpr const char* kTokenVariable = "MIVO_WEB_TOKEN";

ListenAddress parseListen(const std::string& text) {
    ListenAddress a;
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
        throw BadCommandLine("--listen wants HOST:PORT, e.g. 127.0.0.1:8080: " + text);
    }
    a.host = text.substr(0, colon);
    if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') {
        a.host = a.host.substr(1, a.host.size() - 2);
    }
    try {
        std::size_t used = 0;
        a.port = std::stoi(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || a.port < 0 || a.port > 65535) throw 0;
    } catch (...) {
        throw BadCommandLine("not a port number in --listen: " + text);
    }
    a.loopback = a.host == "localhost" || a.host == "::1" || a.host.rfind("127.", 0) == 0;
    return a;
}

// A chosen token goes into a header and a URL: 16 or more of [A-Za-z0-9_-].
void checkToken(const std::string& token, const std::string& from) {
    const bool plain = std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    if (token.size() < 16 || !plain) {
        throw BadCommandLine("the token of " + from +
                             " must be 16 or more letters, digits, '_' or '-'");
    }
}

// The token's first line, without the spaces around it.
std::string readTokenFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw BadCommandLine("cannot read the token file " + path);
    std::string line;
    std::getline(in, line);
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

// Where the token comes from: --token-file, the environment, --token (warned about), else a
// random one; `from` says which.
std::string chooseToken(const WebOptions& o, std::string& from) {
    const char* variable = std::getenv(kTokenVariable);
    std::string token;
    if (!o.tokenFile.empty()) {
        from = o.tokenFile;
        token = readTokenFile(o.tokenFile);
    } else if (variable && *variable) {
        from = std::string("$") + kTokenVariable;
        token = variable;
    } else if (!o.token.empty()) {
        from = "--token";
        token = o.token;
        note(
            "warning: --token shows the token to every user of this machine (ps); use "
            "--token-file or $" +
            std::string(kTokenVariable));
    } else {
        from.clear();
        return web::randomToken();
    }
    checkToken(token, from);
    return token;
}

// Writes a made-up token where only this user can read it, for a console started without a
// terminal (the address is then not printed with it); the file's path.
std::string writeTokenFile(const std::string& token, int port) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime && *runtime ? runtime : "/tmp";
    const std::string path =
        dir + "/mivo-web-" + std::to_string(port) + "-" + std::to_string(::getpid()) + ".token";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure("cannot write the token to " + path + ": " + std::strerror(errno));
    const std::string line = token + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) throw Failure("cannot write the token to " + path);
    return path;
}

int runWeb(const WebOptions& o) {
    const ListenAddress address = parseListen(o.listen);
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        throw BadCommandLine("--tls-cert and --tls-key go together");
    }
    const bool tls = !o.tlsCert.empty();
    if (!address.loopback && !tls) {
        if (!o.insecureHttp) {
            throw BadCommandLine("listening on " + o.listen +
                                 " without TLS would send the console's token in the clear: "
                                 "give --tls-cert and --tls-key, or --insecure-http");
        }
        note("warning: plain HTTP on " + o.listen +
             ": the token travels in the clear, and anyone who sees it can drive the box");
    }
    std::string from;
    const std::string token = chooseToken(o, from);
    // OpenSSL writes to the socket itself: a peer gone away must fail the write, not end the
    // tool.
    ::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // Each stream has a thread of the server's; by default the C library gives each thread
    // that allocates a heap of its own, which at 16 viewers adds megabytes for a few updates a
    // second. Two heaps are plenty.
    ::mallopt(M_ARENA_MAX, 2);
#endif
    // Before any thread starts, so that the server's threads leave the signals to it.
    InterruptFlag interrupt;
    WebConsole console(o, address, token);
    const int port = console.bind();
    const std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]"
                             : address.host == "0.0.0.0"                 ? std::string("127.0.0.1")
                                                                         : address.host;
    const std::string url = std::string(console.tls() ? "https://" : "http://") + host + ":" +
                            std::to_string(port) + "/";
    // The address with the token goes only to a terminal, never into a log or a journal.
    std::string tokenFile;
    if (::isatty(STDOUT_FILENO)) {
        printLine("console at " + url + "?token=" + token);
    } else if (from.empty()) {
        tokenFile = writeTokenFile(token, port);
        printLine("console at " + url + " (open it with ?token= and the token in " + tokenFile +
                  ", readable only by you)");
    } else {
        printLine("console at " + url + " (open it with ?token= and the token of " + from + ")");
    }
    console.run(interrupt);
    if (!tokenFile.empty()) ::unlink(tokenFile.c_str());
    return 0;
}

}  // namespace

void addWebCommand(CLI::App& app, Action& action) {
    auto o = std::make_shared<WebOptions>();
    auto* cmd = app.add_subcommand("web", "a console in the browser: live traffic and settings");
    cmd->footer(
        "Serves a page with the box's CAN, J1939, OBD-II, sensor, dead-reckoning and J1708\n"
        "traffic and its settings. Starts can0 in raw CAN mode and can1 in J1939 mode; the\n"
        "page changes them. Ctrl-C ends it. The token comes from --token-file, else from\n"
        "$MIVO_WEB_TOKEN, else a random one is made: on a terminal the address is printed with\n"
        "it, otherwise the token goes to a file only you can read. Beyond loopback the console\n"
        "serves HTTPS (--tls-cert, --tls-key); plain HTTP there only with --insecure-http.\n"
        "Examples:\n  mivo web --simulate\n"
        "  mivo web --port /dev/ttyUSB0 --listen 0.0.0.0:8443 --tls-cert cert.pem --tls-key "
        "key.pem \\\n      --token-file ~/.mivo-token");
    addConnectionOptions(cmd, o->link);
    cmd->remove_option(cmd->get_option("--json"));
    cmd->add_option("--listen", o->listen,
                    "HOST:PORT to serve on (default 127.0.0.1:8080; port 0 picks a free one)");
    cmd->add_option("--token-file", o->tokenFile,
                    "a file whose first line is the token (16 or more of A-Z a-z 0-9 _ -)");
    cmd->add_option("--token", o->token,
                    "the token itself (seen by every local user in ps: prefer --token-file)");
    cmd->add_option("--tls-cert", o->tlsCert, "PEM certificate (chain) to serve HTTPS with");
    cmd->add_option("--tls-key", o->tlsKey, "PEM private key of --tls-cert");
    cmd->add_option("--log,-l", o->log,
                    "also write every raw CAN frame to a candump log file on the server");
    addDbcOption(cmd, o->dbc);
    cmd->add_flag("--allow-send", o->allowSend,
                  "let the page send CAN frames (once or periodically); off by default");
    cmd->add_flag(
        "--insecure-http", o->insecureHttp,
        "allow plain HTTP on an address beyond loopback (the token travels in the clear)");
    cmd->callback([&action, o] { action = [o] { return runWeb(*o); }; });
}

}  // namespace mivo::cli
