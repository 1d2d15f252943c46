#include "box/PeriodicSend.h"

#include <cstdio>

#include "box/Interrupt.h"
#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

int runPeriodicSend(const ConnectionOptions& options, const can_message_t& m, int periodMs,
                    int count) {
    Connection link(options);
    MivoSDK& sdk = link.sdk();
    InterruptFlag interrupt;  // Ctrl-C ends the sends at once
    const auto period = std::chrono::milliseconds(periodMs);
    const auto start = InterruptFlag::Clock::now();
    uint64_t sent = 0;
    uint64_t missed = 0;
    uint64_t slot = 0;  // the send due at start + slot * period
    while (count == 0 || sent < static_cast<uint64_t>(count)) {
        if (interrupt.waitUntil(start + slot * period)) break;
        if (!sdk.KV_VC_CAN_Write(m)) {
            throw Failure("frame " + std::to_string(sent + 1) + " could not be written (" +
                          std::to_string(sent) + " sent)");
        }
        ++sent;
        const auto next = (InterruptFlag::Clock::now() - start) / period + 1;
        const auto nextSlot = static_cast<uint64_t>(next < 0 ? 0 : next);
        if (nextSlot > slot + 1) missed += nextSlot - slot - 1;
        slot = nextSlot > slot + 1 ? nextSlot : slot + 1;
    }
    const double took = std::chrono::duration<double>(InterruptFlag::Clock::now() - start).count();
    char head[96];
    std::snprintf(head, sizeof head, "sent %llu frames every %d ms in %.2f s%s",
                  static_cast<unsigned long long>(sent), periodMs, took,
                  interrupt.raised() ? " (interrupted)" : "");
    std::string text = head;
    if (missed > 0) text += ", " + std::to_string(missed) + " sends skipped as late";
    JsonLine record;
    record.add("result", "sent")
        .add("frames", sent)
        .add("every_ms", periodMs)
        .add("seconds", took)
        .add("missed", missed)
        .add("interrupted", interrupt.raised());
    printRecord(options.json, addCanFrame(record, m), text + ":" + candumpLine(m));
    return 0;
}

}  // namespace mivo::cli
