// mivo web: a console in the browser. Serves the page built into the tool and a stream of
// what the box sends (Server-Sent Events), and carries out the page's commands.
//
// Who may use it: commands carry the console's token in a header that only the page holds
// (it reads the token from the address it was opened with, keeps it for its tab and takes it
// out of the address); reading (the page, the stream, the downloads) takes the token or a
// cookie of its own value, which grants nothing else, since browsers hand a host's cookies to
// every port of it. Commands are POSTs of JSON from the console's own origin; on loopback the
// Host must name the console, so that a page of another site cannot reach it through its own
// name. Beyond loopback it serves HTTPS, or plain HTTP only when told so.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "box/BitRates.h"
#include "box/BoxIdentity.h"
#include "box/BoxSettings.h"
#include "box/BoxWatch.h"
#include "box/Connection.h"
#include "box/DbcFiles.h"
#include "box/ErrorStatus.h"
#include "box/Interrupt.h"
#include "box/J1939Reassembly.h"
#include "commands/Commands.h"
#include "log/CanLog.h"
#include "output/Fields.h"
#include "output/Output.h"
#include "web/WebAssets.h"
#include "web/WebHub.h"
#include "web/WebServer.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;
using nlohmann::json;

namespace {

constexpr auto kMinUpdateGap = std::chrono::milliseconds(100);  // at most 10 updates a second
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr int kMaxStreams = 32;  // each holds one of the server's threads
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kMinSendPeriodMs = 1;
constexpr int kMaxSendPeriodMs = 3600000;
constexpr std::size_t kMaxSendJobs = 16;
constexpr uint8_t kStartModes[2] = {ACT_MOD_RAW_CAN, ACT_MOD_J1939};
constexpr const char* kTokenVariable = "MIVO_WEB_TOKEN";
// The bit rate of a speed code as the box reports it; 0 for off or an unknown code.
int bitrateOf(uint8_t code) {
    const auto rate = bitRateOfCode(code);
    return rate ? rate->bitsPerSecond : 0;
}

struct WebOptions {
    ConnectionOptions link;
    std::string listen = "127.0.0.1:8080";
    std::string token;
    std::string tokenFile;
    std::string tlsCert;
    std::string tlsKey;
    bool insecureHttp = false;
    std::string log;  // every raw CAN frame, as candump -l writes it
    bool allowSend = false;
    std::vector<std::string> dbc;  // as --dbc takes them: the Signals view decodes with these
};

struct ListenAddress {
    std::string host;
    int port = 0;
    bool loopback = false;
};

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

std::string randomToken() {
    std::random_device random;  // the kernel's random source
    std::string token;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        token += kDigits[random() & 0x0F];
    return token;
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
        return randomToken();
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

// Compares in time independent of where the texts differ.
bool sameToken(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned>(given[i] ^ token[i]);
    return diff == 0;
}

std::string cookieValue(const httplib::Request& req, const std::string& name) {
    const std::string cookies = req.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        std::string part = cookies.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

void reply(httplib::Response& res, int status, const JsonLine& body) {
    res.status = status;
    res.set_content(body.str(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
    reply(res, status, JsonLine().add("error", why));
}

// A JSON body's integer field, within [low, high]; Failure naming it otherwise.
int field(const json& body, const char* name, int low, int high) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_number_integer()) {
        throw Failure(std::string("missing or not a whole number: ") + name);
    }
    const long long v = it->get<long long>();
    if (v < low || v > high) throw Failure(std::string("out of range: ") + name);
    return static_cast<int>(v);
}

bool flag(const json& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::string hexText(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// "can0: the answer to PID 0C (engine speed) from 7E8: 812.25 rpm".
std::string obd2Sentence(const OBD2_message_t& m) {
    const Obd2Reading r = obd2Reading(m);
    std::string text = interfaceName(m.port) + ": the answer to PID " + hexText(m.pid, 2);
    if (r.pid) text += std::string(" (") + r.pid->name + ")";
    text += " from " + hexText(m.id, m.id > 0x7FF ? 8 : 3);
    if (r.bitmap) {
        text += ": " + std::to_string(r.supported.size()) + " PIDs supported";
    } else if (r.pid) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", r.value);
        text += std::string(": ") + value + (r.pid->unit && *r.pid->unit ? " " : "") +
                (r.pid->unit ? r.pid->unit : "");
    } else {
        text += ", not decoded";
    }
    return text;
}

// "can1: the box reports bus off, 255 transmit and 0 receive errors (last error code 3)".
std::string canErrorSentence(const can_error_t& e) {
    const ErrorStatus s = decodeErrorStatus(e.err_status);
    return interfaceName(e.port) + ": the box reports " + busStateWords(s.state()) + ", " +
           std::to_string(s.txErrors) + " transmit and " + std::to_string(s.rxErrors) +
           " receive errors (last error code " + std::to_string(s.lastError) + ")";
}

class WebConsole {
  public:
    WebConsole(const WebOptions& o, const ListenAddress& address, std::string token)
        : options_(o),
          address_(address),
          token_(std::move(token)),
          dbc_(o.dbc),
          viewKey_(randomToken()),
          server_(ConsoleServer::Limits{}),
          tls_(setUpTls()),
          record_(o.log.empty() ? nullptr : std::make_unique<OutputFile>(o.log)),
          link_(o.link),
          box_(link_) {
        if (record_) hub_.setRecording("every raw CAN frame goes to " + o.log + " on the server");
        readBitrates();
        attach();
        for (uint8_t port = 0; port < 2; ++port)
            setMode(port, kStartModes[port]);
        routes();
    }

    ~WebConsole() {
        {
            std::lock_guard<std::mutex> lock(watchMutex_);
            stopping_ = true;
        }
        watchWake_.notify_all();
        if (watcher_.joinable()) watcher_.join();
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            sendStop_ = true;
        }
        sendWake_.notify_all();
        if (sender_.joinable()) sender_.join();
    }

    // Binds; Failure saying why when the address cannot be had.
    int bind() {
        boundPort_ = server_.bindTo(address_.host, address_.port);
        return boundPort_;
    }

    bool tls() const { return tls_; }

    // Serves until Ctrl-C or SIGTERM raises `interrupt`.
    void run(InterruptFlag& interrupt) {
        std::thread serving([this] {
            // A server that ends by itself ends the tool too, rather than leave it waiting.
            if (!server_.listen_after_bind() && !stopping_) {
                note("the web server stopped");
                ::kill(::getpid(), SIGTERM);
            }
        });
        // A stop before the server runs would be lost: the flag keeps the signal until the
        // server has started, which takes moments.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        watcher_ = std::thread([this] { watch(); });
        interrupt.wait();
        note("stopping");
        stopping_ = true;
        hub_.wakeAll();
        server_.shutdown();
        serving.join();
    }

  private:
    bool setUpTls() {
        if (options_.tlsCert.empty()) return false;
        server_.useTls(options_.tlsCert, options_.tlsKey);
        return true;
    }

    // ---- The box -----------------------------------------------------------------------------

    // The callbacks that move what the box sends into the hub; again after every open.
    void attach() {
        MivoSDK& sdk = link_.sdk();
        sdk.pPortE->add_PortEvent([this] {
            {
                std::lock_guard<std::mutex> lock(watchMutex_);
                box_.announce();
            }
            watchWake_.notify_all();
            return 0;
        });
        sdk.pCanE->add_CanEvent([this](MIVOSDK_CAN_EVENT_E type, int) {
            MivoSDK& s = link_.sdk();
            if (type == SDK_EVENT_RAWCAN) {
                can_message_t m;
                int64_t micros = 0;
                while (s.KV_VC_CAN_Read(m, micros)) {
                    hub_.addCan(micros, m);
                    if (!dbc_.empty() && dbc_.decode(m, decoded_))
                        hub_.addSignals(micros, m.port, decoded_);
                    if (record_) record(micros, m);
                }
            } else if (type == SDK_EVENT_J1939) {
                J1939_message_t m;
                int64_t micros = 0;
                while (s.KV_VC_J1939_Read(m, micros)) {
                    hub_.addJ1939(micros, m);
                    j1939Signals_.take(micros, m);
                }
            } else if (type == SDK_EVENT_OBD2) {
                OBD2_message_t m;
                int64_t micros = 0;
                while (s.KV_VC_OBD2_Read(m, micros)) {
                    JsonLine record;
                    hub_.addEvent("obd2", addObd2Answer(record.addSeconds("timestamp", micros), m),
                                  obd2Sentence(m));
                }
            }
            return 0;
        });
        sdk.pSensorE->add_SensorEvent([this](int, int) {
            sensor_ctrl_format_t s;
            int64_t micros = 0;
            while (link_.sdk().KV_VC_Sensor_Read(s, micros))
                hub_.addSensor(micros, s);
            return 0;
        });
        sdk.pJ1708E->add_J1708Event([this](int) {
            J1708_message_t m;
            int64_t micros = 0;
            while (link_.sdk().KV_VC_J1708_Read(m, micros))
                hub_.addJ1708(micros, m);
            return 0;
        });
        sdk.pAdrE->add_AdrEvent([this](int) {
            MivoSDK& s = link_.sdk();
            ADR_status_t r;
            int64_t micros = 0;
            while (s.KV_VC_ADR_State_Read(r, micros)) {
                hub_.addAdr(micros, r);
            }
            return 0;
        });
        sdk.pCanErrE->add_CanErrEvent([this](int) {
            MivoSDK& s = link_.sdk();
            while (s.KV_VC_CAN_Error_Read_Count() > 0) {
                can_error_t e;
                s.KV_VC_CAN_Error_Read(e);
                JsonLine record;
                hub_.addCanError(wallMicros(), e);
                hub_.addEvent("can_error", addCanError(record, e), canErrorSentence(e));
            }
            return 0;
        });
    }

    // The ports' bit rates as the box reports them, for the bus load.
    void readBitrates() {
        setting_info_t info;
        if (!link_.sdk().KV_VC_Get_Setting_Info(info)) return;
        hub_.setBitrate(0, bitrateOf(info.port0_baudRate));
        hub_.setBitrate(1, bitrateOf(info.port1_baudRate));
    }

    // On the receive thread. A log that cannot be written any more is closed, and the page
    // says so.
    void record(int64_t micros, const can_message_t& m) {
        try {
            record_->writeLine(candumpLogLine(micros, m));
        } catch (const Failure& e) {
            record_.reset();
            note(std::string("recording stopped: ") + e.what());
            hub_.setRecording(std::string("recording stopped: ") + e.what());
        }
    }

    // Call with commandMutex_ held (or before serving). J1939 also gets its port set-up.
    bool setMode(uint8_t port, uint8_t mode) {
        MivoSDK& sdk = link_.sdk();
        const bool ok = sdk.KV_VC_ModeActive(port, mode) &&
                        (mode != ACT_MOD_J1939 || sdk.KV_VC_J1939Port_Config(port));
        if (ok) hub_.setMode(port, mode);
        hub_.addEvent(ok ? "info" : "error",
                      JsonLine()
                          .add("result", ok ? "mode set" : "mode refused")
                          .add("interface", interfaceName(port))
                          .add("mode", mode)
                          .add("mode_name", modeName(mode)),
                      ok ? interfaceName(port) + " is in " + modeName(mode) + " mode"
                         : "the box refused " + std::string(modeName(mode)) + " mode on " +
                               interfaceName(port));
        return ok;
    }

    // Tells the page when the port goes away and, for a real port, opens it again once it is
    // back (the same box gets the modes the console had). While the box is there the watcher
    // sleeps until the library announces the loss; while it is gone it looks for the port once
    // a period.
    void watch() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(watchMutex_);
                if (box_.away()) {
                    watchWake_.wait_until(lock, box_.due(), [this] { return stopping_.load(); });
                } else {
                    watchWake_.wait(lock, [this] { return stopping_ || box_.announced(); });
                }
            }
            if (stopping_) break;
            std::lock_guard<std::mutex> command(commandMutex_);
            const BoxWatch::Change change = box_.look();
            if (change == BoxWatch::Change::Lost) {
                hub_.setBox(false, "the box went away (" + link_.portName() + ")");
                note("the box went away");
            }
            if (change != BoxWatch::Change::Back && change != BoxWatch::Change::Another) continue;
            attach();
            readBitrates();
            if (change == BoxWatch::Change::Back) {
                for (uint8_t port = 0; port < 2; ++port)
                    setMode(port, hub_.mode(port));
                hub_.setBox(true, "the box is back (" + link_.portName() + "): the same box (" +
                                      box_.identity().text() + "), its modes set again");
                note("the box is back");
            } else {
                // Another box: what it runs is its own business; the page shows its modes.
                setting_info_t info;
                const bool known = link_.sdk().KV_VC_Get_Setting_Info(info);
                hub_.setMode(0, known ? info.port0_mode : static_cast<uint8_t>(ACT_NONE));
                hub_.setMode(1, known ? info.port1_mode : static_cast<uint8_t>(ACT_NONE));
                hub_.setBox(true, "another box is at " + link_.portName() + " (" +
                                      box_.identity().text() + "; it was " +
                                      box_.previous().text() + "): its modes are left as they are");
                note("another box is at " + link_.portName() + ": its modes are left as they are");
            }
        }
    }

    // ---- HTTP --------------------------------------------------------------------------------

    // Browsers keep cookies per host, not per port: each console names its own. Its value
    // only lets read; commands take the token in their header.
    std::string cookieName() const { return "mivo_view_" + std::to_string(boundPort_); }

    // Why a request may not go on; empty when it may.
    std::string refusal(const httplib::Request& req) const {
        const std::string port = std::to_string(boundPort_);
        if (address_.loopback) {
            const std::string host = req.get_header_value("Host");
            if (host != "127.0.0.1:" + port && host != "localhost:" + port &&
                host != "[::1]:" + port && host != address_.host + ":" + port) {
                return "unknown host";
            }
        }
        const std::string origin = req.get_header_value("Origin");
        const std::string scheme = tls_ ? "https://" : "http://";
        if (!origin.empty() && origin != scheme + req.get_header_value("Host")) {
            return "cross-origin request";
        }
        const std::string header = req.get_header_value("X-Mivo-Token");
        if (req.method == "POST") {
            if (!sameToken(header, token_)) return "missing or wrong token";
            if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
                return "commands are JSON";
            }
            return {};
        }
        if (req.method != "GET" && req.method != "HEAD") return "method not allowed";
        if (hasToken(req)) return {};
        return sameToken(cookieValue(req, cookieName()), viewKey_) ? std::string()
                                                                   : "missing or wrong token";
    }

    // The request carries the token itself (not only the cookie).
    bool hasToken(const httplib::Request& req) const {
        const std::string header = req.get_header_value("X-Mivo-Token");
        return sameToken(!header.empty() ? header : req.get_param_value("token"), token_);
    }

    // Bodies: a declared length above the limit is refused before it is read; a chunked one
    // is cut off by the server's bound on a request.
    static std::string bodyRefusal(const httplib::Request& req) {
        const std::string length = req.get_header_value("Content-Length");
        if (length.find_first_not_of("0123456789") != std::string::npos) {
            return "not a body length: " + length;
        }
        if (!length.empty() && (length.size() > 9 || std::stoul(length) > kMaxBody)) {
            return "the body is larger than " + std::to_string(kMaxBody / 1024) + " KiB";
        }
        return {};
    }

    // A command handler: the JSON body parsed, the SDK to itself, refusals as 400.
    template <typename Run>
    httplib::Server::Handler command(Run run) {
        return [this, run](const httplib::Request& req, httplib::Response& res) {
            json body;
            try {
                body = json::parse(req.body);
            } catch (const json::exception&) {
                refuse(res, 400, "the body is not JSON");
                return;
            }
            if (!body.is_object()) {
                refuse(res, 400, "the body is not a JSON object");
                return;
            }
            std::lock_guard<std::mutex> lock(commandMutex_);
            try {
                reply(res, 200, run(body));
            } catch (const Failure& e) {
                refuse(res, 400, e.what());
            }
        };
    }

    void routes() {
        // The library's default also shares the port with any other listener of the same user
        // (SO_REUSEPORT); a console wants its port to itself, so a taken one fails the bind.
        server_.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_.set_payload_max_length(kMaxBody);
        httplib::Headers headers = {
            {"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Content-Security-Policy",
             "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
        };
        if (tls_) headers.emplace("Strict-Transport-Security", "max-age=31536000");
        server_.set_default_headers(headers);
        server_.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) {
                std::string why = refusal(req);
                int status = why == "missing or wrong token" ? 401 : 403;
                if (why.empty()) {
                    ConsoleServer::admit();
                    why = bodyRefusal(req);
                    status = 413;
                }
                if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
                // What it sent after the headers is not read: the connection ends here.
                ConsoleServer::closeAfter();
                res.set_header("Connection", "close");
                refuse(res, status, why);
                return httplib::Server::HandlerResponse::Handled;
            });
        server_.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (ConsoleServer::overBudget()) {
                    refuse(res, 413, "the request is larger than the console takes");
                    return httplib::Server::HandlerResponse::Handled;
                }
                return httplib::Server::HandlerResponse::Unhandled;
            }));

        server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            const web::Asset* page = web::asset("/index.html");
            // The page takes the token from its own address; the cookie lets it read.
            if (hasToken(req)) {
                res.set_header("Set-Cookie", cookieName() + "=" + viewKey_ +
                                                 "; Path=/; HttpOnly; SameSite=Strict" +
                                                 (tls_ ? "; Secure" : ""));
            }
            res.set_content(reinterpret_cast<const char*>(page->data), page->size, page->type);
        });
        server_.Get(R"(/(\w+\.(js|css|png|svg)))",
                    [](const httplib::Request& req, httplib::Response& res) {
                        const web::Asset* a = web::asset(req.path);
                        if (!a) {
                            refuse(res, 404, "no such file");
                            return;
                        }
                        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
                    });

        // ?trace=1: the stream also carries every raw frame in order (the trace view).
        // ?plot_port=P&plot_message=M&plot_signal=S: and the values of that DBC signal.
        server_.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            if (streams_.fetch_add(1) >= kMaxStreams) {
                streams_.fetch_sub(1);
                refuse(res, 503, "too many open consoles");
                return;
            }
            auto seen = std::make_shared<uint64_t>(0);
            auto last = std::make_shared<std::chrono::steady_clock::time_point>();
            auto trace = req.get_param_value("trace") == "1" ? std::make_shared<uint64_t>(0)
                                                             : std::shared_ptr<uint64_t>();
            std::shared_ptr<WebHub::SignalKey> plot;
            if (req.has_param("plot_signal")) {
                plot = std::make_shared<WebHub::SignalKey>();
                plot->port = req.get_param_value("plot_port") == "1" ? 1 : 0;
                plot->message = req.get_param_value("plot_message");
                plot->signal = req.get_param_value("plot_signal");
            }
            res.set_header("X-Accel-Buffering", "no");
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, seen, last, trace, plot](std::size_t, httplib::DataSink& sink) {
                    if (stopping_) return false;
                    // Bursts are gathered into one update: at most ten a second.
                    std::this_thread::sleep_until(*last + kMinUpdateGap);
                    if (!hub_.waitChange(*seen, kKeepAlive)) {
                        static const char kComment[] = ": still here\n\n";
                        return !stopping_ && sink.write(kComment, sizeof kComment - 1);
                    }
                    if (stopping_) return false;
                    const std::string event =
                        "data: " + hub_.updateSince(*seen, trace.get(), plot.get()) + "\n\n";
                    *last = std::chrono::steady_clock::now();
                    return sink.write(event.data(), event.size());
                },
                [this](bool) { streams_.fetch_sub(1); });
        });

        server_.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) {
            std::vector<JsonLine> pids;
            for (const Obd2Pid& p : obd2Pids()) {
                JsonLine entry;
                entry.add("pid", p.pid).add("name", p.name);
                if (p.unit) {
                    entry.add("unit", p.unit);
                } else {
                    entry.addNull("unit");
                }
                pids.push_back(entry);
            }
            std::vector<JsonLine> modes;
            for (uint8_t m : {ACT_MOD_RAW_CAN, ACT_MOD_OBDII, ACT_MOD_J1939, ACT_MOD_J1708,
                              ACT_MOD_J1708_21_BYTES, ACT_MOD_CAN2ADR_OBDII, ACT_MOD_CAN2ADR_J1939,
                              ACT_MOD_INTERP_OBDII, ACT_MOD_INTERP_J1939, ACT_MOD_J1708_OFF}) {
                modes.push_back(JsonLine().add("mode", m).add("name", modeName(m)));
            }
            reply(res, 200,
                  JsonLine()
                      .add("port", link_.portName())
                      .add("baud", link_.baud())
                      .add("simulated", link_.simulator() != nullptr)
                      .add("allow_send", options_.allowSend)
                      .add("dbc", !dbc_.empty())
                      .add("pids", pids)
                      .add("modes", modes));
        });

        server_.Get("/api/candump", [this](const httplib::Request& req, httplib::Response& res) {
            const int port = req.get_param_value("port") == "1" ? 1 : 0;
            std::vector<uint32_t> ids;
            std::string list = req.get_param_value("ids");
            std::replace(list.begin(), list.end(), ',', ' ');
            std::size_t at = 0;
            while ((at = list.find_first_not_of(' ', at)) != std::string::npos) {
                const std::size_t end = std::min(list.find(' ', at), list.size());
                const auto id = parseHexNumber(list.substr(at, end - at));
                if (!id) {
                    refuse(res, 400, "not a hex identifier: " + list.substr(at, end - at));
                    return;
                }
                ids.push_back(*id);
                at = end;
            }
            res.set_header("Content-Disposition", "attachment; filename=\"mivo-" +
                                                      interfaceName(static_cast<uint8_t>(port)) +
                                                      ".log\"");
            // "until": seconds since the epoch, as the table shows its last frames.
            int64_t until = 0;
            if (req.has_param("until")) {
                const std::string text = req.get_param_value("until");
                double seconds = -1;
                try {
                    std::size_t used = 0;
                    seconds = std::stod(text, &used);
                    if (used != text.size()) seconds = -1;
                } catch (const std::exception&) {
                }
                // Seconds since the epoch, up to the year 5000.
                if (!std::isfinite(seconds) || seconds < 0 || seconds > 95e9) {
                    refuse(res, 400, "not a time: " + text);
                    return;
                }
                until = static_cast<int64_t>(seconds * 1e6);
            }
            WebHub::LogSummary summary;
            const std::string log =
                hub_.candumpLog(static_cast<uint8_t>(port), ids, until, &summary);
            // What the log holds and what it lacks, for the page and for a script.
            const std::string name = interfaceName(static_cast<uint8_t>(port));
            std::string what = std::to_string(summary.written) + " frames of " + name;
            if (summary.oldestMicros) {
                char since[32];
                const std::time_t t = static_cast<std::time_t>(summary.oldestMicros / 1000000);
                std::tm tm{};
                ::localtime_r(&t, &tm);
                std::strftime(since, sizeof since, "%H:%M:%S", &tm);
                what += std::string(" since ") + since;
            }
            what += summary.leftOut == 0
                        ? "; nothing left out"
                        : "; " + std::to_string(summary.leftOut) + " earlier frames of " + name +
                              " are left out (the console keeps the newest " +
                              std::to_string(WebHub::kRecentFrames) +
                              " frames of both ports; start it with --log FILE to keep all)";
            res.set_header("X-Mivo-Log-Frames", std::to_string(summary.written));
            res.set_header("X-Mivo-Log-Left-Out", std::to_string(summary.leftOut));
            res.set_header("X-Mivo-Log-Holds", what);
            res.set_content(log, "text/plain");
        });

        // Reading asks the box, and changes nothing on it.
        server_.Get("/api/settings", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(commandMutex_);
            MivoSDK& sdk = link_.sdk();
            JsonLine record;
            try {
                addSettings(record, readBoxSettings(sdk));
            } catch (const Failure& e) {
                refuse(res, 502, e.what());
                return;
            }
            fw_ver_t ver;
            if (sdk.KV_VC_GetFWVer(ver)) {
                record.add("firmware", firmwareText(ver));
            } else {
                record.addNull("firmware");
            }
            uint8_t scale = 0;
            if (sdk.KV_VC_Get_Acc_FullScale(scale)) {
                record.add("acc_full_scale", scale);
            } else {
                record.addNull("acc_full_scale");
            }
            reply(res, 200, record);
        });

        server_.Post("/api/mode", command([this](const json& body) {
                         const auto port = static_cast<uint8_t>(field(body, "port", 0, 1));
                         const auto mode = static_cast<uint8_t>(field(body, "mode", 0, 0x11));
                         if (!setMode(port, mode)) throw Failure("the box refused the mode");
                         return JsonLine()
                             .add("result", "mode set")
                             .add("interface", interfaceName(port))
                             .add("mode", mode)
                             .add("mode_name", modeName(mode));
                     }));

        server_.Post(
            "/api/obd2", command([this](const json& body) {
                OBD2_message_t request;
                request.port = static_cast<uint8_t>(field(body, "port", 0, 1));
                request.service = 1;
                request.pid = static_cast<uint8_t>(field(body, "pid", 0, 0xFF));
                request.mode = flag(body, "ext") ? 1 : 0;
                if (hub_.mode(request.port) != ACT_MOD_OBDII) {
                    throw Failure(interfaceName(request.port) +
                                  " is not in OBD-II mode: switch it first");
                }
                if (!link_.sdk().KV_VC_OBD2_Write(request.mode ? 0x33F1 : 0x7DF, request)) {
                    throw Failure("the request could not be written");
                }
                return JsonLine()
                    .add("result", "sent")
                    .add("interface", interfaceName(request.port))
                    .add("pid", request.pid);
            }));

        server_.Post("/api/sensors", command([this](const json& body) {
                         MivoSDK& sdk = link_.sdk();
                         const bool acc = flag(body, "acc"), gyro = flag(body, "gyro");
                         if ((acc && !sdk.KV_VC_GetACCData()) || (gyro && !sdk.KV_VC_GetGyroData()))
                             throw Failure("cannot send the data request to the box");
                         const std::size_t samples = hub_.sensorSamples();
                         return JsonLine()
                             .add("result", "requested")
                             .add("acc", acc)
                             .add("gyro", gyro)
                             .add("samples", samples)
                             .add("text", samples == 0
                                              ? "requested: no sample from the box yet; they "
                                                "show as soon as it sends them"
                                              : "requested: the box has sent " +
                                                    std::to_string(samples) + " samples");
                     }));

        server_.Post("/api/settings",
                     command([this](const json& body) { return changeSettings(body); }));
        server_.Post("/api/maintenance",
                     command([this](const json& body) { return maintenance(body); }));
        server_.Post("/api/send", command([this](const json& body) { return send(body); }));
        server_.Post("/api/send-stop",
                     command([this](const json& body) { return stopSending(body); }));
    }

    // ---- Transmit (only with --allow-send) ---------------------------------------------------

    struct SendJob {
        can_message_t m;
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point next;
        uint64_t sent = 0;
    };

    static std::string frameText(const can_message_t& m) {
        const std::string line = candumpLogLine(0, m);
        return interfaceName(m.port) + " " + line.substr(line.rfind(' ') + 1);
    }

    // {"port":0,"frame":"123#DEADBEEF"}: one frame; with "period_ms": N, one now and one every
    // N ms until stopped. The frame is read as `mivo can send` reads it.
    JsonLine send(const json& body) {
        if (!options_.allowSend) {
            throw Failure("sending is off: start the console with --allow-send to send frames");
        }
        const auto port = static_cast<uint8_t>(field(body, "port", 0, 1));
        const auto text = body.find("frame");
        if (text == body.end() || !text->is_string()) throw Failure("missing frame (ID#DATA)");
        auto m = parseFrameSpec(text->get<std::string>());
        if (!m) {
            throw Failure("not a frame of the form 123#DEADBEEF: " + text->get<std::string>());
        }
        m->port = port;
        const int period = body.contains("period_ms")
                               ? field(body, "period_ms", kMinSendPeriodMs, kMaxSendPeriodMs)
                               : 0;
        if (period > 0) {
            std::lock_guard<std::mutex> lock(sendMutex_);
            if (sendJobs_.size() >= kMaxSendJobs) {
                throw Failure("already " + std::to_string(kMaxSendJobs) +
                              " frames are sent periodically: stop one first");
            }
        }
        if (!link_.sdk().KV_VC_CAN_Write(*m)) throw Failure("the frame could not be written");
        JsonLine answer;
        answer.add("result", "sent").add("frame", frameText(*m));
        if (period == 0) {
            hub_.addEvent("info", JsonLine().add("result", "sent").add("frame", frameText(*m)),
                          "sent " + frameText(*m));
            return answer;
        }
        int job = 0;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            job = ++lastJob_;
            sendJobs_[job] =
                SendJob{*m, std::chrono::milliseconds(period),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(period), 1};
            if (!sender_.joinable()) sender_ = std::thread([this] { sendPeriodically(); });
            showSending();
        }
        sendWake_.notify_all();
        hub_.addEvent("info", JsonLine().add("result", "sending").add("job", job),
                      "sending " + frameText(*m) + " every " + std::to_string(period) + " ms");
        return answer.add("job", job).add("period_ms", period);
    }

    // {"job":N}: stops that one; {}: stops all.
    JsonLine stopSending(const json& body) {
        std::size_t stopped = 0;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            if (body.contains("job")) {
                stopped = sendJobs_.erase(field(body, "job", 1, 1 << 30));
                if (stopped == 0) throw Failure("no such periodic send");
            } else {
                stopped = sendJobs_.size();
                sendJobs_.clear();
            }
            showSending();
        }
        sendWake_.notify_all();
        hub_.addEvent(
            "info", JsonLine().add("result", "stopped").add("count", stopped),
            "stopped " + std::to_string(stopped) + " periodic send" + (stopped == 1 ? "" : "s"));
        return JsonLine().add("result", "stopped").add("count", stopped);
    }

    // The periodic sends for the page; call with sendMutex_ held.
    void showSending() {
        std::vector<JsonLine> jobs;
        for (const auto& [id, j] : sendJobs_) {
            jobs.push_back(JsonLine()
                               .add("job", id)
                               .add("frame", frameText(j.m))
                               .add("period_ms", static_cast<long long>(j.period.count()))
                               .add("sent", j.sent));
        }
        hub_.setSending(jobs);
    }

    // Sends each job's frame when it is due; sleeps until the next one is (or a change).
    void sendPeriodically() {
        std::unique_lock<std::mutex> lock(sendMutex_);
        auto shown = std::chrono::steady_clock::now();
        while (!sendStop_) {
            if (sendJobs_.empty()) {
                sendWake_.wait(lock, [this] { return sendStop_ || !sendJobs_.empty(); });
                continue;
            }
            auto due = sendJobs_.begin();
            for (auto it = sendJobs_.begin(); it != sendJobs_.end(); ++it) {
                if (it->second.next < due->second.next) due = it;
            }
            const auto when = due->second.next;
            if (sendWake_.wait_until(lock, when) != std::cv_status::timeout) continue;
            const auto it = sendJobs_.find(due->first);
            if (it == sendJobs_.end() || it->second.next != when) continue;
            SendJob& job = it->second;
            const can_message_t m = job.m;
            lock.unlock();
            bool ok;
            {
                std::lock_guard<std::mutex> command(commandMutex_);
                ok = link_.sdk().KV_VC_CAN_Write(m);
            }
            lock.lock();
            const auto again = sendJobs_.find(due->first);
            if (again == sendJobs_.end()) continue;
            if (!ok) {
                hub_.addEvent(
                    "error", JsonLine().add("result", "stopped").add("job", again->first),
                    "stopped sending " + frameText(m) + ": the frame could not be written");
                sendJobs_.erase(again);
                showSending();
                continue;
            }
            ++again->second.sent;
            // A late round is not made up for: the next is one period after this one.
            again->second.next =
                std::max(when + again->second.period, std::chrono::steady_clock::now());
            if (std::chrono::steady_clock::now() - shown >= std::chrono::seconds(1)) {
                shown = std::chrono::steady_clock::now();
                showSending();
            }
        }
    }

    // The settings the body names: all of them are checked first (an unknown name or a bad
    // value refuses the whole change and nothing is sent), then sent in turn; the results say
    // which the box took.
    JsonLine changeSettings(const json& body) {
        MivoSDK& sdk = link_.sdk();
        std::vector<std::pair<std::string, std::function<bool()>>> steps;
        for (const auto& [name, value] : body.items()) {
            if (const ByteSetting* setting = byteSetting(name)) {
                const auto v = static_cast<uint8_t>(field(body, setting->name, 0, setting->max));
                steps.emplace_back(name, [&sdk, setting, v] { return (sdk.*setting->send)(v); });
            } else if (name == "can") {
                const can_config_t cfg = canConfig(value);
                const int rate = bitrateOf(static_cast<uint8_t>(cfg.speed));
                steps.emplace_back(name, [this, &sdk, cfg, rate] {
                    const bool ok = sdk.KV_VC_CAN_Config(cfg);
                    if (ok) hub_.setBitrate(cfg.port, rate);
                    return ok;
                });
            } else {
                throw Failure("unknown setting: " + name + " (nothing was sent)");
            }
        }
        if (steps.empty()) throw Failure("nothing to set");
        std::vector<JsonLine> results;
        for (const auto& [setting, send] : steps) {
            const bool ok = send();
            results.push_back(JsonLine().add("setting", setting).add("ok", ok));
            hub_.addEvent(ok ? "info" : "error",
                          JsonLine().add("result", ok ? "set" : "refused").add("setting", setting),
                          ok ? "the box took the setting " + setting
                             : "the box refused the setting " + setting);
        }
        return JsonLine().add("results", results);
    }

    // A port's bit rate and silent flag, checked.
    static can_config_t canConfig(const json& can) {
        if (!can.is_object()) throw Failure("can: not an object");
        can_config_t cfg;
        cfg.port = static_cast<uint8_t>(field(can, "port", 0, 1));
        const auto speed = bitRateOf(field(can, "bitrate", 0, 1000000));
        if (!speed) throw Failure("unsupported bit rate");
        cfg.speed = speed->code;
        cfg.canSilent = flag(can, "silent") ? CAN_SILENT_ON : CAN_SILENT_OFF;
        return cfg;
    }

    // Save, factory reset, reboot and the link speed: only with "confirm":true, which the page
    // sends once the user said yes.
    JsonLine maintenance(const json& body) {
        if (!flag(body, "confirm")) throw Failure("not confirmed");
        const auto it = body.find("action");
        const std::string action =
            it != body.end() && it->is_string() ? it->get<std::string>() : "";
        MivoSDK& sdk = link_.sdk();
        bool ok = false;
        std::string outcome = "sent";
        if (action == "save") {
            ok = sdk.KV_VC_Save_Config();
        } else if (action == "factory-reset") {
            ok = sdk.KV_VC_Factory_Reset();
        } else if (action == "uart") {
            ok = sdk.KV_VC_UART_Config(static_cast<uint8_t>(field(body, "code", 0, 255)));
            outcome =
                "sent: the box may now talk at another speed (start mivo web again with "
                "its --baud)";
        } else if (action == "reboot") {
            ok = sdk.KV_VC_System_Reboot();
            if (ok) {
                hub_.setBox(false, "the box is rebooting");
                const bool back = waitForReboot(sdk, &stopping_);
                if (back) {
                    for (uint8_t port = 0; port < 2; ++port)
                        setMode(port, hub_.mode(port));
                }
                hub_.setBox(back, back ? "the box is back after the reboot"
                                       : "the box did not answer within 15 s of the reboot");
                outcome = back ? "rebooted" : "no answer after the reboot";
            }
        } else {
            throw Failure("unknown action: " + action);
        }
        hub_.addEvent(ok ? "info" : "error",
                      JsonLine().add("result", ok ? outcome : "not sent").add("command", action),
                      ok ? action + ": " + outcome : action + ": the command could not be sent");
        if (!ok) throw Failure("cannot send the command to the box");
        return JsonLine().add("result", outcome).add("command", action);
    }

    const WebOptions& options_;
    ListenAddress address_;
    std::string token_;
    const DbcFiles dbc_;    // loaded before anything is opened: a malformed file stops the start
    dbc::Decoded decoded_;  // the receive thread's, reused for every frame
    std::string viewKey_;   // the cookie's value: lets read, not command
    WebHub hub_;            // before the link: the receive thread feeds it until the port is closed
    // The receive thread's: J1939 messages, multi-packet ones once whole, into the hub's signals.
    J1939Signals j1939Signals_{dbc_, [this](int64_t micros, uint8_t port, const dbc::Decoded& d) {
                                   hub_.addSignals(micros, port, d);
                               }};
    ConsoleServer server_;
    bool tls_;
    std::unique_ptr<OutputFile> record_;  // written on the receive thread, which ends first
    Connection link_;
    std::mutex commandMutex_;  // one command at a time: the box's answers are not matched
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    std::thread watcher_;
    BoxWatch box_;  // the lost-box watch; announced by PortEvent under watchMutex_
    std::mutex sendMutex_;
    std::condition_variable sendWake_;
    std::map<int, SendJob> sendJobs_;  // periodic sends, by job number, under sendMutex_
    int lastJob_ = 0;
    bool sendStop_ = false;
    std::thread sender_;
    int boundPort_ = 0;
};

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
