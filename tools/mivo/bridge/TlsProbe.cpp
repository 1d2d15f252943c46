/*
 * Makes a TLS handshake with a broker only to learn why one fails, and puts the cause in a
 * sentence. probeTls runs probeOnce, and runs it again if the first attempt learned nothing; an
 * empty string means no cause was found. Within an attempt, connectTo gives a socket with time
 * limits, OpenSSL reports its progress to onEvent, and that fills the Trace which probeOnce reads
 * after the handshake. The broker's own alert is looked at first, then whether it spoke TLS, then
 * the verdict on its certificate.
 */
#include "TlsProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace mivo::cli::bridge {

namespace {

// What the handshake went through, kept by the info callback.
struct Trace {
    bool answered = false;  // the broker's hello came
    std::string theirAlert;
};

// Called by OpenSSL during the handshake and the read after it. The Trace is reached through the
// SSL's app data, which probeOnce must set before it connects.
void onEvent(const SSL* ssl, int where, int value) {
    auto* t = static_cast<Trace*>(SSL_get_app_data(ssl));
    if (!t) return;
    if ((where & SSL_CB_CONNECT_LOOP) && SSL_get_state(ssl) == TLS_ST_CR_SRVR_HELLO) {
        t->answered = true;
    }
    // The value holds the level in its high byte and the alert in its low one: 0x0274 is fatal (2)
    // and 116. Only alerts read count, as those sent by this side, such as on refusing a
    // certificate, are not the broker's reason.
    if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ) && (value >> 8) == SSL3_AL_FATAL) {
        // TLS 1.3's "certificate required" (116) is newer than OpenSSL's table of names.
        t->theirAlert = (value & 0xFF) == 116 ? "certificate required (--cert and --key)"
                                              : SSL_alert_desc_string_long(value);
    }
}

// Closes the socket on each way out of probeOnce. SSL_set_fd does not hand over ownership, so
// SSL_free leaves the descriptor open.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A TCP connection to the first address that takes one, with every wait bounded; -1 if none.
int connectTo(const std::string& host, int port, int timeoutMs) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    // Frees the address list on both returns below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and poll sets the limit; the timeout
        // applies to each address anew.
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        bool up = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!up && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // POLLOUT also comes when a connection fails; SO_ERROR tells the two apart.
            up = ::poll(&p, 1, timeoutMs) == 1 &&
                 ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (up) {
            // The handshake below blocks, each read and write up to the timeout.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // 2500 ms becomes 2 s and 500000 µs.
            timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// Only the result of the parse matters; in6_addr is large enough for either family.
bool isAddress(const std::string& host) {
    in6_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

namespace {

// One handshake; empty when it learned nothing (it went through, or the connection failed or
// stalled before the broker's certificate was judged).
std::string probeOnce(const TlsPeer& peer, int timeoutMs) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    if (!ctx) return {};
    // Without a CA file, the system's certificate directory is used.
    const bool cas = peer.cafile.empty()
                         ? SSL_CTX_load_verify_locations(ctx.get(), nullptr, "/etc/ssl/certs")
                         : SSL_CTX_load_verify_locations(ctx.get(), peer.cafile.c_str(), nullptr);
    if (!cas) return {};
    if (!peer.cert.empty() &&
        (SSL_CTX_use_certificate_chain_file(ctx.get(), peer.cert.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx.get(), peer.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        return {};
    }
    // Makes the handshake fail on a certificate that does not verify; the verify result read below
    // then holds the cause.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_info_callback(ctx.get(), &onEvent);

    Fd socket;
    socket.fd = connectTo(peer.host, peer.port, timeoutMs);
    if (socket.fd < 0) return {};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    if (!ssl) return {};
    Trace trace;
    SSL_set_app_data(ssl.get(), &trace);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // An address is compared with the certificate's IP entries, a name with its host names. SNI is
    // sent for names only, as it does not allow addresses.
    if (isAddress(peer.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, peer.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, peer.host.c_str(), peer.host.size());
        SSL_set_tlsext_host_name(ssl.get(), peer.host.c_str());
    }
    SSL_set_fd(ssl.get(), socket.fd);
    const bool shook = SSL_connect(ssl.get()) == 1;
    // TLS 1.3 brokers refuse a missing client certificate after the handshake: read once.
    char byte = 0;
    // What is read does not matter, only an alert that onEvent may see meanwhile. With a silent
    // broker this waits for the receive timeout.
    if (shook) SSL_read(ssl.get(), &byte, 1);
    // The error queue belongs to the thread; left full, it could mislead later OpenSSL calls made
    // there.
    ERR_clear_error();
    // Comes before the test of `shook`, because under TLS 1.3 the refusal can follow a handshake
    // that succeeded here.
    if (!trace.theirAlert.empty()) return "the broker ended the TLS handshake: " + trace.theirAlert;
    if (shook) return {};
    // Has to come before the verify result, which is X509_V_OK as long as no certificate was
    // checked.
    if (!trace.answered) return "the broker does not answer in TLS (a plain mqtt:// port?)";
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return "the broker's certificate is not for " + peer.host;
    }
    if (verify != X509_V_OK) {
        // These four mean that the chain does not lead to a known CA. Other causes, such as an
        // expired certificate, get OpenSSL's text alone.
        const bool issuer = verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                            verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                            verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                            verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
        return std::string("the broker's certificate was refused: ") +
               (issuer ? "unknown issuer, " : "") + X509_verify_cert_error_string(verify);
    }
    return {};
}

}  // namespace

std::string probeTls(const TlsPeer& peer, int timeoutMs) {
    // A broker busy with other clients may drop or stall one handshake: a second one tells.
    std::string why = probeOnce(peer, timeoutMs);
    // A cause found at the first attempt is returned without a second connection.
    return why.empty() ? probeOnce(peer, timeoutMs) : why;
}

}  // namespace mivo::cli::bridge
