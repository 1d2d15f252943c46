/*
 * Connects the time-driven protocol classes to the SDK's blocking reads. Both run loops wait for a
 * frame no longer than the next protocol deadline, pass on what arrived and then poll, so timeouts
 * are handled on a quiet bus too. The steady clock is read again after each wait, since the time
 * from before it is out of date.
 */
#include "MivoDiag/SdkBus.h"

#include <algorithm>
#include <chrono>

namespace mivo::diag {

using namespace KorvelMivoSDK;

namespace {

// The wait of one read: up to the deadline, at least 1 ms, at most 1 s.
int waitMs(Micros deadline, Micros now) {
    if (deadline == kNever) return 1000;
    // Rounded up so that a read does not end just before the deadline: 1500 µs left gives 2 ms. A
    // deadline already past still waits 1 ms.
    const Micros left = (deadline - now + kMs - 1) / kMs;
    return static_cast<int>(std::clamp<Micros>(left, 1, 1000));
}

}  // namespace

Micros steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SdkCanSink::send(const CanFrame& f) {
    return sdk_.KV_VC_CAN_Write(canMessageOf(f, port_));
}

bool SdkJ1939Sink::send(const J1939Packet& p) {
    J1939_message_t m;
    m.port = port_;
    m.p = p.priority;
    // A PDU1 group carries the destination in its low byte, so 0xEC00 to 0x21 becomes 0xEC21. In
    // PDU2 that byte belongs to the group number and must stay.
    m.pgn = isPdu1(p.pgn) ? (p.pgn & 0x3FF00) | p.da : p.pgn;
    m.sa = p.sa;
    m.dlc = p.dlc;
    m.data = p.data;
    return sdk_.KV_VC_J1939_Write(m);
}

std::vector<Obd2Answer> runObd2(MivoSDK& sdk, uint8_t port, const Obd2Target& target,
                                const std::vector<uint8_t>& request, bool* sendFailed,
                                uint64_t* dropped) {
    SdkCanSink sink(sdk, port);
    Obd2Exchange exchange(target, sink);
    exchange.start(request, steadyMicros());
    // If the request could not be sent, done is true at once and the loop never runs.
    for (Micros now = steadyMicros(); !exchange.done(now); now = steadyMicros()) {
        can_message_t m;
        int64_t arrival = 0;
        if (sdk.KV_VC_CAN_Read_Wait(m, arrival, waitMs(exchange.nextDeadline(), now))) {
            if (m.port == port) {
                exchange.onFrame(frameOf(m), steadyMicros());
            } else if (dropped) {
                ++*dropped;
            }
        }
        exchange.poll(steadyMicros());
    }
    if (sendFailed) *sendFailed = exchange.sendFailed();
    return exchange.answers();
}

void runJ1939(MivoSDK& sdk, uint8_t port, J1939Transport& transport, Micros until,
              const std::function<void(const J1939Packet&, Micros)>& onPacket,
              const std::function<bool()>& finished) {
    for (Micros now = steadyMicros(); now < until; now = steadyMicros()) {
        if (finished && finished()) return;
        J1939_message_t m;
        int64_t arrival = 0;
        const Micros deadline = std::min(until, transport.nextDeadline());
        if (sdk.KV_VC_J1939_Read_Wait(m, arrival, waitMs(deadline, now)) && m.port == port) {
            const J1939Packet p = packetOf(m);
            const Micros at = steadyMicros();
            // onPacket gets only packets for which the transport returned false.
            if (!transport.onPacket(p, at) && onPacket) onPacket(p, at);
        }
        transport.poll(steadyMicros());
    }
}

}  // namespace mivo::diag
