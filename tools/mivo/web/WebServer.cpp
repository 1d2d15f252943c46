/*
 * Carries the console's connections between cpp-httplib and the socket, one pool thread to a
 * connection. The library hands an accepted socket to process_and_close_socket, which counts it
 * against its address, wraps it in a ClientStream and passes that stream to process_request once
 * per request. Handlers run inside that call and reach their connection through the thread-local
 * tCurrent, on which admit, closeAfter and overBudget work. shutdown sets stopping_ and makes
 * wakeFd_ readable; the streams poll that descriptor beside their socket, so their waits end.
 */
#include "web/WebServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/Output.h"

namespace mivo::cli {

namespace {

using Clock = std::chrono::steady_clock;

// What the handlers may tell about the connection their request came on.
struct ConnectionState {
    ConsoleServer* server = nullptr;
    std::string address;
    bool pending = true;  // counted against its address until a request shows the token
    bool close = false;
    bool over = false;
};

// Points at the state on the stack of process_and_close_socket while this thread serves a
// connection. It is null otherwise, as during warmUp, and the handlers' static calls then do
// nothing.
thread_local ConnectionState* tCurrent = nullptr;

// The default argument is read before the body clears the queue, so the newest error survives in
// `code`. The queue belongs to the thread, and an old entry would mislead a later SSL_get_error.
std::string opensslReason(unsigned long code = ERR_peek_last_error()) {
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

std::string numericAddress(const sockaddr_storage& a, socklen_t length, int* port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {};
    }
    if (port) *port = std::atoi(service);
    return host;
}

std::string peerAddress(int fd, int* port = nullptr) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return {};
    return numericAddress(a, length, port);
}

// Why HOST:PORT cannot be listened on, found by trying it the way the server does.
std::string listenProblem(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        return ::gai_strerror(e);
    }
    std::string why = "unknown reason";
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
            why = std::strerror(errno);
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return why;
}

// One client connection, plain or TLS, on a non-blocking socket: every wait is a poll bounded by
// a deadline that also ends when the server shuts down.
class ClientStream : public httplib::Stream {
  public:
    ClientStream(int fd, SSL* ssl, int wakeFd, const ConsoleServer::Limits& limits)
        : fd_(fd), ssl_(ssl), wakeFd_(wakeFd), limits_(limits) {}

    // The TLS handshake, by `deadline`.
    bool handshake(Clock::time_point deadline) {
        for (;;) {
            const int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!waitFor(SSL_get_error(ssl_, r), deadline)) return false;
        }
    }

    // Waits for the first byte of the next request until `deadline`.
    bool waitRequest(Clock::time_point deadline) {
        // Bytes already taken off the socket, here or inside OpenSSL, do not make poll report
        // anything, so they are looked for first. A client that sends two requests at once can
        // leave the second there.
        if (buffered() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
        return wait(POLLIN, deadline);
    }

    // A new request may take `limits.requestBytes` and last until `deadline`.
    void startRequest(Clock::time_point deadline) {
        // The buffer is kept, as it may already hold the start of this request; those bytes are
        // counted when read() hands them out.
        deadline_ = deadline;
        used_ = 0;
    }
    bool over() const { return over_; }
    // A read failed or ran out of time: what follows on the connection cannot be trusted.
    bool broken() const { return broken_; }

    bool is_readable() const override {
        return buffered() || (ssl_ && SSL_pending(ssl_) > 0) || wait(POLLIN, deadline_);
    }
    bool is_writable() const override { return wait(POLLOUT, Clock::now() + limits_.write); }

    ssize_t read(char* ptr, size_t size) override {
        // A request of exactly `requestBytes` is delivered whole, and only a further read fails.
        // over_ makes the connection loop close, while tCurrent->over lets the handler tell this
        // failure from others.
        if (used_ >= limits_.requestBytes) {
            over_ = true;
            if (tCurrent) tCurrent->over = true;
            return -1;
        }
        if (!buffered()) {
            const ssize_t n = receive(buffer_.data(), buffer_.size());
            if (n <= 0) {
                broken_ = true;
                return n;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        // With a limit of 98304, 98300 used and 200 bytes buffered, a call for 100 gets 4; the
        // next call fails as over the limit.
        const std::size_t n = std::min({size, end_ - begin_, limits_.requestBytes - used_});
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        used_ += n;
        return static_cast<ssize_t>(n);
    }

    // Writes all of it, or fails when the peer takes nothing for the write limit.
    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            // Set anew for each piece, so a long answer to a slow but steady reader is not cut off
            // for its total time.
            const auto deadline = Clock::now() + limits_.write;
            ssize_t n;
            if (ssl_) {
                const int chunk = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
                n = SSL_write(ssl_, ptr + done, chunk);
                if (n <= 0) {
                    if (!waitFor(SSL_get_error(ssl_, static_cast<int>(n)), deadline)) return -1;
                    continue;
                }
            } else {
                n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT, deadline)) {
                        return -1;
                    }
                    continue;
                }
            }
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peerAddress(fd_, &port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            ip = numericAddress(a, length, &port);
        }
    }
    socket_t socket() const override { return fd_; }

  private:
    bool buffered() const { return begin_ < end_; }

    // Returns the bytes read, 0 when the peer ended the stream, or -1 on error, time-out or
    // shutdown. All waits share the request's one deadline, so a client that sends byte by byte
    // gains no time.
    ssize_t receive(char* into, std::size_t size) {
        for (;;) {
            if (ssl_) {
                const int n = SSL_read(ssl_, into, static_cast<int>(size));
                if (n > 0) return n;
                const int e = SSL_get_error(ssl_, n);
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                if (!waitFor(e, deadline_)) return -1;
                continue;
            }
            const ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, deadline_)) return -1;
        }
    }

    // After an OpenSSL call that could not finish: waits for what it needs.
    bool waitFor(int sslError, Clock::time_point deadline) const {
        // A TLS read may have to write and a TLS write may have to read, so the direction comes
        // from OpenSSL's answer, not from the caller.
        if (sslError == SSL_ERROR_WANT_READ) return wait(POLLIN, deadline);
        if (sslError == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, deadline);
        ERR_clear_error();
        return false;
    }

    // True when the socket is ready for `events` before `deadline`; false on time-out, error
    // or shutdown.
    bool wait(short events, Clock::time_point deadline) const {
        for (;;) {
            // Worked out again on each pass, so a signal or an ended poll slice does not stretch
            // the deadline. Less than a millisecond left rounds to 0 and counts as timed out.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
            const int r =
                ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            // Looked at before the socket, so a shutdown wins over data that is ready. The
            // descriptor is not read empty and stays readable for later waits.
            if (fds[1].revents) return false;
            if (fds[0].revents) return true;
        }
    }

    int fd_;
    SSL* ssl_;
    int wakeFd_;
    const ConsoleServer::Limits& limits_;
    Clock::time_point deadline_ = Clock::now();
    std::size_t used_ = 0;
    bool over_ = false;
    bool broken_ = false;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0, end_ = 0;
};

}  // namespace

ConsoleServer::ConsoleServer(const Limits& limits)
    : limits_(limits), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0)
        throw Failure(std::string("cannot make an event descriptor: ") + std::strerror(errno));
    // A pool thread stays with its connection until that closes, so this number bounds the
    // connections served at once; further ones wait in the pool's queue.
    const auto threads = static_cast<std::size_t>(limits_.threads);
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

ConsoleServer::~ConsoleServer() {
    if (tls_) SSL_CTX_free(tls_);
    ::close(wakeFd_);
}

void ConsoleServer::useTls(const std::string& certFile, const std::string& keyFile) {
    for (const std::string* file : {&certFile, &keyFile}) {
        std::FILE* f = std::fopen(file->c_str(), "r");
        if (!f) throw Failure("cannot read " + *file + ": " + std::strerror(errno));
        std::fclose(f);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw Failure("cannot set up TLS: " + opensslReason());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // With partial writes SSL_write can return after one record, so ClientStream::write renews its
    // deadline as data moves. The other mode lets a retry pass a different buffer address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string why;
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        why = "not a PEM certificate: " + certFile + " (" + opensslReason() + ")";
    } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Loading the key also compares it with the certificate loaded just before, so a wrong
        // pair can already fail here. The saved code chooses between the two messages.
        const unsigned long code = ERR_peek_last_error();
        why = ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH
                  ? "the key " + keyFile + " does not belong to the certificate " + certFile
                  : "not a PEM private key: " + keyFile + " (" + opensslReason(code) + ")";
        ERR_clear_error();
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        why = "the key " + keyFile + " does not belong to the certificate " + certFile;
    }
    if (!why.empty()) {
        SSL_CTX_free(ctx);
        throw Failure(why);
    }
    // The old context goes only once the new one is complete, so a failed call leaves the former
    // one in use. Connection threads read tls_ without a lock: call this before serving starts.
    if (tls_) SSL_CTX_free(tls_);
    tls_ = ctx;
}

int ConsoleServer::bindTo(const std::string& host, int port) {
    const int bound = port == 0 ? bind_to_any_port(host) : bind_to_port(host, port) ? port : -1;
    if (bound >= 0) {
        // A deeper queue than the library's 5, so that a burst of connections waits for accept.
        ::listen(svr_sock_, 128);
        warmUp();
        return bound;
    }
    // An IPv6 address gets brackets to keep its colons apart from the port's: ::1 with port 8080
    // is shown as [::1]:8080.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    throw Failure("cannot listen on " + shown + ":" + std::to_string(port) + ": " +
                  listenProblem(host, port));
}

// The library builds some of its tables at its first request; one request here, before any
// thread serves, has them built while only this thread runs.
void ConsoleServer::warmUp() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    static const char kRequest[] =
        "POST /warm-up HTTP/1.1\r\nHost: warm-up\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    // The whole request lies in the socket before it is processed, so this one thread can play
    // both ends.
    if (::write(fds[1], kRequest, sizeof kRequest - 1) ==
        static_cast<ssize_t>(sizeof kRequest - 1)) {
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        ClientStream stream(fds[0], nullptr, wakeFd_, limits_);
        // The stream's deadline starts out as the time of its making, already past, so it must be
        // set before anything is read.
        stream.startRequest(Clock::now() + std::chrono::seconds(1));
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

void ConsoleServer::shutdown() {
    // The flag goes first: a thread that wakes finds it set, and a socket accepted meanwhile is
    // closed unserved.
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    stop();
}

void ConsoleServer::admit() {
    // Clearing `pending` keeps the connection's end from lowering the count a second time, and
    // makes this call do nothing on the connection's later requests.
    if (tCurrent && tCurrent->pending) {
        tCurrent->pending = false;
        tCurrent->server->dropPending(tCurrent->address);
    }
}

void ConsoleServer::closeAfter() {
    if (tCurrent) tCurrent->close = true;
}

bool ConsoleServer::overBudget() {
    return tCurrent && tCurrent->over;
}

bool ConsoleServer::takePending(const std::string& address) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // A new address starts at 0. With a limit of 32 the 33rd pending connection is refused and the
    // count stays at 32, so a refused one must not call dropPending.
    int& n = pending_[address];
    if (n >= limits_.pendingPerAddress) return false;
    ++n;
    return true;
}

void ConsoleServer::dropPending(const std::string& address) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    const auto it = pending_.find(address);
    if (it != pending_.end() && --it->second <= 0) pending_.erase(it);
}

bool ConsoleServer::process_and_close_socket(socket_t sock) {
    ConnectionState state;
    state.server = this;
    state.address = peerAddress(sock);
    // stopping_ is tested first so that no place is taken during shutdown. A refused connection is
    // closed before any TLS work, without an answer.
    if (stopping_ || !takePending(state.address)) {
        ::close(sock);
        return false;
    }
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    tCurrent = &state;
    SSL* ssl = tls_ ? SSL_new(tls_) : nullptr;
    ClientStream stream(sock, ssl, wakeFd_, limits_);
    // The first request's time runs from the connection (the handshake included).
    auto deadline = Clock::now() + limits_.request;
    bool ok = !tls_ || (ssl && SSL_set_fd(ssl, sock) == 1 && stream.handshake(deadline));
    for (std::size_t served = 0; ok && !stopping_; ++served) {
        // With the default limits a handshake of 2 s leaves 3 s for the first request. Later
        // requests have 5 s to begin, then a new 5 s from their first byte.
        if (served > 0) deadline = Clock::now() + limits_.idle;
        if (!stream.waitRequest(deadline)) break;
        if (served > 0) deadline = Clock::now() + limits_.request;
        stream.startRequest(deadline);
        bool closed = false;
        const bool last = stopping_ || served + 1 >= keep_alive_max_count_;
        // A request over its limit leaves its rest unread, and on a kept connection that rest
        // would be taken for the next request.
        ok = process_request(stream, last, closed, nullptr) && !closed && !last && !state.close &&
             !stream.over() && !stream.broken();
    }
    if (state.pending) dropPending(state.address);
    // The pool thread goes on to other connections, so the pointer must not outlive `state`.
    tCurrent = nullptr;
    if (ssl) {
        SSL_shutdown(ssl);  // one try, the socket does not wait
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

}  // namespace mivo::cli
