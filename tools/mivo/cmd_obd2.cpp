// mivo obd2 query: ask the vehicle for a PID and show the answers, converted where the
// library converts.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "CanLog.h"
#include "Commands.h"
#include "Connection.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// One row of the conversion table: printAnswer looks up the PID and prints the name, the converted
// value and the unit. The pointers refer to string literals, so nothing has to be freed.
struct Quantity {
    uint8_t pid;
    const char* name;
    const char* unit;
};

// The PIDs whose realdata the library converts into an engineering value.
constexpr Quantity kConverted[] = {
    {0x04, "engine load", "%"},
    {0x0A, "fuel pressure", "kPa"},
    {0x0C, "engine speed", "rpm"},
    {0x0E, "timing advance", "degrees"},
    {0x0F, "intake air temperature", "\u00B0C"},
    {0x10, "air flow rate", "g/s"},
    {0x2F, "fuel level", "%"},
    {0x42, "control module voltage", "V"},
};

// Prints one answer as a line of raw bytes followed by a readable value. The value starts as
// "raw", is replaced by a table entry or a plain integer, and for a bitmap is finally overwritten
// by the list of supported PIDs.
void printAnswer(const OBD2_message_t& m) {
    // The library's length table gives the supported-PID bitmaps no bytes; they have four.
    const bool bitmap = m.service <= 2 && m.pid % 0x20 == 0 && m.pid <= 0xE0;
    const int shown = bitmap ? 4 : m.dlc;
    std::string bytes;
    char byte[4];
    for (int i = 0; i < shown && i < 8; ++i) {
        std::snprintf(byte, sizeof byte, " %02X", m.data[static_cast<std::size_t>(i)]);
        bytes += byte;
    }
    std::string value = "raw";
    // The table's PIDs are all different, so at most one row matches.
    for (const Quantity& q : kConverted) {
        if (q.pid != m.pid) continue;
        char buf[80];
        std::snprintf(buf, sizeof buf, "%s %.1f %s", q.name, static_cast<double>(m.realdata),
                      q.unit);
        value = buf;
    }
    // The text "raw" still standing means the table had no match. PIDs 0x01 to 0x5E with data then
    // show the number as an integer, and the cast drops any fraction; the rest keep just "raw".
    if (value == "raw" && m.pid > 0 && m.pid < 0x5F && m.dlc > 0) {
        value = "raw value " + std::to_string(static_cast<uint64_t>(m.realdata));
    }
    if (bitmap) {
        value = "supported:";
        for (int bit = 0; bit < 32; ++bit) {
            // Bits count from the top of the first byte, and bit 0 stands for the PID after the
            // requested one. For PID 0x00, data[0] = 0x18 sets bits 3 and 4, so 04 and 05 are
            // listed.
            if (m.data[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) {
                // The largest value is 0xE0 + 32 = 0x100, which takes three digits and still fits.
                char pid[8];
                std::snprintf(pid, sizeof pid, " %02X", m.pid + bit + 1);
                value += pid;
            }
        }
    }
    std::printf("pid 0x%02X  from %X  [%d]%s  %s\n", m.pid, static_cast<unsigned>(m.id), shown,
                bytes.c_str(), value.c_str());
    std::fflush(stdout);
}

}  // namespace

void addObd2Commands(CLI::App& app, Action& action) {
    auto* obd2 = app.add_subcommand("obd2", "OBD-II: query the vehicle's current data");
    obd2->require_subcommand(1);
    obd2->footer("Example: mivo obd2 query --simulate --pid 0x0C");

    auto* cmd = obd2->add_subcommand("query", "send an OBD-II request and show the answers");
    cmd->footer(
        "Sends the functional request (0x7DF, or 18DB33F1 with --ext) and waits up to 1 s for\n"
        "answers. PIDs are hex.\nExamples:\n  mivo obd2 query --simulate --pid 0x0C\n"
        "  mivo obd2 query --port /dev/ttyUSB0 --pid 0D --ext --count 10 --interval 500");
    struct Options {
        ConnectionOptions link;
        std::string pid;
        int service = 1;
        bool ext = false;
        int count = 1;
        int interval = 1000;
        int channel = 0;
    };
    auto o = std::make_shared<Options>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("--pid", o->pid, "parameter ID, hex")->required();
    cmd->add_option("--service", o->service, "OBD-II service (default 1, current data)")
        ->check(CLI::Range(1, 255));
    cmd->add_flag("--ext,-e", o->ext, "29-bit identifiers");
    cmd->add_option("--count,-n", o->count, "number of requests (default 1)")
        ->check(CLI::Range(1, 1000000));
    cmd->add_option("--interval", o->interval, "milliseconds between requests (default 1000)")
        ->check(CLI::Range(0, 3600000));
    cmd->add_option("--channel,-c", o->channel, "CAN port (default 0)")->check(CLI::Range(0, 1));
    cmd->callback([&action, o] {
        action = [o] {
            // The PID is checked before the connection opens; the limit of 0xFF lets the cast
            // below keep the value intact.
            const auto pid = parseHexNumber(o->pid);
            if (!pid || *pid > 0xFF) throw Failure("not a valid PID: " + o->pid);
            OBD2_message_t request;
            request.port = static_cast<uint8_t>(o->channel);
            request.service = static_cast<uint8_t>(o->service);
            request.pid = static_cast<uint8_t>(*pid);
            request.mode = o->ext ? 1 : 0;
            // With --ext this passes just the low 16 bits of the identifier 18DB33F1 named in the
            // help; 0x7DF is the complete 11-bit one.
            const uint32_t target = o->ext ? 0x33F1 : 0x7DF;

            Connection link(o->link);
            MivoSDK& sdk = link.sdk();
            if (!sdk.KV_VC_ModeActive(request.port, ACT_MOD_OBDII)) {
                throw Failure("the box did not switch " + interfaceName(request.port) +
                              " to OBD-II mode");
            }
            InterruptFlag interrupted;
            int answered = 0;
            for (int n = 0; n < o->count && !interrupted.raised(); ++n) {
                // Taken before the write, because both the one-second wait for answers and the
                // interval to the next request count from this moment.
                const auto sent = std::chrono::steady_clock::now();
                if (!sdk.KV_VC_OBD2_Write(target, request)) {
                    throw Failure("the request could not be written");
                }
                // Several controllers may answer a functional request: after the first
                // matching answer, give the others a short while.
                auto until = sent + std::chrono::seconds(1);
                bool got = false;
                while (!interrupted.raised() && std::chrono::steady_clock::now() < until) {
                    OBD2_message_t m;
                    if (!sdk.KV_VC_OBD2_Read(m)) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    // Answers to another PID or service are skipped without a trace: they neither
                    // count as an answer nor change the waiting time.
                    if (m.pid != request.pid || m.service != request.service) continue;
                    printAnswer(m);
                    // The window is reset once, at the first match. If that comes after 40 ms,
                    // waiting ends at about 140 ms; if it comes after 950 ms, it runs to about
                    // 1050 ms, past the original second. Further answers do not extend it.
                    if (!got)
                        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                    got = true;
                }
                if (got) {
                    // Counts requests that got an answer, not the answers themselves.
                    ++answered;
                } else {
                    // Goes to stderr so that stdout holds nothing but answers, and the loop
                    // carries on with the next request.
                    std::fprintf(stderr, "mivo: no answer for pid 0x%02X\n", request.pid);
                }
                // No pause follows the last request. When the target time has already passed, the
                // sleep returns at once: with --interval 500, a request that waited its full
                // second is followed immediately by the next.
                if (n + 1 < o->count) {
                    std::this_thread::sleep_until(sent + std::chrono::milliseconds(o->interval));
                }
            }
            // A single answered request is enough for success. Ctrl-C is not reported as a missing
            // answer, so an interrupted run returns 0 even with none.
            if (answered == 0 && !interrupted.raised()) {
                throw Failure("no answer from the vehicle");
            }
            return 0;
        };
    });
}

}  // namespace mivo::cli
