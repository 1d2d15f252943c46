// The web console: the box session it feeds its hub from, the HTTP server with its routes and
// the page's commands (sends, settings, maintenance). The command `mivo web` makes one and runs
// it. Its parts live in Console.cpp (start, stop and routes), ConsoleBox.cpp (the box),
// ConsoleSends.cpp (transmit) and ConsoleSettings.cpp (settings and maintenance).
#pragma once

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "box/BoxIdentity.h"
#include "box/BoxWatch.h"
#include "box/Connection.h"
#include "box/DbcFiles.h"
#include "box/Interrupt.h"
#include "box/J1939Reassembly.h"
#include "output/Output.h"
#include "web/WebHub.h"
#include "web/WebServer.h"

namespace mivo::cli {

// What `mivo web` was given.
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

// Where the console listens, as --listen names it.
struct ListenAddress {
    std::string host;
    int port = 0;
    bool loopback = false;
};

// The bit rate of a speed code as the box reports it; 0 for off or an unknown code.
int bitrateOf(uint8_t code);

class WebConsole {
  public:
    WebConsole(const WebOptions& o, const ListenAddress& address, std::string token);

    ~WebConsole();

    // Binds; Failure saying why when the address cannot be had.
    int bind();

    bool tls() const { return tls_; }

    // Serves until Ctrl-C or SIGTERM raises `interrupt`.
    void run(InterruptFlag& interrupt);

  private:
    bool setUpTls();

    // ---- The box -----------------------------------------------------------------------------

    // The callbacks that move what the box sends into the hub; again after every open.
    void attach();

    // The ports' bit rates as the box reports them, for the bus load.
    void readBitrates();

    // On the receive thread. A log that cannot be written any more is closed, and the page
    // says so.
    void record(int64_t micros, const KorvelMivoSDK::can_message_t& m);

    // Call with commandMutex_ held (or before serving). J1939 also gets its port set-up.
    bool setMode(uint8_t port, uint8_t mode);

    // Tells the page when the port goes away and, for a real port, opens it again once it is
    // back (the box's modes as the console had them). While the box is there the watcher
    // sleeps until the library announces the loss; while it is gone it looks for the port once
    // a period.
    void watch();

    // ---- HTTP --------------------------------------------------------------------------------

    // Browsers keep cookies per host, not per port: each console names its own. Its value
    // only lets read; commands take the token in their header.
    std::string cookieName() const { return "mivo_view_" + std::to_string(boundPort_); }

    // Why a request may not go on; empty when it may.
    std::string refusal(const httplib::Request& req) const;

    // The request carries the token itself (not only the cookie).
    bool hasToken(const httplib::Request& req) const;

    // Bodies: a declared length above the limit is refused before it is read; a chunked one
    // is cut off by the server's bound on a request.
    static std::string bodyRefusal(const httplib::Request& req);

    // A command handler: the JSON body parsed, the SDK to itself, refusals as 400.
    template <typename Run>
    httplib::Server::Handler command(Run run);

    void routes();

    // ---- Transmit (only with --allow-send) ---------------------------------------------------

    struct SendJob {
        KorvelMivoSDK::can_message_t m;
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point next;
        uint64_t sent = 0;
    };

    static std::string frameText(const KorvelMivoSDK::can_message_t& m);

    // {"port":0,"frame":"123#DEADBEEF"}: one frame; with "period_ms": N, one now and one every
    // N ms until stopped. The frame is read as `mivo can send` reads it.
    JsonLine send(const nlohmann::json& body);

    // {"job":N}: stops that one; {}: stops all.
    JsonLine stopSending(const nlohmann::json& body);

    // The periodic sends for the page; call with sendMutex_ held.
    void showSending();

    // Sends each job's frame when it is due; sleeps until the next one is (or a change).
    void sendPeriodically();

    // The settings the body names: all of them are checked first (an unknown name or a bad
    // value refuses the whole change and nothing is sent), then sent in turn; the results say
    // which the box took.
    JsonLine changeSettings(const nlohmann::json& body);

    // A port's bit rate and silent flag, checked.
    static KorvelMivoSDK::can_config_t canConfig(const nlohmann::json& can);

    // Save, factory reset, reboot and the link speed: only with "confirm":true, which the page
    // sends once the user said yes.
    JsonLine maintenance(const nlohmann::json& body);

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

}  // namespace mivo::cli
