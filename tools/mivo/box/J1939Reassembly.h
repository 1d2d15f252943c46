// What `mivo j1939 dump` does with multi-packet messages: it follows the transport sessions it
// sees (broadcasts and connections between other nodes, never answering) and hands over each
// message whole, so that the dump shows it as one record instead of its TP.CM and TP.DT pieces.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mivo::cli {

struct WholeJ1939 {
    uint8_t port = 0;
    uint8_t priority = 7;
    uint32_t pgn = 0;  // without a destination
    uint8_t sa = 0, da = 0xFF;
    std::vector<uint8_t> data;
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

}  // namespace mivo::cli
