// The console's start, stop and HTTP routes: the page built into the tool, a stream of what
// the box sends (Server-Sent Events), and carries out the page's commands.
//
// Who may use it: commands carry the console's token in a header that only the page holds
// (it reads the token from the address it was opened with, keeps it for its tab and takes it
// out of the address); reading (the page, the stream, the downloads) takes the token or a
// cookie of its own value, which grants nothing else, since browsers hand a host's cookies to
// every port of it. Commands are POSTs of JSON from the console's own origin; on loopback the
// Host must name the console, so that a page of another site cannot reach it through its own
// name. Beyond loopback it serves HTTPS, or plain HTTP only when told so.
#include "web/Console.h"
#include "box/BoxSettings.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "box/Obd2Pids.h"
#include "log/CanLog.h"
#include "output/Fields.h"
#include "web/Requests.h"
#include "web/WebAssets.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;
using nlohmann::json;
using web::cookieValue;
using web::field;
using web::flag;
using web::randomToken;
using web::refuse;
using web::reply;
using web::sameToken;

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr int kMaxStreams = 32;  // each holds one of the server's threads
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr uint8_t kStartModes[2] = {ACT_MOD_RAW_CAN, ACT_MOD_J1939};

}  // namespace

WebConsole::WebConsole(const WebOptions& o, const ListenAddress& address, std::string token)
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

WebConsole::~WebConsole() {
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

int WebConsole::bind() {
    boundPort_ = server_.bindTo(address_.host, address_.port);
    return boundPort_;
}

void WebConsole::run(InterruptFlag& interrupt) {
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
    hub_.stop();
    server_.shutdown();
    serving.join();
}

bool WebConsole::setUpTls() {
    if (options_.tlsCert.empty()) return false;
    server_.useTls(options_.tlsCert, options_.tlsKey);
    return true;
}

std::string WebConsole::refusal(const httplib::Request& req) const {
    const std::string port = std::to_string(boundPort_);
    if (address_.loopback) {
        const std::string host = req.get_header_value("Host");
        if (host != "127.0.0.1:" + port && host != "localhost:" + port && host != "[::1]:" + port &&
            host != address_.host + ":" + port) {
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

bool WebConsole::hasToken(const httplib::Request& req) const {
    const std::string header = req.get_header_value("X-Mivo-Token");
    return sameToken(!header.empty() ? header : req.get_param_value("token"), token_);
}

std::string WebConsole::bodyRefusal(const httplib::Request& req) {
    const std::string length = req.get_header_value("Content-Length");
    if (length.find_first_not_of("0123456789") != std::string::npos) {
        return "not a body length: " + length;
    }
    if (!length.empty() && (length.size() > 9 || std::stoul(length) > kMaxBody)) {
        return "the body is larger than " + std::to_string(kMaxBody / 1024) + " KiB";
    }
    return {};
}

template <typename Run>
httplib::Server::Handler WebConsole::command(Run run) {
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

void WebConsole::routes() {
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
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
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
    server_.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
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
        auto stream = std::make_shared<WebHub::Stream>();
        stream->trace = req.get_param_value("trace") == "1";
        if (req.has_param("plot_signal")) {
            stream->plots = true;
            stream->plot.port = req.get_param_value("plot_port") == "1" ? 1 : 0;
            stream->plot.message = req.get_param_value("plot_message");
            stream->plot.signal = req.get_param_value("plot_signal");
        }
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, pieces = std::vector<WebHub::Piece>()](std::size_t,
                                                                  httplib::DataSink& sink) mutable {
                if (stopping_) return false;
                // Every stream gets the same update of a tick, built once.
                if (!hub_.nextUpdate(*stream, std::chrono::steady_clock::now() + kKeepAlive,
                                     pieces)) {
                    static const char kComment[] = ": still here\n\n";
                    return !stopping_ && sink.write(kComment, sizeof kComment - 1);
                }
                for (const WebHub::Piece& piece : pieces) {
                    if (!sink.write(piece->data(), piece->size())) return false;
                }
                return true;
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
        res.set_header(
            "Content-Disposition",
            "attachment; filename=\"mivo-" + interfaceName(static_cast<uint8_t>(port)) + ".log\"");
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
        const std::string log = hub_.candumpLog(static_cast<uint8_t>(port), ids, until, &summary);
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
        BoxSettings settings;
        try {
            settings = readBoxSettings(sdk);
        } catch (const Failure& e) {
            refuse(res, 502, e.what());
            return;
        }
        const setting_info_t& info = settings.info;
        JsonLine record;
        addSettings(record, settings);
        fw_ver_t ver;
        if (sdk.KV_VC_GetFWVer(ver)) {
            record.add("firmware", firmwareText(ver));
        } else {
            record.addNull("firmware");
        }
        // The link's line settings as this console opened it, in words: the box reports its
        // UART rate only as a code of its own, which the page shows beside them.
        const int baud = link_.baud();
        record.add("uart_link", JsonLine()
                                    .add("baud", baud)
                                    .add("data_bits", 8)
                                    .add("parity", "none")
                                    .add("stop_bits", 1)
                                    .add("flow_control", "none"));
        record.add("uart_text", std::to_string(baud) +
                                    " baud, 8 data bits, no parity, 1 stop bit, no flow "
                                    "control (the box reports its rate as code " +
                                    std::to_string(info.uart_baudRate) + ")");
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

    server_.Post("/api/obd2", command([this](const json& body) {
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
                         .add("text", samples == 0 ? "requested: no sample from the box yet; they "
                                                     "show as soon as it sends them"
                                                   : "requested: the box has sent " +
                                                         std::to_string(samples) + " samples");
                 }));

    server_.Post("/api/settings",
                 command([this](const json& body) { return changeSettings(body); }));
    server_.Post("/api/maintenance",
                 command([this](const json& body) { return maintenance(body); }));
    server_.Post("/api/send", command([this](const json& body) { return send(body); }));
    server_.Post("/api/send-stop", command([this](const json& body) { return stopSending(body); }));
}

}  // namespace mivo::cli
