/*
 * Runs one OBD-II request over CAN and turns the answers into VINs, names, PID lists and trouble
 * codes. start sends the request as a single frame; after that onFrame sorts incoming frames by
 * controller, each with its own ISO-TP channel, and complete messages come back through answered
 * into answers_. The exchange never waits by itself: the caller feeds it frames and time, calls
 * poll by nextDeadline and stops once done is true. The decode functions are independent of this
 * and take the answer bytes with the service byte first.
 */
#include "MivoDiag/Obd2.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace mivo::diag {

// A negative ecu addresses all controllers at once. Otherwise ecu 1 gives 0x7E1, and with 29-bit
// identifiers ecu 0x10 gives 0x18DA10F1, the target standing in the second-lowest byte.
uint32_t obd2RequestId(const Obd2Target& t) {
    if (t.extended) return t.ecu < 0 ? 0x18DB33F1 : 0x18DA00F1 | (t.ecu & 0xFF) << 8;
    return t.ecu < 0 ? 0x7DF : 0x7E0 + (t.ecu & 7);
}

// The reverse direction: 0x7E9 gives 1 and 0x18DAF110 gives 0x10. -1 means the identifier is not
// that of an OBD-II answer.
int obd2ResponderOf(uint32_t id, bool extended) {
    if (extended) return (id & 0xFFFFFF00) == 0x18DAF100 ? static_cast<int>(id & 0xFF) : -1;
    return id >= 0x7E8 && id <= 0x7EF ? static_cast<int>(id - 0x7E8) : -1;
}

// Flow control always goes to the one controller that is sending, even if the request went to all.
uint32_t obd2FlowControlId(int ecu, bool extended) {
    return extended ? 0x18DA00F1 | (ecu & 0xFF) << 8 : 0x7E0 + (ecu & 7);
}

const char* nrcWords(uint8_t nrc) {
    switch (nrc) {
        case 0x10:
            return "general reject";
        case 0x11:
            return "service not supported";
        case 0x12:
            return "sub-function not supported";
        case 0x13:
            return "incorrect message length or format";
        case 0x14:
            return "response too long";
        case 0x21:
            return "busy, repeat request";
        case 0x22:
            return "conditions not correct";
        case 0x24:
            return "request sequence error";
        case 0x31:
            return "request out of range";
        case 0x33:
            return "security access denied";
        case 0x72:
            return "general programming failure";
        case 0x78:
            return "response pending";
        case 0x7E:
            return "sub-function not supported in active session";
        case 0x7F:
            return "service not supported in active session";
        default:
            return "unknown negative response";
    }
}

// The receiving end for one controller. Its channel reports without a time, so the callbacks use
// owner.now_, which onFrame and poll must set before they touch the channel.
struct Obd2Exchange::Responder : IsoTpListener {
    Responder(Obd2Exchange& owner, int ecu, uint32_t id, const IsoTpParams& p)
        : owner(owner), ecu(ecu), id(id), channel(p, owner.sink_, *this) {}
    void received(const uint8_t* data, std::size_t n) override {
        owner.answered(*this, data, n, owner.now_);
    }
    void failed(bool sending, IsoTpError e) override {
        if (sending) return;  // only flow control goes out here
        Obd2Answer a;
        a.id = id;
        a.ecu = ecu;
        a.pendingSeen = pendingSeen;
        a.transportError = describe(e);
        owner.answers_.push_back(std::move(a));
        owner.lastAnswer_ = owner.now_;
        // Clears the pending wait, as the failure already counts as this controller's answer and
        // done would otherwise go on waiting.
        pendingUntil = 0;
    }

    Obd2Exchange& owner;
    int ecu;
    uint32_t id;
    IsoTpChannel channel;
    Micros pendingUntil = 0;
    bool pendingSeen = false;
};

Obd2Exchange::Obd2Exchange(const Obd2Target& target, CanSink& sink)
    : target_(target), sink_(sink) {}
Obd2Exchange::~Obd2Exchange() = default;

bool Obd2Exchange::start(const std::vector<uint8_t>& request, Micros now) {
    // Only a single frame is sent: one length byte leaves room for 7 request bytes. The request 01
    // 0C goes out as 02 01 0C followed by five 0xCC fill bytes.
    if (request.empty() || request.size() > 7) return false;
    service_ = request[0];
    start_ = now_ = now;
    CanFrame f;
    f.id = obd2RequestId(target_);
    f.extended = target_.extended;
    f.dlc = 8;
    f.data.fill(0xCC);
    f.data[0] = static_cast<uint8_t>(request.size());
    std::copy(request.begin(), request.end(), f.data.begin() + 1);
    sendFailed_ = !sink_.send(f);
    return !sendFailed_;
}

Obd2Exchange::Responder* Obd2Exchange::responder(int ecu, uint32_t id) {
    for (auto& r : responders_)
        if (r->id == id) return r.get();
    // Frames from further controllers are dropped once 16 are known.
    if (responders_.size() >= 16) return nullptr;
    IsoTpParams p;
    p.txId = obd2FlowControlId(ecu, target_.extended);
    p.rxId = id;
    p.extended = target_.extended;
    // Held by pointer because the channel keeps a reference to its Responder, whose address must
    // survive growth of the vector.
    responders_.push_back(std::make_unique<Responder>(*this, ecu, id, p));
    return responders_.back().get();
}

// Filters messages by the service in progress. A positive answer starts with the service plus
// 0x40, so 0x09 is answered by 0x49; a negative one is 7F, service, code.
void Obd2Exchange::answered(Responder& r, const uint8_t* data, std::size_t n, Micros now) {
    if (n >= 3 && data[0] == 0x7F) {
        if (data[1] != service_) return;
        if (data[2] == 0x78) {
            // Code 0x78 is not a final answer. It only extends the wait for this controller, and
            // each repetition extends it again.
            r.pendingSeen = true;
            r.pendingUntil = now + target_.pending;
            return;
        }
    } else if (n == 0 || data[0] != (service_ | 0x40)) {
        return;  // not an answer to this request
    }
    Obd2Answer a;
    a.id = r.id;
    a.ecu = r.ecu;
    a.pendingSeen = r.pendingSeen;
    if (data[0] == 0x7F) {
        a.nrc = data[2];
    } else {
        a.data.assign(data, data + n);
    }
    answers_.push_back(std::move(a));
    r.pendingUntil = 0;
    lastAnswer_ = now;
}

void Obd2Exchange::onFrame(const CanFrame& f, Micros now) {
    now_ = now;
    if (f.extended != target_.extended || sendFailed_) return;
    const int ecu = obd2ResponderOf(f.id, f.extended);
    // When one controller was asked, answers from others are ignored.
    if (ecu < 0 || (target_.ecu >= 0 && ecu != target_.ecu)) return;
    if (Responder* r = responder(ecu, f.id)) r->channel.onFrame(f, now);
}

void Obd2Exchange::poll(Micros now) {
    now_ = now;
    for (auto& r : responders_) {
        r->channel.poll(now);
        // The promised answer did not come. It is recorded as an error so that the caller sees
        // which controller fell silent.
        if (r->pendingUntil != 0 && now >= r->pendingUntil) {
            r->pendingUntil = 0;
            Obd2Answer a;
            a.id = r->id;
            a.ecu = r->ecu;
            a.pendingSeen = true;
            a.transportError = "no answer after \"response pending\"";
            answers_.push_back(std::move(a));
            lastAnswer_ = now;
        }
    }
}

Micros Obd2Exchange::nextDeadline() const {
    // While a controller is pending or mid-message, only its own timers count.
    Micros next = kNever;
    bool busy = false;
    for (const auto& r : responders_) {
        next = std::min(next, r->channel.nextDeadline());
        if (r->pendingUntil != 0) next = std::min(next, r->pendingUntil);
        busy = busy || r->pendingUntil != 0 || r->channel.receiving();
    }
    next = std::min(next, start_ + target_.longest);
    // The first-answer timeout and the settle time are left out while a controller is busy,
    // matching done, which does not apply them then either.
    if (busy || sendFailed_) return next;
    return std::min(next,
                    answers_.empty() ? start_ + target_.timeout : lastAnswer_ + target_.settle);
}

bool Obd2Exchange::done(Micros now) const {
    // The overall limit comes first, so a controller that keeps reporting "pending" cannot hold
    // the exchange open.
    if (sendFailed_ || now >= start_ + target_.longest) return true;
    for (const auto& r : responders_)
        if (r->channel.receiving() || r->pendingUntil != 0) return false;
    if (answers_.empty()) return now >= start_ + target_.timeout;
    // A single addressed controller is finished with its answer. After a request to all, others
    // may still follow, so the settle time runs from the latest answer.
    if (target_.ecu >= 0) return true;
    return now >= lastAnswer_ + target_.settle;
}

// ---- Answers decoded --------------------------------------------------------------------

namespace {

// The text after "4x yy [count]": skips a count byte of 1..5 and leading NULs.
std::size_t textStart(const std::vector<uint8_t>& a, std::size_t textLength) {
    std::size_t at = 2;
    // The count byte is skipped only if the full text still fits behind it: 49 02 01 plus 17
    // characters is 20 bytes, so the text starts at 3. Without the count there are 19 and it
    // starts at 2.
    if (a.size() >= 3 + textLength && a[2] >= 1 && a[2] <= 5) at = 3;
    while (at < a.size() && a[at] == 0)
        ++at;
    return at;
}

int vinValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Both arrays run in parallel. I, O and Q are absent because a VIN may not contain them, so
    // they yield -1.
    static const char letters[] = "ABCDEFGHJKLMNPRSTUVWXYZ";
    static const int values[] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4,
                                 5, 7, 9, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; letters[i]; ++i)
        if (letters[i] == c) return values[i];
    return -1;
}

}  // namespace

std::optional<Vin> decodeVin(const std::vector<uint8_t>& a) {
    if (a.size() < 3 || a[0] != 0x49 || a[1] != 0x02) return std::nullopt;
    Vin v;
    for (std::size_t i = textStart(a, 17); i < a.size(); ++i)
        if (a[i] != 0) v.text += static_cast<char>(a[i]);
    // A text of the wrong length or with illegal characters is still returned, with valid false.
    v.valid = v.text.size() == 17 &&
              std::all_of(v.text.begin(), v.text.end(), [](char c) { return vinValue(c) >= 0; });
    if (v.valid) {
        static const int weights[] = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};
        int sum = 0;
        for (int i = 0; i < 17; ++i)
            sum += vinValue(v.text[static_cast<std::size_t>(i)]) * weights[i];
        // The check digit itself, at index 8, has weight 0. Seventeen '1' characters sum to 89,
        // and 89 % 11 = 1, so the '1' at index 8 matches. A remainder of 10 is written as X.
        const int check = sum % 11;
        v.checkDigit = v.text[8] == (check == 10 ? 'X' : static_cast<char>('0' + check));
    }
    return v;
}

std::optional<std::string> decodeEcuName(const std::vector<uint8_t>& a) {
    if (a.size() < 3 || a[0] != 0x49 || a[1] != 0x0A) return std::nullopt;
    std::string name;
    for (std::size_t i = textStart(a, 20); i < a.size(); ++i) {
        const char c = static_cast<char>(a[i]);
        if (std::isprint(static_cast<unsigned char>(c))) name += c;  // NUL padding dropped
    }
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// Reads groups of a base PID and four bitmap bytes. The highest bit stands for base + 1: for 41 00
// BE 1F A8 13, the byte BE gives PIDs 1, 3, 4, 5, 6 and 7.
std::optional<std::vector<uint8_t>> decodeSupportedPids(const std::vector<uint8_t>& a,
                                                        uint8_t& next) {
    next = 0;
    if (a.size() < 6 || a[0] != 0x41) return std::nullopt;
    std::vector<uint8_t> pids;
    for (std::size_t at = 1; at + 5 <= a.size(); at += 5) {
        const uint8_t base = a[at];
        if (base % 0x20 != 0) return std::nullopt;
        const uint32_t bits =
            static_cast<uint32_t>(a[at + 1]) << 24 | a[at + 2] << 16 | a[at + 3] << 8 | a[at + 4];
        for (int i = 1; i <= 32; ++i)
            if (bits & (1u << (32 - i))) pids.push_back(static_cast<uint8_t>(base + i));
        // The lowest bit says that the next bitmap PID exists, so the last group decides where to
        // continue; 13 above ends in a set bit and gives 0x20. Base 0xE0 is the last range, as
        // adding 0x20 would overflow the byte.
        next = (bits & 1) && base < 0xE0 ? static_cast<uint8_t>(base + 0x20) : 0;
    }
    return pids;
}

std::optional<std::vector<uint16_t>> decodeDtcs(const std::vector<uint8_t>& a) {
    if (a.size() < 2 || (a[0] != 0x43 && a[0] != 0x47 && a[0] != 0x4A)) return std::nullopt;
    const std::size_t count = a[1];
    // A count of 2 needs 6 bytes. A shorter answer is rejected whole, while bytes past the counted
    // codes are ignored.
    if (a.size() < 2 + 2 * count) return std::nullopt;
    std::vector<uint16_t> codes;
    for (std::size_t i = 0; i < count; ++i) {
        const uint16_t c = static_cast<uint16_t>(a[2 + 2 * i] << 8 | a[3 + 2 * i]);
        if (c != 0) codes.push_back(c);
    }
    return codes;
}

// The top two bits select the letter and the other 14 print as four hex digits: 0xC123 gives
// U0123.
std::string dtcText(uint16_t code) {
    static const char letters[] = {'P', 'C', 'B', 'U'};
    char text[8];
    std::snprintf(text, sizeof text, "%c%04X", letters[code >> 14], code & 0x3FFF);
    return text;
}

std::optional<uint16_t> parseDtc(const std::string& text) {
    if (text.size() != 5) return std::nullopt;
    static const char letters[] = "PCBU";
    const char* at = nullptr;
    for (const char* l = letters; *l; ++l)
        if (*l == std::toupper(static_cast<unsigned char>(text[0]))) at = l;
    // The first digit has only two bits, so anything above 3 would spill into the bits of the
    // letter.
    if (!at || text[1] < '0' || text[1] > '3') return std::nullopt;
    uint16_t code = static_cast<uint16_t>((at - letters) << 14);
    for (std::size_t i = 1; i < 5; ++i) {
        const int c = std::toupper(static_cast<unsigned char>(text[i]));
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // The first digit lands at bit 12 and the last at bit 0, so "P0133" becomes 0x0133.
        code = static_cast<uint16_t>(code | v << (4 * (4 - i)));
    }
    return code;
}

}  // namespace mivo::diag
