// What `mivo j1939 dump` does with multi-packet messages: it follows the transport sessions it
// sees (broadcasts and connections between other nodes, never answering) and hands over each
// message whole, so that the dump shows it as one record instead of its TP.CM and TP.DT pieces.
// J1939Signals puts the same wholes before the DBC files, for the web console and the bridge.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "box/DbcFiles.h"

namespace mivo::cli {

struct WholeJ1939 {
    uint8_t port = 0;
    uint8_t priority = 6;  // the PGN's default one: the transport does not carry it
    uint32_t pgn = 0;      // without a destination
    uint8_t sa = 0, da = 0xFF;
    std::vector<uint8_t> data;

    // The 29-bit identifier of a single frame of this message: priority, PGN (the destination
    // in PS for PDU1), source address.
    uint32_t id() const;
};

class J1939Reassembly {
  public:
    using Whole = std::function<void(const WholeJ1939&)>;
    explicit J1939Reassembly(Whole whole);
    ~J1939Reassembly();
    // True when `m` was a piece of a multi-packet message (TP.CM, TP.DT): it was taken.
    bool take(const KorvelMivoSDK::J1939_message_t& m);
    // Gives up sessions whose timers ran out (noted on standard error).
    void poll();
    // When poll has something to do next, on the steady clock; max() when nothing is under way.
    std::chrono::steady_clock::time_point next() const;

  private:
    struct Port;
    Whole whole_;  // before the ports, which refer to it
    std::vector<std::unique_ptr<Port>> ports_;
};

// The PGN of a received message without its destination (the PS byte of a PDU1 PGN).
uint32_t pgnWithoutDestination(const KorvelMivoSDK::J1939_message_t& m);

// The DBC signals of a J1939 port's traffic: each single-frame message decoded as it comes,
// each multi-packet one once it is whole (its TP.CM and TP.DT pieces are not decoded). Sessions
// that stop are given up at the next message (nothing waits on a timer for them).
class J1939Signals {
  public:
    using Decoded = std::function<void(int64_t micros, uint8_t port, const dbc::Decoded&)>;
    // Nothing is done with empty `files`.
    J1939Signals(const DbcFiles& files, Decoded decoded);
    // `m`, received at `micros`: `decoded` is called for it, or for the message it completes,
    // when the files have a message for it.
    void take(int64_t micros, const KorvelMivoSDK::J1939_message_t& m);

  private:
    const DbcFiles& files_;
    Decoded decoded_;
    dbc::Decoded out_;  // reused for every message
    int64_t micros_ = 0;
    J1939Reassembly whole_;
};

}  // namespace mivo::cli
