// J1708 on the simulated box.
//
// While J1708 runs (bus mode 3 or 8 on a port, see j1708Mode) the box passes on the bus
// traffic every Options::j1708PeriodMs: an engine message from MID 128 (engine speed, coolant
// temperature, road speed, load, oil and boost pressure, fuel rate: 16 data bytes) and a
// brakes message from MID 136 (4 data bytes), with changing values. Mode 3 sends each whole in
// a 27-byte 0x84 frame; mode 8 splits it into 0x85 and, above 13 data bytes, 0x86.
//
// The MID filter list (at most kMaxFilters entries) lets only the listed MIDs through; an
// empty list lets everything through. Messages the host sends (0x31, or 0x35 with 0x36) are
// heard back from the bus like any other message, as a J1708 transceiver hears its own
// transmissions.
#include <algorithm>
#include <memory>
#include <vector>

#include "Families.h"
#include "core/messages/j1708/J1708Frames.h"
#include "core/records/records.h"

namespace mivo::sim {
namespace {

using KorvelMivoSDK::J1708_message_t;

constexpr std::size_t kMaxFilters = 16;

struct J1708State {
    std::vector<uint8_t> filters;
    // Parts of a split message from the host.
    J1708_message_t kept;
    bool waiting = false;
    unsigned round = 0;
};

J1708_message_t message(uint8_t mid, uint8_t priority, std::initializer_list<uint8_t> data) {
    J1708_message_t m;
    m.mid = mid;
    m.p = priority;
    m.dlc = static_cast<uint8_t>(std::min<std::size_t>(data.size(), j1708::kMaxData));
    std::copy_n(data.begin(), m.dlc, m.data.begin());
    return m;
}

uint8_t lo(unsigned v) {
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t hi(unsigned v) {
    return static_cast<uint8_t>(v >> 8 & 0xFF);
}

// One round of bus traffic; J1708 parameters are sent low byte first.
std::vector<J1708_message_t> traffic(unsigned round) {
    const unsigned wave = round % 40 < 20 ? round % 40 : 40 - round % 40;  // 0 .. 20 and back
    const unsigned rpm = (800 + 60 * wave) * 4;                            // 0.25 rpm
    const unsigned fuel = 200 + 10 * wave;                                 // 0.05 l/h
    return {
        message(128, 3,
                {190, lo(rpm), hi(rpm), 110, static_cast<uint8_t>(180 + wave / 4), 84,
                 static_cast<uint8_t>(2 * (30 + wave)), 92, static_cast<uint8_t>(20 + 2 * wave),
                 100, static_cast<uint8_t>(60 + wave), 102, static_cast<uint8_t>(10 + wave), 183,
                 lo(fuel), hi(fuel)}),
        message(136, 4,
                {70, static_cast<uint8_t>(round % 50 < 5 ? 1 : 0), 117,
                 static_cast<uint8_t>(100 + wave)}),
    };
}

bool passes(const J1708State& s, uint8_t mid) {
    return s.filters.empty() ||
           std::find(s.filters.begin(), s.filters.end(), mid) != s.filters.end();
}

// Puts a message on the host link in the form the J1708 mode asks for.
void deliver(SimBox& box, const J1708_message_t& m) {
    const uint8_t mode = j1708Mode(box);
    if (mode == KorvelMivoSDK::ACT_MOD_J1708) {
        box.send(j1708::encodeWholeAnswer(m));
    } else if (mode == KorvelMivoSDK::ACT_MOD_J1708_21_BYTES) {
        const j1708::SplitFrames parts = j1708::encodeSplitAnswer(m);
        box.send(parts.first);
        if (parts.second.valid()) box.send(parts.second);
    }
}

void deliverFiltered(SimBox& box, const std::shared_ptr<J1708State>& state,
                     const J1708_message_t& m) {
    bool pass;
    {
        std::lock_guard<std::mutex> lock(box.stateMutex());
        pass = passes(*state, m.mid);
    }
    if (pass) deliver(box, m);
}

}  // namespace

void installJ1708Family(SimBox& box) {
    auto state = std::make_shared<J1708State>();

    box.onCommand(0x34, [state](SimBox& b, const Command& cmd) {
        const j1708::FilterCommand c = j1708::decodeFilterCommand(cmd.payload());
        uint8_t status = b.ackStatus();
        if (status == 0) {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            auto& list = state->filters;
            if (c.kind == j1708::FilterCommand::kReset) {
                list.clear();
            } else if (c.kind == j1708::FilterCommand::kAdd) {
                if (std::find(list.begin(), list.end(), c.mid) != list.end()) {
                    // already listed: nothing to do
                } else if (list.size() < kMaxFilters) {
                    list.push_back(c.mid);
                } else {
                    status = 1;  // the list is full
                }
            } else {
                status = 1;
            }
        }
        b.sendAck(status);
    });
    box.onCommand(0x32, [state](SimBox& b, const Command&) {
        int count;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            count = static_cast<int>(state->filters.size());
        }
        b.send(j1708::encodeFilterCountAnswer(count, kShortFrame));
    });
    box.onCommand(0x33, [state](SimBox& b, const Command& cmd) {
        const uint8_t index = j1708::decodeFilterIndex(cmd.payload());
        uint8_t mid = 0xFF;  // no entry at that index
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            if (index < state->filters.size()) mid = state->filters[index];
        }
        b.send(j1708::encodeFilterEntryAnswer(index, mid, kShortFrame));
    });

    // The host's messages share the answers' layout, so the answer decoders read them.
    box.onCommand(0x31, [state](SimBox& b, const Command& cmd) {
        deliverFiltered(b, state, j1708::decodeWhole(cmd.payload()));
    });
    box.onCommand(0x35, [state](SimBox& b, const Command& cmd) {
        std::optional<J1708_message_t> done;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            done = j1708::Reassembler{state->kept, state->waiting}.first(cmd.payload());
        }
        if (done) deliverFiltered(b, state, *done);
    });
    box.onCommand(0x36, [state](SimBox& b, const Command& cmd) {
        std::optional<J1708_message_t> done;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            done = j1708::Reassembler{state->kept, state->waiting}.second(cmd.payload());
        }
        if (done) deliverFiltered(b, state, *done);
    });

    const int period = box.options().j1708PeriodMs;
    if (period <= 0) return;
    box.every(std::chrono::milliseconds(period), [state](SimBox& b) {
        const uint8_t mode = j1708Mode(b);
        if (mode != KorvelMivoSDK::ACT_MOD_J1708 && mode != KorvelMivoSDK::ACT_MOD_J1708_21_BYTES)
            return;
        unsigned round;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            round = state->round++;
        }
        for (const J1708_message_t& m : traffic(round))
            deliverFiltered(b, state, m);
    });
}

}  // namespace mivo::sim
