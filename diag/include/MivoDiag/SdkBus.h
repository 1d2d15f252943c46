// The protocol layers bound to the class library: frames go out with KV_VC_CAN_Write or
// KV_VC_J1939_Write, come in from KV_VC_CAN_Read_Wait or KV_VC_J1939_Read_Wait, and the
// time is the steady clock. The loops wait on the library's queues, which wake on a frame's
// arrival, up to the layers' next deadline; they take every record of the queue they read,
// also those of the other port, which are dropped and counted.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>

#include <functional>
#include <vector>

#include "J1939Tp.h"
#include "Obd2.h"
#include "Records.h"

namespace mivo::diag {

// The steady clock in microseconds.
Micros steadyMicros();

class SdkCanSink : public CanSink {
  public:
    SdkCanSink(KorvelMivoSDK::MivoSDK& sdk, uint8_t port) : sdk_(sdk), port_(port) {}
    // KV_VC_CAN_Write of the frame on the port; its result.
    bool send(const CanFrame& frame) override;

  private:
    KorvelMivoSDK::MivoSDK& sdk_;
    uint8_t port_;
};

class SdkJ1939Sink : public J1939Sink {
  public:
    SdkJ1939Sink(KorvelMivoSDK::MivoSDK& sdk, uint8_t port) : sdk_(sdk), port_(port) {}
    // KV_VC_J1939_Write of the packet (the destination in the PGN's low byte for PDU1).
    bool send(const J1939Packet& packet) override;

  private:
    KorvelMivoSDK::MivoSDK& sdk_;
    uint8_t port_;
};

// The packet of a received J1939 message, from its identifier.
inline J1939Packet packetOf(const KorvelMivoSDK::J1939_message_t& m) {
    J1939Packet p = packetOfId(m.id, nullptr, m.dlc);
    p.data = m.data;  // in one piece: the transport reads it back at once
    return p;
}

// Sends `request` on `port` (which must be in raw CAN mode) and collects the answers:
// returns when the exchange is done. `sendFailed` (when given) tells whether the request
// could not be written. `dropped` (when given) counts the frames of the other port taken.
std::vector<Obd2Answer> runObd2(KorvelMivoSDK::MivoSDK& sdk, uint8_t port, const Obd2Target& target,
                                const std::vector<uint8_t>& request, bool* sendFailed = nullptr,
                                uint64_t* dropped = nullptr);

// Feeds the J1939 messages of `port` to `transport` (TP.CM, TP.DT) or to `onPacket` (all
// others) and keeps the transport's timers, until `until` or until `finished` returns true
// (asked after every message and deadline).
void runJ1939(KorvelMivoSDK::MivoSDK& sdk, uint8_t port, J1939Transport& transport, Micros until,
              const std::function<void(const J1939Packet&, Micros)>& onPacket,
              const std::function<bool()>& finished = {});

}  // namespace mivo::diag
