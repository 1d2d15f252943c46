/*
 * Plays the vehicle's diagnostic controllers: OBD-II services over ISO-TP, and J1939 nodes that
 * broadcast DM1 and answer requests. Host frames come in through ecusHear(), which looks up the
 * box's Ecus in a registry; hear() hands them to the ISO-TP channels or J1939 nodes, and replies
 * leave through RawOut or J1939Out to the ports that carry them. A 5 ms tick drives protocol
 * timing, delayed answers and the periodic DM1s. One mutex in Ecus covers frames and ticks alike;
 * the bus mutex may be taken while it is held, not the other way round.
 */
#include "Ecus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "CanBus.h"
#include "MivoDiag/IsoTp.h"
#include "MivoDiag/J1939Tp.h"
#include "MivoDiag/Obd2.h"
#include "MivoDiag/Records.h"
#include "core/messages/j1939/J1939Frames.h"

namespace mivo::sim {

using namespace diag;
using KorvelMivoSDK::can_message_t;
using KorvelMivoSDK::J1939_message_t;

namespace {

// Callers hold this while they use the reference from defaults(), which takes no lock itself.
std::mutex defaultsMutex;
EcuOptions& defaults() {
    static EcuOptions options;
    return options;
}

// Steady time, so that a change of the system clock can't stretch or cut timeouts and delays.
Micros clockMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr Micros kPendingDelay = 300 * kMs;
constexpr Micros kDm1Period = 1000 * kMs;

class Ecus;

// The ports a bus reaches: wired, one bus behind both; else each port its own.
std::vector<uint8_t> portsOf(const SimBox& box, int busIndex) {
    if (box.options().wired) return {0, 1};
    return {static_cast<uint8_t>(busIndex)};
}

struct RawOut : CanSink {
    SimBox* box = nullptr;
    CanBus* bus = nullptr;
    int busIndex = 0;
    bool send(const CanFrame& f) override {
        for (uint8_t port : portsOf(*box, busIndex)) {
            if (!bus->carries(*box, port, KorvelMivoSDK::ACT_MOD_RAW_CAN)) continue;
            forwardRawFrame(*box, *bus, canMessageOf(f, port));
        }
        // True even if no port took the frame, so a host that isn't listening doesn't look like a
        // send failure to the ISO-TP channel.
        return true;
    }
};

struct J1939Out : J1939Sink {
    SimBox* box = nullptr;
    CanBus* bus = nullptr;
    int busIndex = 0;
    bool send(const J1939Packet& p) override {
        const uint32_t id = idOfPacket(p);
        for (uint8_t port : portsOf(*box, busIndex)) {
            if (!bus->carries(*box, port, KorvelMivoSDK::ACT_MOD_J1939)) continue;
            {
                // Taken only after carries(), which locks the same mutex, and released before the
                // send, so that writing to the terminal doesn't hold up the bus.
                std::lock_guard<std::mutex> lock(bus->mutex);
                if (!j1939Listed(bus->ports[port], p.pgn)) continue;
            }
            J1939_message_t m;
            m.port = port;
            m.p = p.priority;
            // Drops priority and source address: 0x18FECA00 gives 0xFECA. For a message to one
            // address the low byte is the destination, so this can differ from the p.pgn checked
            // against the filter list.
            m.pgn = (id >> 8) & 0x3FFFF;
            m.sa = p.sa;
            m.id = id;
            m.dlc = p.dlc;
            m.data = p.data;
            box->send(j1939::encodeMessageAnswer(m, kShortFrame));
        }
        return true;
    }
};

// ---- OBD-II controllers ------------------------------------------------------------------

struct ControllerProfile {
    const char* name;  // 20 bytes as sent: acronym padded with NULs, "-", the name
    uint8_t address29;
    bool engine;
};
// The index is also the offset from 0x7E0 and 0x7E8 in 11-bit addressing, so the order matters.
// The names contain NULs, so they are copied by length, not as C strings.
const ControllerProfile kControllers[] = {{"ECM\0\0-EngineControl\0", 0x10, true},
                                          {"TCM\0\0-Transmission\0\0", 0x18, false}};

// One controller in one addressing form on one bus. The engine's 11-bit and 29-bit forms have
// separate ISO-TP channels and answer counts but share the trouble codes in Ecus.
struct Controller : IsoTpListener {
    Controller(Ecus& owner, int index, bool extended, int busIndex, RawOut& out);
    void received(const uint8_t* data, std::size_t n) override;
    void failed(bool, IsoTpError) override {}

    Ecus& owner;
    int index;
    bool extended;
    int busIndex;
    IsoTpChannel channel;
    int answered = 0;
};

IsoTpParams paramsFor(int index, bool extended) {
    IsoTpParams p;
    p.extended = extended;
    if (extended) {
        // The target address comes before the sender's: the engine (0x10) listens on 0x18DA10F1
        // and answers on 0x18DAF110, 0xF1 being the tester.
        p.rxId = 0x18DA00F1 | kControllers[index].address29 << 8;
        p.txId = 0x18DAF100 | kControllers[index].address29;
    } else {
        p.rxId = 0x7E0 + static_cast<uint32_t>(index);
        p.txId = 0x7E8 + static_cast<uint32_t>(index);
    }
    p.stMin = 0;
    return p;
}

// ---- J1939 nodes ---------------------------------------------------------------------------

struct NodeProfile {
    uint8_t sa;
    uint64_t name;
    DmMessage dm1, dm2;
};

// One node's transport sessions on one bus. It refers to its NodeProfile instead of copying it, so
// the vector of profiles must not change once these objects exist.
struct NodeOnBus : J1939TpListener {
    NodeOnBus(const NodeProfile& node, J1939Out& out)
        : node(node), tp(paramsFor(node.sa), out, *this) {}
    static J1939TpParams paramsFor(uint8_t sa) {
        J1939TpParams p;
        p.address = sa;
        return p;
    }
    // Multi-packet messages from the host are ignored; requests fit in one packet and are handled
    // in hearJ1939().
    void received(uint32_t, uint8_t, uint8_t, const uint8_t*, std::size_t) override {}
    void failed(bool, uint32_t, uint8_t, uint8_t, TpFailure, uint8_t) override {}

    const NodeProfile& node;
    J1939Transport tp;
};

class Ecus {
  public:
    Ecus(SimBox& box, std::shared_ptr<CanBus> bus, const EcuOptions& options)
        : box_(box), bus_(std::move(bus)), options_(options) {
        stored_ = pending_ = permanent_ = options.dtcs;
        // Must come before the loop, which hands out references to the elements of nodes_.
        makeNodes();
        const int buses = box.options().wired ? 1 : 2;
        for (int b = 0; b < buses; ++b) {
            auto& raw = rawOut_[static_cast<std::size_t>(b)];
            raw.box = &box;
            raw.bus = bus_.get();
            raw.busIndex = b;
            auto& j = j1939Out_[static_cast<std::size_t>(b)];
            j.box = &box;
            j.bus = bus_.get();
            j.busIndex = b;
            for (int c = 0; c < 2; ++c)
                for (bool ext : {false, true})
                    controllers_.push_back(std::make_unique<Controller>(*this, c, ext, b, raw));
            for (const NodeProfile& n : nodes_)
                nodesOnBus_[static_cast<std::size_t>(b)].push_back(
                    std::make_unique<NodeOnBus>(n, j));
        }
        buses_ = buses;
    }

    void hear(const can_message_t& m) {
        if (m.port > 1 || m.dlc > 8 || m.rtr) return;
        if (!bus_->transmits(box_, m.port)) return;
        const int b = box_.options().wired ? 0 : m.port;
        std::lock_guard<std::mutex> lock(mutex_);
        const Micros now = clockMicros();
        const CanFrame f = frameOf(m);
        // These two identifiers address all controllers at once and belong to no single channel,
        // so such requests are unpacked here instead of by ISO-TP.
        const bool functional = f.extended ? f.id == 0x18DB33F1 : f.id == 0x7DF;
        for (auto& c : controllers_) {
            if (c->busIndex != b || c->extended != f.extended) continue;
            if (functional) {
                // Only a single frame counts: high nibble 0, low nibble the length, and the
                // payload must fit behind that byte. 02 09 02 passes with a dlc of 3 and is
                // dropped with 2.
                const uint8_t len = f.data[0];
                if ((len >> 4) == 0 && len >= 1 && len <= 7 && len < f.dlc)
                    answer(*c, f.data.data() + 1, len, true, now);
            } else {
                c->channel.onFrame(f, now);
            }
        }
        if (f.extended) hearJ1939(b, packetOfId(f.id, f.data.data(), f.dlc), now);
    }

    void tick() {
        std::lock_guard<std::mutex> lock(mutex_);
        const Micros now = clockMicros();
        for (auto& c : controllers_)
            c->channel.poll(now);
        for (auto it = later_.begin(); it != later_.end();) {
            // An answer waits both for its time and for a free channel, so it can't cut into a
            // multi-frame answer still going out.
            if (now >= it->due && !it->controller->channel.sending()) {
                it->controller->channel.send(it->data.data(), it->data.size(), now);
                it = later_.erase(it);
            } else {
                ++it;
            }
        }
        for (int b = 0; b < buses_; ++b) {
            for (auto& n : nodesOnBus_[static_cast<std::size_t>(b)]) {
                n->tp.poll(now);
                if (now >= nextDm1_) sendDm(b, *n, kPgnDm1, kGlobal, now);
            }
        }
        // Moved on only after the loops, so that every node on each bus sends in the same tick.
        // Counting from now, not from the old due time, means a long pause is followed by one DM1
        // instead of a burst.
        if (now >= nextDm1_) nextDm1_ = now + kDm1Period;
    }

    // A request a controller got (physically or functionally).
    void answer(Controller& c, const uint8_t* req, std::size_t n, bool functional, Micros now) {
        // Needs mutex_ held and at least one request byte. An empty response means silence and
        // isn't counted, so it doesn't shift which answer is delayed.
        std::vector<uint8_t> resp = respond(c.index, req, n, functional);
        if (resp.empty()) return;
        ++c.answered;
        // With pendingEvery at 3, this object's answers 3, 6, 9 and so on are delayed. The request
        // has already taken effect by then: a delayed service 04 clears the codes at once, though
        // its 44 follows 300 ms later.
        if (options_.pendingEvery > 0 && c.answered % options_.pendingEvery == 0) {
            const uint8_t wait[] = {0x7F, req[0], 0x78};
            c.channel.send(wait, sizeof wait, now);
            later_.push_back({now + kPendingDelay, &c, std::move(resp)});
            return;
        }
        // A refused answer is queued as due at once and goes out on a tick that finds the channel
        // free.
        if (!c.channel.send(resp.data(), resp.size(), now))
            later_.push_back({now, &c, std::move(resp)});
    }

  private:
    struct Later {
        Micros due;
        Controller* controller;
        std::vector<uint8_t> data;
    };

    static std::vector<uint8_t> codesAnswer(uint8_t service, const std::vector<uint16_t>& codes) {
        // A positive answer is the service plus 0x40, the number of codes, then each code high
        // byte first: service 03 with P0301 and P0420 gives 43 02 03 01 04 20.
        std::vector<uint8_t> out = {static_cast<uint8_t>(service | 0x40),
                                    static_cast<uint8_t>(codes.size())};
        for (uint16_t c : codes) {
            out.push_back(static_cast<uint8_t>(c >> 8));
            out.push_back(static_cast<uint8_t>(c));
        }
        return out;
    }

    std::vector<uint8_t> respond(int index, const uint8_t* req, std::size_t n, bool functional) {
        const bool engine = kControllers[index].engine;
        const uint8_t sid = req[0];
        // Only physical requests are refused aloud; when all controllers are asked at once, one
        // that can't help stays silent.
        auto refuse = [&](uint8_t nrc) {
            return functional ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x7F, sid, nrc};
        };
        switch (sid) {
            case 0x01:
                return {};  // the OBD-II family's engine controller answers service 1
            case 0x09: {
                if (n < 2) return refuse(0x13);
                const uint8_t pid = req[1];
                // A bit mask of the supported items, the top bit of the first byte standing for
                // 01: 0x40 there is 02, and 0x40 in the second byte is 0A. Keep it in step with
                // the cases below.
                if (pid == 0x00)
                    return {0x49, 0x00, static_cast<uint8_t>(engine ? 0x40 : 0x00),
                            0x40, 0x00, 0x00};
                if (pid == 0x02 && engine) {
                    std::vector<uint8_t> out = {0x49, 0x02, 0x01};
                    out.insert(out.end(), options_.vin.begin(), options_.vin.end());
                    return out;
                }
                if (pid == 0x0A) {
                    std::vector<uint8_t> out = {0x49, 0x0A, 0x01};
                    const char* name = kControllers[index].name;
                    out.insert(out.end(), name, name + 20);
                    while (out.size() < 23)
                        out.push_back(0);
                    out.resize(23);
                    return out;
                }
                return refuse(0x31);
            }
            case 0x03:
                return codesAnswer(sid, engine ? stored_ : std::vector<uint16_t>{});
            case 0x07:
                return codesAnswer(sid, engine ? pending_ : std::vector<uint16_t>{});
            case 0x0A:
                return codesAnswer(sid, engine ? permanent_ : std::vector<uint16_t>{});
            case 0x04:
                // The lists are shared, so clearing through one bus or addressing form shows on
                // the others. The transmission confirms too but changes nothing.
                if (engine) stored_.clear(), pending_.clear();
                return {0x44};
            default:
                return refuse(0x11);
        }
    }

    void makeNodes() {
        auto name = [](uint32_t identity, uint8_t function) {
            J1939Name n;
            n.identity = identity;
            n.manufacturer = 0x1A5;
            n.function = function;
            n.industryGroup = 1;
            n.arbitraryAddress = true;
            return encodeName(n);
        };
        NodeProfile engine{0x00, name(0x0E1001, 0), {}, {}};
        engine.dm1.dtcs = options_.j1939Dtcs;
        if (!engine.dm1.dtcs.empty()) {
            engine.dm1.lamps.mil.status = 1;
            engine.dm1.lamps.amberWarning.status = 1;
        }
        engine.dm2.dtcs = options_.j1939Dtcs;
        // The extra code makes the engine's DM2 differ from its DM1 and keeps it from being empty
        // when no J1939 codes are configured.
        engine.dm2.dtcs.push_back({91, 3, 5, false});
        for (Dtc& d : engine.dm2.dtcs)
            d.occurrences = std::max<uint8_t>(d.occurrences, 1);
        NodeProfile transmission{0x03, name(0x0E1002, 3), {}, {}};
        NodeProfile brakes{0x0B, name(0x0E1003, 9), {}, {}};
        brakes.dm1.dtcs = {{789, 7, 1, false}};
        brakes.dm1.lamps.amberWarning.status = 1;
        for (NodeProfile* s : {&engine, &transmission, &brakes}) {
            for (Lamp* l : {&s->dm1.lamps.mil, &s->dm1.lamps.redStop, &s->dm1.lamps.amberWarning,
                            &s->dm1.lamps.protect, &s->dm2.lamps.mil, &s->dm2.lamps.redStop,
                            &s->dm2.lamps.amberWarning, &s->dm2.lamps.protect}) {
                // Status 3 means not available in J1939; these nodes report such a lamp as off,
                // while lamps set to 1 above stay on. This must run before the profiles are copied
                // into nodes_.
                if (l->status == 3) l->status = 0;
                l->flash = 3;
            }
        }
        nodes_ = {engine, transmission, brakes};
    }

    void hearJ1939(int b, const J1939Packet& p, Micros now) {
        const std::optional<uint32_t> asked = requestedPgn(p);
        for (auto& n : nodesOnBus_[static_cast<std::size_t>(b)]) {
            // The transport sees each packet first; only those it doesn't claim for its own
            // sessions are treated as requests.
            if (n->tp.onPacket(p, now)) continue;
            if (!asked || (p.da != kGlobal && p.da != n->node.sa)) continue;
            switch (*asked) {
                case kPgnAddressClaim:
                    j1939Out_[static_cast<std::size_t>(b)].send(
                        addressClaimPacket(n->node.sa, n->node.name));
                    break;
                case kPgnVehicleId:
                    if (n->node.sa != 0x00) {  // only the engine knows the vehicle
                        // J1939 allows a NACK only for a request sent to one address, so a global
                        // request goes unanswered here.
                        if (p.da != kGlobal)
                            j1939Out_[static_cast<std::size_t>(b)].send(
                                nackPacket(*asked, n->node.sa, p.sa));
                        break;
                    }
                    [[fallthrough]];
                case kPgnDm1:
                case kPgnDm2:
                    sendDm(b, *n, *asked, p.da == kGlobal ? kGlobal : p.sa, now);
                    break;
                default:
                    if (p.da != kGlobal)
                        j1939Out_[static_cast<std::size_t>(b)].send(
                            nackPacket(*asked, n->node.sa, p.sa));
            }
        }
    }

    // DM1, DM2 or the vehicle identification from node `n`: one packet when it fits, else by
    // BAM (to everybody) or RTS/CTS (to `to`).
    void sendDm(int b, NodeOnBus& n, uint32_t pgn, uint8_t to, Micros now) {
        std::vector<uint8_t> data;
        if (pgn == kPgnVehicleId) {
            data.assign(options_.vin.begin(), options_.vin.end());
            data.push_back('*');
        } else {
            data = encodeDm(pgn == kPgnDm1 ? n.node.dm1 : n.node.dm2);
        }
        // DM data is two lamp bytes plus four per code: the brakes' single code fits, while the
        // engine's two default codes take 10 bytes and need a transport session. `to` matters only
        // for the latter.
        if (data.size() <= 8) {
            J1939Packet p;
            p.priority = 6;
            p.pgn = pgn;
            p.sa = n.node.sa;
            p.dlc = static_cast<uint8_t>(data.size());
            std::copy(data.begin(), data.end(), p.data.begin());
            j1939Out_[static_cast<std::size_t>(b)].send(p);
            return;
        }
        J1939Message m;
        m.pgn = pgn;
        m.sa = n.node.sa;
        m.da = to;
        m.data = std::move(data);
        n.tp.send(m, now);  // refused while the same kind of session is under way
    }

    SimBox& box_;
    std::shared_ptr<CanBus> bus_;
    EcuOptions options_;
    // Guards the code lists, channels, nodes, queue and nextDm1_. hear() and tick() take it, and
    // the methods they call rely on it being held.
    std::mutex mutex_;
    std::vector<uint16_t> stored_, pending_, permanent_;
    // The sinks and nodes_ are declared before the objects that use them, so they are destroyed
    // after them.
    std::array<RawOut, 2> rawOut_;
    std::array<J1939Out, 2> j1939Out_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    std::vector<NodeProfile> nodes_;
    std::array<std::vector<std::unique_ptr<NodeOnBus>>, 2> nodesOnBus_;
    std::deque<Later> later_;
    Micros nextDm1_ = clockMicros() + kDm1Period;  // the first a period after power-up
    int buses_ = 2;
};

Controller::Controller(Ecus& o, int i, bool ext, int b, RawOut& out)
    : owner(o), index(i), extended(ext), busIndex(b), channel(paramsFor(i, ext), out, *this) {}

// Called back by the channel while hear() or tick() holds mutex_, so answer() must not lock it
// again. Defined down here because it needs the complete Ecus.
void Controller::received(const uint8_t* data, std::size_t n) {
    owner.answer(*this, data, n, false, clockMicros());
}

std::mutex registryMutex;
// Weak pointers, because the tick handed to the box owns the Ecus; an entry expires once that tick
// is gone. Hold registryMutex while using the map.
std::map<const SimBox*, std::weak_ptr<Ecus>>& registry() {
    static std::map<const SimBox*, std::weak_ptr<Ecus>> r;
    return r;
}

// Empty items are skipped: P0301,,P0420 gives two.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The whole text must be a number: 12x is refused at the x. One too large for a long comes back as
// LONG_MAX and fails the upper limit. `out` is written even on failure, so use it only after true.
bool wholeNumber(const std::string& t, long max, long& out) {
    char* end = nullptr;
    out = std::strtol(t.c_str(), &end, 10);
    return !t.empty() && *end == '\0' && out >= 0 && out <= max;
}

}  // namespace

void setEcuDefaults(const EcuOptions& options) {
    std::lock_guard<std::mutex> lock(defaultsMutex);
    defaults() = options;
}

const char* ecuUsage() {
    return "Controllers behind the CAN ports (on by default, off with --wired unless --ecus):\n"
           "[--ecus | --no-ecus] [--vin VIN] [--dtc P0301,P0420] [--j1939-dtc SPN:FMI[:OC],...]\n"
           "[--pending-every N]: the VIN and trouble codes the engine controller reports\n"
           "(--dtc '' for none), its J1939 DM1 codes, and every Nth answer after a\n"
           "\"response pending\" (0: never; default 3).\n";
}

bool parseEcuOption(int argc, char** argv, int& i, EcuOptions& o, std::string& error) {
    const std::string arg = argv[i];
    if (arg == "--ecus" || arg == "--no-ecus") {
        o.presence = arg == "--ecus" ? EcuOptions::Presence::On : EcuOptions::Presence::Off;
        return true;
    }
    if (arg != "--vin" && arg != "--dtc" && arg != "--j1939-dtc" && arg != "--pending-every")
        return false;
    if (i + 1 >= argc) {
        error = arg + " needs a value";
        return true;
    }
    const std::string value = argv[++i];
    if (arg == "--vin") {
        if (value.empty() || value.size() > 17) {
            error = "--vin: 1 to 17 characters, not " + value;
        } else {
            o.vin = value;
        }
    } else if (arg == "--dtc") {
        // The given codes replace the defaults instead of adding to them. When an item is bad, the
        // ones before it have already been stored.
        o.dtcs.clear();
        for (const std::string& t : split(value)) {
            const auto code = parseDtc(t);
            if (!code) {
                error = "--dtc: not a trouble code like P0301: " + t;
                return true;
            }
            o.dtcs.push_back(*code);
        }
    } else if (arg == "--j1939-dtc") {
        o.j1939Dtcs.clear();
        for (const std::string& t : split(value)) {
            std::vector<std::string> parts;
            std::stringstream in(t);
            for (std::string p; std::getline(in, p, ':');)
                parts.push_back(p);
            // The count is optional: 110:0 gives one occurrence, 110:0:3 three. The limits follow
            // field widths of 19, 5 and 7 bits; a count of 127 is left out because it means not
            // available.
            long spn = 0, fmi = 0, oc = 1;
            if (parts.size() < 2 || parts.size() > 3 || !wholeNumber(parts[0], 0x7FFFF, spn) ||
                !wholeNumber(parts[1], 31, fmi) ||
                (parts.size() == 3 && !wholeNumber(parts[2], 126, oc))) {
                error =
                    "--j1939-dtc: SPN:FMI[:OC] (SPN up to 524287, FMI up to 31, OC up to 126): " +
                    t;
                return true;
            }
            o.j1939Dtcs.push_back({static_cast<uint32_t>(spn), static_cast<uint8_t>(fmi),
                                   static_cast<uint8_t>(oc), false});
        }
    } else {
        long n = 0;
        if (!wholeNumber(value, 1000, n)) {
            error = "--pending-every: a whole number from 0 to 1000, not " + value;
        } else {
            o.pendingEvery = static_cast<int>(n);
        }
    }
    return true;
}

void installEcus(SimBox& box) {
    EcuOptions options;
    {
        std::lock_guard<std::mutex> lock(defaultsMutex);
        options = defaults();
    }
    const bool on = options.presence == EcuOptions::Presence::On ||
                    (options.presence == EcuOptions::Presence::Auto && !box.options().wired);
    if (!on) return;
    auto ecus = std::make_shared<Ecus>(box, canBusOf(box), options);
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        for (auto it = registry().begin(); it != registry().end();)
            it = it->second.expired() ? registry().erase(it) : std::next(it);
        registry()[&box] = ecus;
    }
    // The captured shared pointer keeps the controllers alive. The period is also the grain of all
    // timing here, so a delayed answer can leave a tick or so after its 300 ms.
    box.every(std::chrono::milliseconds(5), [ecus](SimBox&) { ecus->tick(); });
}

void ecusHear(SimBox& box, const can_message_t& m) {
    std::shared_ptr<Ecus> ecus;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        const auto it = registry().find(&box);
        if (it != registry().end()) ecus = it->second.lock();
    }
    // Runs after the registry lock is released, since hear() may write to the terminal; the local
    // pointer keeps the controllers alive meanwhile.
    if (ecus) ecus->hear(m);
}

}  // namespace mivo::sim
