// The web console's HTTP server. cpp-httplib reads, routes and answers the requests; each
// connection is carried here, on its own terms: HTTPS with OpenSSL when a certificate is given,
// a deadline for each request (line, headers and body together, the TLS handshake with the
// first), a bound on what one request may send however its body is framed, idle kept-alive
// connections closed, and a cap on the connections of one client address that have not yet
// shown the console's token. Every wait also ends at once when the server shuts down.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace mivo::cli {

class ConsoleServer : public httplib::Server {
  public:
    struct Limits {
        std::chrono::milliseconds request{5000};  // one request, from the wait for its first byte
        std::chrono::milliseconds idle{5000};     // between the requests of one connection
        std::chrono::milliseconds write{5000};    // for a peer that takes nothing
        std::size_t requestBytes = 96 * 1024;     // line, headers and body of one request
        int pendingPerAddress = 32;               // connections before the token, per address
        int threads = 128;                        // connections served at once
    };

    explicit ConsoleServer(const Limits& limits);
    ~ConsoleServer() override;
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // Serves HTTPS from now on with the PEM certificate chain and private key; Failure naming
    // the file and OpenSSL's reason when they cannot be used.
    void useTls(const std::string& certFile, const std::string& keyFile);
    bool tls() const { return tls_ != nullptr; }

    // Binds HOST:PORT (port 0: any free one); the port, or Failure "cannot listen on ...: REASON".
    int bindTo(const std::string& host, int port);

    // Ends serving: every connection's wait wakes, then the listener stops.
    void shutdown();

    // For the handlers, which run on their connection's thread:
    // the request showed the token: its connection no longer counts against its address.
    static void admit();
    // The connection closes once this request is answered.
    static void closeAfter();
    // The request sent more than Limits::requestBytes (its read then failed).
    static bool overBudget();

  private:
    bool process_and_close_socket(socket_t sock) override;
    void warmUp();
    bool takePending(const std::string& address);
    void dropPending(const std::string& address);

    Limits limits_;
    SSL_CTX* tls_ = nullptr;
    int wakeFd_ = -1;  // readable once shutting down
    std::atomic<bool> stopping_{false};
    std::mutex pendingMutex_;
    std::map<std::string, int> pending_;  // by client address
};

}  // namespace mivo::cli
