// J1939 on the simulated box: the per-port J1939 filter list (PGNs kept as table rows) and the
// engine controller's EEC1 and CCVS messages, forwarded as 0x83 / 0x89 on ports in J1939 mode.
// A port whose list is not empty forwards only the PGNs on it. The reset (0x05) and the filter
// read (0x07) share their codes with the CAN filter commands and are dispatched in can.cpp.
#include <algorithm>

#include "CanBus.h"
#include "Families.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/j1939/PgnTable.h"

namespace mivo::sim {

using KorvelMivoSDK::J1939_message_t;

namespace {

constexpr uint32_t kEec1 = 0xF004;
constexpr uint32_t kCcvs = 0xFEF1;
constexpr uint8_t kEngineAddress = 0x00;

bool listed(const CanPort& port, uint32_t pgn) {
    if (port.j1939Rows.empty()) return true;
    const int row = j1939::rowOfPgn(pgn);
    if (j1939::pgnOfRow(row) != pgn) return false;  // a PGN the table lacks cannot be listed
    return std::find(port.j1939Rows.begin(), port.j1939Rows.end(), row) != port.j1939Rows.end();
}

void forward(SimBox& box, CanBus& bus, uint8_t priority, uint32_t pgn,
             const std::array<uint8_t, 8>& data) {
    for (uint8_t port = 0; port < 2; ++port) {
        if (!bus.carries(box, port, KorvelMivoSDK::ACT_MOD_J1939)) continue;
        {
            std::lock_guard<std::mutex> lock(bus.mutex);
            if (!listed(bus.ports[port], pgn)) continue;
        }
        J1939_message_t m;
        m.port = port;
        m.p = priority;
        m.pgn = pgn;
        m.sa = kEngineAddress;
        m.id = j1939::identifierOf(m);
        m.dlc = 8;
        m.data = data;
        box.send(j1939::encodeMessageAnswer(m, kShortFrame));
    }
}

}  // namespace

bool j1939Listed(const CanPort& port, uint32_t pgn) {
    return listed(port, pgn);
}

void answerJ1939FilterRead(SimBox& box, CanBus& bus, uint8_t port, uint16_t index) {
    int row = -1;
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        const auto& rows = bus.ports[port & 1].j1939Rows;
        if (index < rows.size()) row = rows[index];
    }
    // An index beyond the list gets no answer; the host's read times out.
    if (row >= 0) box.send(j1939::encodeFilterAnswer(port, row, kShortFrame));
}

void installJ1939Family(SimBox& box) {
    const std::shared_ptr<CanBus> bus = canBusOf(box);

    box.onCommand(0x09, [bus](SimBox& b, const Command& cmd) {
        const j1939::FilterAdd add = j1939::decodeFilterAdd(cmd.payload());
        uint8_t status = b.ackStatus();
        if (status == 0) {
            std::lock_guard<std::mutex> lock(bus->mutex);
            std::vector<int>* rows = add.port < 2 ? &bus->ports[add.port].j1939Rows : nullptr;
            if (!rows || !j1939::validRow(add.row)) {
                status = 1;
            } else if (std::find(rows->begin(), rows->end(), add.row) == rows->end()) {
                if (rows->size() < kJ1939Filters) {
                    rows->push_back(add.row);
                } else {
                    status = 1;  // the list is full
                }
            }
        }
        b.sendAck(status);
    });

    box.onCommand(0x08, [bus](SimBox& b, const Command& cmd) {
        const uint8_t port = j1939::decodeFilterCountRequest(cmd.payload());
        if (port > 1) return;
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(bus->mutex);
            count = bus->ports[port].j1939Rows.size();
        }
        b.send(j1939::encodeFilterCountAnswer(port, static_cast<uint16_t>(count), kShortFrame));
    });

    if (box.options().j1939EnginePeriodMs > 0 && !box.options().wired) {
        box.every(std::chrono::milliseconds(box.options().j1939EnginePeriodMs),
                  [bus](SimBox& b) { forward(b, *bus, 3, kEec1, eec1Data(bus->vehicle())); });
    }
    if (box.options().j1939SpeedPeriodMs > 0 && !box.options().wired) {
        box.every(std::chrono::milliseconds(box.options().j1939SpeedPeriodMs),
                  [bus](SimBox& b) { forward(b, *bus, 6, kCcvs, ccvsData(bus->vehicle())); });
    }
}

}  // namespace mivo::sim
