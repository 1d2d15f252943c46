// mivo obd2 vin|dtc|clear|pids and mivo j1939 dtc|nodes|request: diagnostics through the
// diagnostics library (ISO-TP on a raw CAN port, the J1939 transport on a J1939 port).
#include <MivoDiag/J1939Diag.h>
#include <MivoDiag/SdkBus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "box/Connection.h"
#include "box/Stream.h"
#include "commands/Commands.h"
#include "log/CanLog.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;
using namespace mivo::diag;

namespace {

// Source address used twice: the transport in Collector runs under it and the request packets name
// it as sender, so replies sent to the tool reach the transport that reassembles them. The two
// uses must stay equal.
constexpr uint8_t kToolAddress = 0xF9;  // the first off-board diagnostic tool

// Pads with zeros to at least `digits` and never cuts a longer value: hex(0xE, 2) gives "0E",
// hex(0x7E8, 2) still gives "7E8". The argument is 32 bits wide, so a 64-bit value has to be
// passed in two halves.
std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// ---- OBD-II -------------------------------------------------------------------------------

struct Obd2Options {
    ConnectionOptions link;
    int channel = 0;
    bool extended = false;
    // -1 stands for "option not given"; obd2Ask then leaves the target's own default in place.
    int ecu = -1;
};

// The range check admits 0 to 255 because that fits the --ext case. The tighter 0 to 7 limit
// depends on another option, so it waits for obd2Ask, when both values are known.
void addObd2Options(CLI::App* cmd, Obd2Options& o) {
    addConnectionOptions(cmd, o.link);
    addChannelOption(cmd, o.channel, "CAN port (default 0)");
    cmd->add_flag("--ext", o.extended, "29-bit identifiers (18DB33F1, answers from 18DAF1xx)");
    cmd->add_option("--ecu", o.ecu,
                    "ask one controller only: 0-7 (11-bit: 7E0+N) or, with --ext, its address")
        ->check(wholeNumber(0, 255));
}

// The controller's response identifier as shown: 7E8, 18DAF110.
std::string ecuName(const Obd2Answer& a, bool extended) {
    // The padding follows the identifier length, 3 hex digits for 11 bits and 8 for 29, so that
    // lines of one run align.
    return hex(a.id, extended ? 8 : 3);
}

// Common head of the JSON records for answers, refusals included; the callers append their own
// fields. `extended` is taken from the options, since it describes the request as a whole and not
// a single answer.
JsonLine answerRecord(const Obd2Options& o, const Obd2Answer& a) {
    JsonLine r;
    r.add("interface", interfaceName(static_cast<uint8_t>(o.channel)))
        .add("port", o.channel)
        .add("id", a.id)
        .add("extended", o.extended)
        .add("ecu", a.ecu);
    return r;
}

// Sends `request` and returns the positive answers; negative ones and broken transfers are
// printed as they are (in words). Failure when nobody answered at all.
std::vector<Obd2Answer> obd2Ask(MivoSDK& sdk, const Obd2Options& o,
                                const std::vector<uint8_t>& request, const char* what) {
    Obd2Target t;
    t.extended = o.extended;
    // -2 marks a number that 11-bit addressing cannot express. For instance --ecu 9 without --ext
    // gives -2 and is rejected on the next line, before anything is sent, while --ecu 9 --ext
    // passes as address 9.
    if (o.ecu >= 0) t.ecu = o.extended || o.ecu <= 7 ? o.ecu : -2;
    if (t.ecu == -2) throw BadCommandLine("--ecu: 0 to 7 with 11-bit identifiers");
    bool sendFailed = false;
    const auto answers = runObd2(sdk, static_cast<uint8_t>(o.channel), t, request, &sendFailed);
    // Tested before the answers are looked at, because a failed write would otherwise be reported
    // as controllers staying silent.
    if (sendFailed) throw Failure("the request could not be written");
    std::vector<Obd2Answer> positive;
    for (const Obd2Answer& a : answers) {
        // Empty data means there is no positive answer: either the transfer broke, and
        // transportError says how, or the controller refused, and nrc holds the code. Such answers
        // are printed here and left out of the result, so the callers decode positive data only.
        if (!a.data.empty()) {
            positive.push_back(a);
            continue;
        }
        JsonLine r = answerRecord(o, a);
        std::string text = ecuName(a, o.extended) + ": ";
        if (!a.transportError.empty()) {
            r.add("error", a.transportError);
            text += a.transportError;
        } else {
            r.add("nrc", a.nrc).add("error", nrcWords(a.nrc));
            text += std::string("refused: ") + nrcWords(a.nrc) + " (0x" + hex(a.nrc, 2) + ")";
        }
        printRecord(o.link.json, r, text);
    }
    // Two different failures: silence, and answers that were all negative. With `what` as "a VIN"
    // they read "no controller answered the request for a VIN" and "no controller gave a VIN". A
    // mixed result is no failure, so one positive answer is enough for the command to go on, and
    // callers can rely on a list that is not empty.
    if (answers.empty())
        throw Failure(std::string("no controller answered the request for ") + what);
    if (positive.empty()) throw Failure(std::string("no controller gave ") + what);
    return positive;
}

// Registers one obd2 subcommand and ties it to a run function called as run(sdk, options,
// service). Parsing merely stores the work in `action`; the connection is opened when `action` is
// called. The name is kept as a bare pointer in the stored closures, so it must outlive them, as
// the string literals passed in this file do.
template <class Run>
void obd2Command(CLI::App* obd2, Action& action, const char* name, const char* help,
                 const std::string& footer, Run run, bool confirm = false) {
    auto* cmd = obd2->add_subcommand(name, help);
    cmd->footer(footer);
    struct Options : Obd2Options {
        bool yes = false;
        bool pending = false, permanent = false;
    };
    // Shared ownership, because the parser writes into these options after this function has
    // returned and the stored action reads them later still.
    auto o = std::make_shared<Options>();
    addObd2Options(cmd, *o);
    if (confirm) cmd->add_flag("--yes", o->yes, "really clear (the tool asks for this)");
    // These flags exist for "dtc" alone. For the other subcommands both fields stay false. The
    // exclusion keeps a user from asking for two services in one call.
    if (std::string(name) == "dtc") {
        auto* p = cmd->add_flag("--pending", o->pending, "pending codes (service 07)");
        cmd->add_flag("--permanent", o->permanent, "permanent codes (service 0A)")->excludes(p);
    }
    // `action` is captured by reference and must therefore live until parsing is done. The inner
    // closure holds its own copies, so it does not depend on this callback afterwards.
    cmd->callback([&action, o, run, confirm, name] {
        action = [o, run, confirm, name] {
            // Checked before the connection is opened, so a forgotten --yes touches neither the
            // adapter nor the vehicle.
            if (confirm && !o->yes) {
                throw BadCommandLine(std::string("obd2 ") + name +
                                     " clears the vehicle's trouble codes and their freeze "
                                     "frames: add --yes to do it");
            }
            Connection link(o->link);
            enterRawCanMode(link.sdk(), o->channel);
            // Picks the service byte: --pending gives 0x07, --permanent 0x0A, neither 0x03. runDtc
            // sends it; the other run functions take the parameter to fit the common signature and
            // ignore it.
            return run(link.sdk(), *o, o->pending ? 0x07 : o->permanent ? 0x0A : 0x03);
        };
    });
}

// Asks twice: first for the controllers' names, then for the VIN, and joins the two by response
// identifier. The name request has to come first, because the VIN lines are printed as they are
// worked through and include the name.
int runVin(MivoSDK& sdk, const Obd2Options& o, uint8_t) {
    std::map<uint32_t, std::string> names;
    try {
        for (const Obd2Answer& a : obd2Ask(sdk, o, {0x09, 0x0A}, "its name"))
            if (auto n = decodeEcuName(a.data)) names[a.id] = *n;
    } catch (const BadCommandLine&) {
        // A wrong --ecu value must still end the command, so it is passed on instead of being
        // treated like a missing name.
        throw;
    } catch (const Failure&) {
        // Names are optional; the VIN is what was asked for.
    }
    for (const Obd2Answer& a : obd2Ask(sdk, o, {0x09, 0x02}, "a VIN")) {
        const std::optional<Vin> vin = decodeVin(a.data);
        JsonLine r = answerRecord(o, a);
        const auto name = names.find(a.id);
        if (name != names.end()) {
            r.add("name", name->second);
        } else {
            // An explicit null keeps the key present, so readers of the JSON see the same fields
            // whether or not a controller gave its name.
            r.addNull("name");
        }
        if (!vin) continue;
        r.add("vin", vin->text).add("valid", vin->valid).add("check_digit", vin->checkDigit);
        std::string text = ecuName(a, o.extended) + ": " + vin->text;
        // Neither finding is an error for the command. The text mentions the check digit only when
        // the characters themselves are valid, as it says nothing useful otherwise; the JSON
        // record carries both flags regardless.
        if (!vin->valid) {
            text += "  (not a valid VIN: 17 digits and capitals other than I, O, Q)";
        } else if (!vin->checkDigit) {
            text += "  (check digit does not match; required in North America only)";
        }
        if (name != names.end()) text += "  " + name->second;
        printRecord(o.link.json, r, text);
    }
    return 0;
}

int runDtc(MivoSDK& sdk, const Obd2Options& o, uint8_t service) {
    // Must stay in step with the service chosen in obd2Command; anything other than 0x07 and 0x0A
    // is labelled "stored".
    const char* kind = service == 0x07 ? "pending" : service == 0x0A ? "permanent" : "stored";
    for (const Obd2Answer& a : obd2Ask(sdk, o, {service}, "trouble codes")) {
        const auto codes = decodeDtcs(a.data);
        // No value and an empty list are different results: the first means the answer could not
        // be read as codes, the second that the controller has none.
        if (!codes) {
            note(ecuName(a, o.extended) + ": an answer that is no list of trouble codes");
            continue;
        }
        // With --json an empty list prints nothing, since the output is one object per code and
        // there is no code to describe.
        if (codes->empty() && !o.link.json)
            printLine(ecuName(a, o.extended) + ": no " + kind + " trouble codes");
        for (uint16_t c : *codes) {
            JsonLine r = answerRecord(o, a);
            r.add("kind", kind).add("code", dtcText(c));
            printRecord(o.link.json, r,
                        ecuName(a, o.extended) + ": " + dtcText(c) + " (" + kind + ")");
        }
    }
    return 0;
}

// Builds its record by hand instead of using answerRecord, so that "result" comes first and
// "extended" is left out, as the footer documents. Controllers that refuse have already been
// printed by obd2Ask and get no "cleared" line.
int runClear(MivoSDK& sdk, const Obd2Options& o, uint8_t) {
    for (const Obd2Answer& a : obd2Ask(sdk, o, {0x04}, "a clear")) {
        JsonLine r;
        r.add("result", "cleared");
        printRecord(o.link.json,
                    r.add("interface", interfaceName(static_cast<uint8_t>(o.channel)))
                        .add("port", o.channel)
                        .add("id", a.id)
                        .add("ecu", a.ecu),
                    ecuName(a, o.extended) + ": trouble codes cleared");
    }
    return 0;
}

// Walks the PID ranges by asking for the next one as long as a controller announces it, gathers
// the PIDs per response identifier, and prints after the last round, so each controller gets one
// line however many rounds were needed.
int runPids(MivoSDK& sdk, const Obd2Options& o, uint8_t) {
    std::map<uint32_t, std::pair<Obd2Answer, std::vector<unsigned>>> byEcu;
    uint8_t ask = 0x00;
    while (true) {
        uint8_t further = 0;
        for (const Obd2Answer& a : obd2Ask(sdk, o, {0x01, ask}, "its supported PIDs")) {
            // Starts at 0 for each answer, so a controller that announces no further range does
            // not extend the loop.
            uint8_t next = 0;
            const auto pids = decodeSupportedPids(a.data, next);
            if (!pids) continue;
            // emplace leaves an existing entry alone: the first answer of a controller is kept for
            // its identifier and address, and later rounds just append their PIDs.
            auto& entry =
                byEcu.emplace(a.id, std::make_pair(a, std::vector<unsigned>{})).first->second;
            entry.second.insert(entry.second.end(), pids->begin(), pids->end());
            // The highest announcement wins. If one controller gives 0x20 and another 0, the next
            // request is 01 20.
            further = std::max(further, next);
        }
        // The range must grow with each round, which guarantees an end even if a controller keeps
        // announcing the same one. After the request for 0x20, answers that leave `further` at 0
        // or 0x20 stop the loop.
        if (further <= ask) break;
        ask = further;
    }
    for (const auto& [id, entry] : byEcu) {
        std::string text = ecuName(entry.first, o.extended) + ": supported PIDs";
        for (unsigned pid : entry.second)
            text += " " + hex(pid, 2);
        JsonLine r = answerRecord(o, entry.first);
        printRecord(o.link.json, r.add("pids", entry.second), text);
    }
    return 0;
}

// ---- J1939 --------------------------------------------------------------------------------

// Whole messages of any length, from single packets or the transport, as they come.
class Collector : public J1939TpListener {
  public:
    using Handler =
        std::function<void(uint32_t pgn, uint8_t sa, uint8_t da, const uint8_t*, std::size_t)>;
    // The SDK object is held by reference and must outlive the collector. handler_ is set after
    // tp_, so the handler cannot be called until construction is complete.
    Collector(MivoSDK& sdk, uint8_t port, Handler handler)
        : sink_(sdk, port),
          tp_(params(), sink_, *this),
          handler_(std::move(handler)),
          sdk_(sdk),
          port_(port) {}

    // Called by the transport for a message it has put together. Passing it to the same handler
    // that take() uses for single packets means the commands need not care how a message
    // travelled.
    void received(uint32_t pgn, uint8_t sa, uint8_t da, const uint8_t* d, std::size_t n) override {
        handler_(pgn, sa, da, d, n);
    }
    // A broken transfer is noted and not thrown, so one bad sender does not end the listening for
    // the others. A reason of 0 is left out of the text.
    void failed(bool sending, uint32_t pgn, uint8_t sa, uint8_t, TpFailure f,
                uint8_t reason) override {
        note(std::string(sending ? "sending" : "a multi-packet message") + " pgn 0x" + hex(pgn, 5) +
             " from 0x" + hex(sa, 2) + ": " + describe(f) +
             (reason ? " (reason " + std::to_string(reason) + ")" : ""));
    }
    bool send(const J1939Packet& p) { return sink_.send(p); }
    // One received message into the transport or the handler; false when none waits.
    bool take() {
        J1939_message_t m;
        int64_t arrival = 0;
        if (!sdk_.KV_VC_J1939_Read(m, arrival)) return false;
        // A message for another port is dropped but still counts as taken. Returning false would
        // make collect() wait although more messages may be queued.
        if (m.port != port_) return true;
        const J1939Packet p = packetOf(m);
        // The transport gets the first look. It returns false for packets that are none of its
        // own, and those go to the handler as complete messages; without this test the handler
        // would also see the fragments of multi-packet transfers.
        if (!tp_.onPacket(p, steadyMicros())) handler_(p.pgn, p.sa, p.da, p.data.data(), p.dlc);
        return true;
    }
    void poll() { tp_.poll(steadyMicros()); }
    // Latest moment by which poll() has to run again, for use as a wait limit. The deadline comes
    // from steadyMicros and is turned directly into a Stream::Clock time, so both must count from
    // the same origin. kNever is mapped separately and never goes through the conversion.
    Stream::Clock::time_point next() const {
        const Micros d = tp_.nextDeadline();
        if (d == kNever) return Stream::Clock::time_point::max();
        return Stream::Clock::time_point(std::chrono::microseconds(d));
    }

  private:
    // Static because it is called in the initializer list, before the members exist.
    static J1939TpParams params() {
        J1939TpParams p;
        p.address = kToolAddress;
        return p;
    }
    // Declared before tp_, which is constructed with a reference to it. Members are built in order
    // of declaration, so swapping the two would hand the transport an object not yet constructed.
    SdkJ1939Sink sink_;
    J1939Transport tp_;
    Handler handler_;
    MivoSDK& sdk_;
    uint8_t port_;
};

// Reads until the stream ends.
void collect(Stream& stream, Collector& c) {
    while (stream.running()) {
        if (!c.take()) stream.await(c.next());
        c.poll();
    }
}

struct J1939Options {
    ConnectionOptions link;
    StreamLimits limits;
    int channel = 0;
};

void addJ1939Options(CLI::App* cmd, J1939Options& o, const char* things) {
    addConnectionOptions(cmd, o.link);
    addStreamLimits(cmd, o.limits, things);
    addChannelOption(cmd, o.channel, "CAN port (default 0)");
}

// Only status 1 counts as on. With MIL and amber at 1 the result is "MIL on, amber on"; the
// separator is added once the text is no longer empty.
std::string lampsText(const Lamps& l) {
    std::string t;
    const std::pair<const char*, const Lamp*> lamps[] = {{"MIL", &l.mil},
                                                         {"red stop", &l.redStop},
                                                         {"amber", &l.amberWarning},
                                                         {"protect", &l.protect}};
    for (const auto& [name, lamp] : lamps)
        if (lamp->status == 1) t += std::string(t.empty() ? "" : ", ") + name + " on";
    return t.empty() ? "lamps off" : t;
}

// Unlike lampsText, this gives a word for each lamp's status, so states other than on remain
// distinguishable in the JSON.
JsonLine lampsJson(const Lamps& l) {
    JsonLine j;
    return j.add("mil", lampWord(l.mil.status))
        .add("red_stop", lampWord(l.redStop.status))
        .add("amber_warning", lampWord(l.amberWarning.status))
        .add("protect", lampWord(l.protect.status));
}

// One line per code of a DM1/DM2, or one saying there is none.
void printDm(bool json, uint8_t port, const char* dm, uint8_t sa, const DmMessage& m) {
    const std::string head = interfaceName(port) + "  sa 0x" + hex(sa, 2) + "  " + dm + "  ";
    // Builds a fresh record for each line, as the fields added per code must not pile up in a
    // shared one. The timestamp is the wall clock at printing.
    auto base = [&] {
        JsonLine r;
        r.addSeconds("timestamp", wallMicros())
            .add("interface", interfaceName(port))
            .add("port", port)
            .add("sa", sa)
            .add("message", dm)
            .add("lamps", lampsJson(m.lamps));
        return r;
    };
    if (m.dtcs.empty()) {
        // A null spn tells readers of the JSON that the node reported and has no codes, which
        // differs from a node that was not heard.
        JsonLine r = base();
        printRecord(json, r.addNull("spn"), head + "no codes  " + lampsText(m.lamps));
        return;
    }
    for (const Dtc& d : m.dtcs) {
        JsonLine r = base();
        r.add("spn", d.spn).add("fmi", d.fmi).add("fmi_text", fmiWords(d.fmi));
        // 0x7F is the J1939 value for "count not available", so it appears as null or "n/a" and
        // not as 127 occurrences.
        if (d.occurrences == 0x7F) {
            r.addNull("occurrences");
        } else {
            r.add("occurrences", d.occurrences);
        }
        r.add("old_spn_method", d.oldMethod);
        printRecord(
            json, r,
            head + "SPN " + std::to_string(d.spn) + " FMI " + std::to_string(d.fmi) + " (" +
                fmiWords(d.fmi) + ")  count " +
                (d.occurrences == 0x7F ? std::string("n/a") : std::to_string(d.occurrences)) +
                "  " + lampsText(m.lamps));
    }
}

void addJ1939Dtc(CLI::App* j1939, Action& action) {
    auto* cmd = j1939->add_subcommand("dtc", "show the active trouble codes (DM1) each node sends");
    cmd->footer(
        "One line per code and node, as the nodes send their DM1 (once a second; a DM1 with\n"
        "several codes comes as a multi-packet broadcast). Ctrl-C ends it.\n"
        "--json: {\"timestamp\",\"interface\",\"port\",\"sa\",\"message\",\"lamps\":{\"mil\",\n"
        "\"red_stop\",\"amber_warning\",\"protect\"},\"spn\",\"fmi\",\"fmi_text\",\"occurrences\","
        "\n"
        "\"old_spn_method\"}; spn null for a node without codes.\n"
        "Examples:\n  mivo j1939 dtc --simulate --seconds 3\n"
        "  mivo j1939 dtc --port /dev/ttyUSB0 --channel 1 --json --count 5");
    auto o = std::make_shared<J1939Options>();
    addJ1939Options(cmd, *o, "DM1 messages");
    auto method = std::make_shared<int>(1);
    // The range check is what makes the later cast to SpnMethod acceptable: nothing outside 1 to 3
    // gets that far.
    cmd->add_option("--spn-method", *method,
                    "how to read codes whose conversion method bit is 1: version 1, 2 or 3 "
                    "(default 1)")
        ->check(wholeNumber(1, 3));
    cmd->callback([&action, o, method] {
        action = [o, method] {
            Connection link(o->link);
            const auto port = static_cast<uint8_t>(o->channel);
            enterJ1939Mode(link.sdk(), port);
            Stream stream(link, o->limits, "DM1 messages from the nodes");
            // The handler captures locals by reference, which works because the collector is
            // declared last and so destroyed before the stream and the connection.
            Collector c(link.sdk(), port,
                        [&](uint32_t pgn, uint8_t sa, uint8_t, const uint8_t* d, std::size_t n) {
                            // The transport can deliver a message from poll() after the limit was
                            // reached in the same round, so the handler checks again to print no
                            // more than was asked for.
                            if (pgn != kPgnDm1 || !stream.running()) return;
                            if (auto dm = decodeDm(d, n, static_cast<SpnMethod>(*method))) {
                                printDm(o->link.json, port, "DM1", sa, *dm);
                                // Counts messages, not lines: a DM1 with three codes prints three
                                // lines and adds one to --count.
                                stream.shown();
                            }
                        });
            collect(stream, c);
            return 0;
        };
    });
}

void addJ1939Nodes(CLI::App* j1939, Action& action) {
    auto* cmd =
        j1939->add_subcommand("nodes", "ask every node for its address claim and list them");
    cmd->footer(
        "Sends a request for the address claim (PGN 0xEE00) to everybody and lists the claims\n"
        "that come within --seconds (default 1), one line per address with its NAME's fields.\n"
        "--json: {\"interface\",\"port\",\"sa\",\"name\",\"identity\",\"manufacturer\",\n"
        "\"ecu_instance\",\"function_instance\",\"function\",\"function_text\",\"vehicle_system\","
        "\n"
        "\"vehicle_system_instance\",\"industry_group\",\"industry_text\",\"arbitrary_address\"}.\n"
        "Example:\n  mivo j1939 nodes --simulate");
    auto o = std::make_shared<J1939Options>();
    addJ1939Options(cmd, *o, "address claims");
    cmd->callback([&action, o] {
        action = [o] {
            // The default applies only if neither limit was given; a user who sets --count alone
            // gets no time limit added here.
            if (o->limits.seconds == 0 && o->limits.count == 0) o->limits.seconds = 1;
            Connection link(o->link);
            const auto port = static_cast<uint8_t>(o->channel);
            enterJ1939Mode(link.sdk(), port);
            // Ordered by address, which makes the printed list ascending whatever order the claims
            // arrived in.
            std::map<uint8_t, uint64_t> claims;
            Stream stream(link, o->limits, "address claims");
            Collector c(link.sdk(), port,
                        [&](uint32_t pgn, uint8_t sa, uint8_t, const uint8_t* d, std::size_t n) {
                            // A NAME takes 8 bytes, so shorter data must not reach nameOfBytes.
                            // The first claim from an address is kept; repeats are neither stored
                            // nor counted.
                            if (pgn != kPgnAddressClaim || n < 8 || claims.count(sa)) return;
                            claims[sa] = nameOfBytes(d);
                            stream.shown();
                        });
            if (!c.send(requestPacket(kPgnAddressClaim, kToolAddress, kGlobal)))
                throw Failure("the request could not be written");
            collect(stream, c);
            // Printing waits until collection has ended, so the list comes out sorted, and claims
            // gathered before an early end are still shown.
            for (const auto& [sa, name] : claims) {
                const J1939Name n = decodeName(name);
                const char* function = functionWords(n.function);
                JsonLine r;
                r.add("interface", interfaceName(port))
                    .add("port", port)
                    .add("sa", sa)
                    .add("name", hex(static_cast<unsigned>(name >> 32), 8) +
                                     hex(static_cast<unsigned>(name), 8))
                    .add("identity", n.identity)
                    .add("manufacturer", n.manufacturer)
                    .add("ecu_instance", n.ecuInstance)
                    .add("function_instance", n.functionInstance)
                    .add("function", n.function);
                // functionWords may return null, and a null pointer must not be put into a string.
                // The JSON then has null and the text shows the number alone.
                if (function) {
                    r.add("function_text", function);
                } else {
                    r.addNull("function_text");
                }
                r.add("vehicle_system", n.vehicleSystem)
                    .add("vehicle_system_instance", n.vehicleSystemInstance)
                    .add("industry_group", n.industryGroup)
                    .add("industry_text", industryWords(n.industryGroup))
                    .add("arbitrary_address", n.arbitraryAddress);
                printRecord(o->link.json, r,
                            interfaceName(port) + "  0x" + hex(sa, 2) + "  NAME " +
                                hex(static_cast<unsigned>(name >> 32), 8) +
                                hex(static_cast<unsigned>(name), 8) + "  function " +
                                std::to_string(n.function) +
                                (function ? std::string(" (") + function + ")" : "") +
                                "  identity " + std::to_string(n.identity) + "  manufacturer " +
                                std::to_string(n.manufacturer) + "  " +
                                industryWords(n.industryGroup));
            }
            if (claims.empty()) throw Failure("no node claimed an address");
            return 0;
        };
    });
}

void addJ1939Request(CLI::App* j1939, Action& action) {
    auto* cmd =
        j1939->add_subcommand("request", "ask for a PGN (request PGN 0xEA00) and show the answers");
    cmd->footer(
        "Sends a request for PGN (hex) to everybody or, with --to, to one node, and shows what\n"
        "comes back within --seconds (default 1.5): single packets and multi-packet messages\n"
        "alike, DM1 and DM2 decoded, and refusals (NACK).\n"
        "--json: {\"timestamp\",\"interface\",\"port\",\"pgn\",\"sa\",\"da\",\"dlc\",\"data\"} or\n"
        "{...,\"result\":\"nack\"}.\n"
        "Examples:\n  mivo j1939 request --simulate FECB --to 0x00\n"
        "  mivo j1939 request --simulate EE00");
    struct Options : J1939Options {
        std::string pgn, to;
    };
    auto o = std::make_shared<Options>();
    addJ1939Options(cmd, *o, "answers");
    cmd->add_option("pgn", o->pgn, "the PGN asked for, hex")->required();
    cmd->add_option("--to", o->to, "the node asked, hex address (default: everybody)");
    cmd->callback([&action, o] {
        action = [o] {
            // Both numbers are parsed before the connection is opened. The limit 0x3FFFF is the 18
            // bits a PGN can have.
            const uint32_t pgn = hexOption(o->pgn, "PGN", 0x3FFFF);
            const uint8_t to =
                o->to.empty() ? kGlobal : static_cast<uint8_t>(hexOption(o->to, "address", 0xFF));
            if (o->limits.seconds == 0 && o->limits.count == 0) o->limits.seconds = 1.5;
            Connection link(o->link);
            const auto port = static_cast<uint8_t>(o->channel);
            enterJ1939Mode(link.sdk(), port);
            // In a PDU1 PGN the low byte is a destination address and not part of the number, so
            // it is cleared: EE12 becomes EE00. FECB is PDU2 and stays whole. The result serves
            // for the request, for matching the answers and for the output.
            const uint32_t asked = isPdu1(pgn) ? pgn & 0x3FF00 : pgn;
            Stream stream(link, o->limits, "answers to the request");
            Collector c(
                link.sdk(), port,
                [&](uint32_t got, uint8_t sa, uint8_t da, const uint8_t* d, std::size_t n) {
                    // When one node was asked, messages from others are ignored, even with the
                    // right PGN, since nodes may broadcast it on their own.
                    if (!stream.running() || (to != kGlobal && sa != to)) return;
                    // Byte 0 of an acknowledgement is 1 for a refusal, and bytes 5 to 7 hold the
                    // PGN concerned, lowest byte first, with 2 bits used in the last. For FECB
                    // they are CB FE 00, giving 0xCB | 0xFE00 | 0 = 0xFECB. The length test comes
                    // first so that these bytes exist.
                    const bool nack =
                        got == kPgnAcknowledgement && n >= 8 && d[0] == 1 &&
                        (d[5] | d[6] << 8 | (d[7] & 3) << 16) == static_cast<int>(asked);
                    if (got != asked && !nack) return;
                    JsonLine r;
                    r.addSeconds("timestamp", wallMicros())
                        .add("interface", interfaceName(port))
                        .add("port", port)
                        .add("pgn", asked)
                        .add("sa", sa)
                        .add("da", da);
                    std::string text =
                        interfaceName(port) + "  pgn 0x" + hex(asked, 5) + "  from 0x" + hex(sa, 2);
                    if (nack) {
                        r.add("result", "nack");
                        text += "  refused (NACK)";
                    } else {
                        r.add("dlc", n).addHex("data", d, n);
                        text += "  [" + std::to_string(n) + "]";
                        for (std::size_t i = 0; i < n; ++i)
                            text += " " + hex(d[i], 2);
                    }
                    printRecord(o->link.json, r, text);
                    // The decoded lines come in addition to the raw one above, and the whole
                    // answer still counts once towards --count. Data that cannot be decoded leaves
                    // just the raw line.
                    if (!nack && (got == kPgnDm1 || got == kPgnDm2)) {
                        if (auto dm = decodeDm(d, n))
                            printDm(o->link.json, port, got == kPgnDm1 ? "DM1" : "DM2", sa, *dm);
                    }
                    stream.shown();
                });
            if (!c.send(requestPacket(asked, kToolAddress, to)))
                throw Failure("the request could not be written");
            collect(stream, c);
            // A refusal counts as an answer, because shown() was called for it. If the user
            // stopped the run, having no answer yet is not reported as a failure.
            if (stream.count() == 0 && !stream.interrupted())
                throw Failure("no answer to the request for pgn 0x" + hex(asked, 5));
            return 0;
        };
    });
}

}  // namespace

// Adds the four obd2 subcommands, which differ in help text and run function. "clear" alone passes
// true for `confirm` and so demands --yes.
void addObd2Diagnostics(CLI::App* obd2, Action& action) {
    const std::string common =
        "Sends the request to every controller (0x7DF; 18DB33F1 with --ext) or to one (--ecu)\n"
        "on a port in raw CAN mode, and shows each controller's answer; long answers come by\n"
        "ISO-TP. Refusals are shown in words; \"response pending\" makes the tool wait longer.\n";
    obd2Command(
        obd2, action, "vin", "read the vehicle identification number (09 02)",
        common +
            "--json: {\"interface\",\"port\",\"id\",\"extended\",\"ecu\",\"name\",\"vin\",\n"
            "\"valid\",\"check_digit\"}.\nExamples:\n  mivo obd2 vin --simulate\n"
            "  mivo obd2 vin --simulate --ext --json",
        runVin);
    obd2Command(
        obd2, action, "dtc", "read the trouble codes (03 stored, 07 pending, 0A permanent)",
        common +
            "--json: one object per code: {\"interface\",\"port\",\"id\",\"extended\",\"ecu\",\n"
            "\"kind\",\"code\":\"P0301\"}.\nExamples:\n  mivo obd2 dtc --simulate\n"
            "  mivo obd2 dtc --simulate --pending",
        runDtc);
    obd2Command(obd2, action, "clear", "clear the trouble codes (04); asks for --yes",
                common +
                    "--json: {\"result\":\"cleared\",\"interface\",\"port\",\"id\",\"ecu\"}.\n"
                    "Example:\n  mivo obd2 clear --simulate --yes",
                runClear, true);
    obd2Command(obd2, action, "pids", "list the PIDs each controller supports (01 00, 20, 40 ...)",
                common +
                    "--json: {\"interface\",\"port\",\"id\",\"extended\",\"ecu\",\"pids\":[...]}.\n"
                    "Example:\n  mivo obd2 pids --simulate",
                runPids);
}

// `action` is captured by reference in the parser callbacks set up here, so it must still exist
// when the command line is parsed.
void addJ1939Diagnostics(CLI::App* j1939, Action& action) {
    addJ1939Dtc(j1939, action);
    addJ1939Nodes(j1939, action);
    addJ1939Request(j1939, action);
}

}  // namespace mivo::cli
