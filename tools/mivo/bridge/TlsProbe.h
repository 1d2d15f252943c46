// Why a TLS handshake with a broker fails, told apart as OpenSSL tells it: libmosquitto says
// only "A TLS error occurred". After such a failure the bridge shakes hands once more on its
// own, with the same CA, client certificate and host name, and reads the outcome.
#pragma once

#include <string>

namespace mivo::cli::bridge {

struct TlsPeer {
    std::string host;
    int port = 0;
    std::string cafile;     // empty: the system's CAs
    std::string cert, key;  // the client certificate, if any
};

// Connects (each step bounded by `timeoutMs`) and returns what went wrong: "the broker's
// certificate is not for HOST", "... unknown issuer ...", "... certificate has expired", "the
// broker does not answer in TLS", an alert the broker sent; empty when the handshake succeeds
// or the broker cannot be reached at all. A handshake that learns nothing is tried once more.
std::string probeTls(const TlsPeer& peer, int timeoutMs);

}  // namespace mivo::cli::bridge
