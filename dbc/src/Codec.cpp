// Decoding and encoding of frames, and finding a frame's message.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Layout.h"
#include "MivoDbc/Dbc.h"

namespace mivo::dbc {

namespace {

// Converts CAN and J1939 frames to signal values and back, and finds the message an identifier
// belongs to. compileLayout and orderSignals prepare a message first, because both decode and
// encode rely on the layouts and on m.multiplexors listing a selecting multiplexor before those it
// selects. Decoding loads whole words through the layout, sign-extends and scales. Encoding turns
// settings into raw bits, works out which signals the multiplexors select, then places the bits
// singly through bitPlace. Lookups use maps of positions in messages, so index() has to run again
// after messages changes.
constexpr uint8_t kNoSlot = 0xFF;

// Takes 8 bytes whatever the signal's length, so the buffer has to extend that far past p. The
// memcpy allows any alignment.
uint64_t loadLittle(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

uint64_t loadBig(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// The signal's bits from a frame padded with 8 zero bytes past its end.
inline uint64_t extract(const Signal& s, const uint8_t* frame) {
    const Layout& l = s.layout;
    uint64_t v;
    if (s.order == ByteOrder::Intel) {
        // Example: start bit 12, length 8 gives first 1, shift 4. Bytes A0 05 load as 0x05A0, and
        // the shift leaves 0x5A.
        v = loadLittle(frame + l.first) >> l.shift;
        // Nine bytes occur only when shift + length exceeds 64, so shift is at least 1 here and
        // the left shift stays below 64.
        if (l.bytes == 9) v |= static_cast<uint64_t>(frame[l.first + 8]) << (64 - l.shift);
    } else {
        const unsigned length = s.length;
        // The left shift drops the bits ahead of the signal, the right shift brings its last bit
        // to position 0. Length is at least 1, which keeps the second shift below 64.
        v = (loadBig(frame + l.first) << l.shift) >> (64 - length);
        if (l.bytes == 9) {
            // The number of low bits still missing, which the shifts above left as zeros. With
            // shift 7 and length 60 it is 3, so the top 3 bits of the ninth byte fill them.
            const unsigned rest = l.shift + length - 64;
            v |= static_cast<uint64_t>(frame[l.first + 8]) >> (8 - rest);
        }
    }
    return v & l.mask;
}

// Expects the bits above the signal's length to be clear. Flipping the sign bit and subtracting it
// copies it upwards: for 8 bits, 0xFE becomes 0x7E, then minus 0x80 gives -2, while 0x05 comes
// back as 5.
inline uint64_t signExtend(const Signal& s, uint64_t bits) {
    if (!s.isSigned || s.length == 64) return bits;
    const uint64_t sign = uint64_t{1} << (s.length - 1);
    return (bits ^ sign) - sign;
}

// Takes a signed integer's raw value already sign-extended. Float and Double reinterpret the bits
// instead of converting the number, and factor and offset apply to them too.
inline double physicalOf(const Signal& s, uint64_t raw) {
    double v;
    switch (s.type) {
        case ValueType::Float: {
            const auto bits = static_cast<uint32_t>(raw);
            float f;
            std::memcpy(&f, &bits, 4);
            v = f;
            break;
        }
        case ValueType::Double:
            std::memcpy(&v, &raw, 8);
            break;
        default:
            v = s.isSigned ? static_cast<double>(static_cast<int64_t>(raw))
                           : static_cast<double>(raw);
    }
    return v * s.factor + s.offset;
}

// Compares unsigned, so callers pass the multiplexor's bits without sign extension. Without
// selectors nothing matches.
bool selects(const Signal& s, uint64_t muxRaw) {
    for (const auto& range : s.selectors) {
        if (muxRaw >= range.first && muxRaw <= range.second) return true;
    }
    return false;
}

// Which signals of `m` a frame holds, given each multiplexor's raw value from `rawOf`.
template <typename RawOf>
void activeSignals(const Message& m, RawOf rawOf, std::vector<char>& active) {
    // Starts with every signal present; only those with a parent are decided again below.
    active.assign(m.signals.size(), 1);
    uint64_t slotRaw[256];
    // Left uninitialised on purpose of speed or not, an entry is written before it is read, since
    // m.multiplexors puts parents first. slotRaw is filled only for a multiplexor that is on, so
    // slotOn has to be tested before it.
    bool slotOn[256];
    for (const uint16_t i : m.multiplexors) {
        const Signal& s = m.signals[i];
        bool on = s.layout.parent == kNoSlot ||
                  (slotOn[s.layout.parent] && selects(s, slotRaw[s.layout.parent]));
        slotOn[s.layout.slot] = on;
        if (on) slotRaw[s.layout.slot] = rawOf(i);
    }
    for (std::size_t i = 0; i < m.signals.size(); ++i) {
        const Signal& s = m.signals[i];
        if (s.layout.parent != kNoSlot)
            active[i] = slotOn[s.layout.parent] && selects(s, slotRaw[s.layout.parent]);
    }
}

}  // namespace

// Derives the layout from start bit, length and byte order. Returns false when the signal would
// end beyond the largest J1939 message.
bool compileLayout(Signal& s) {
    Layout& l = s.layout;
    unsigned from;  // the first bit in the frame's bytes read in order, most significant first
    if (s.order == ByteOrder::Intel) {
        from = s.startBit;
        l.shift = static_cast<uint8_t>(from % 8);
    } else {
        // DBC numbers the bits of a byte from its lowest, while a Motorola signal runs from the
        // top down, so the position is mirrored within the byte. Start bit 3 becomes 4; with
        // length 12 that gives shift 4, bytes 2 and end 2.
        from = s.startBit / 8 * 8 + (7 - s.startBit % 8);
        l.shift = static_cast<uint8_t>(from % 8);
    }
    if (from + s.length > kMaxJ1939Size * 8) return false;
    l.first = static_cast<uint16_t>(from / 8);
    // Rounded up to whole bytes. The largest case, shift 7 with length 64, gives 78 / 8 = 9.
    l.bytes = static_cast<uint8_t>((l.shift + s.length + 7) / 8);
    l.end = static_cast<uint16_t>(l.first + l.bytes);
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for full length.
    l.mask = s.length == 64 ? ~uint64_t{0} : (uint64_t{1} << s.length) - 1;
    return true;
}

// Fills m.multiplexors and each signal's slot and parent. On false, error holds the reason and the
// message is not ready for decoding or encoding.
bool orderSignals(Message& m, std::string& error) {
    m.multiplexors.clear();
    std::vector<int> depth(m.signals.size(), -1);
    // A multiplexor's depth: how many multiplexors select it, in a chain; a chain longer than
    // the message's signals is a loop.
    for (std::size_t i = 0; i < m.signals.size(); ++i) {
        int d = 0;
        for (int at = m.signals[i].multiplexer; at >= 0;
             at = m.signals[static_cast<std::size_t>(at)].multiplexer) {
            if (++d > static_cast<int>(m.signals.size())) {
                error =
                    "expected multiplexors that do not select each other in a loop, found one "
                    "through " +
                    m.signals[i].name + " in message " + m.name;
                return false;
            }
        }
        // Other signals keep -1, which is how the next loop tells them from multiplexors.
        if (m.signals[i].isMultiplexor) depth[i] = d;
    }
    for (std::size_t i = 0; i < m.signals.size(); ++i) {
        if (depth[i] >= 0) m.multiplexors.push_back(static_cast<uint16_t>(i));
    }
    // Slots then run from 0 to 254, leaving 0xFF free to mean no slot.
    if (m.multiplexors.size() > 255) {
        error = "expected at most 255 multiplexors in message " + m.name;
        return false;
    }
    // A selected multiplexor is one deeper than its selector, so sorting by depth puts the
    // selector first. If A is selected by B and B by nothing, the order is B, A with slots 0 and
    // 1, wherever they stand in signals.
    std::stable_sort(m.multiplexors.begin(), m.multiplexors.end(),
                     [&depth](uint16_t a, uint16_t b) { return depth[a] < depth[b]; });
    for (std::size_t k = 0; k < m.multiplexors.size(); ++k)
        m.signals[m.multiplexors[k]].layout.slot = static_cast<uint8_t>(k);
    // Needs a pass of its own after all slots are set, as the selecting signal can come later in
    // signals.
    for (Signal& s : m.signals) {
        if (s.multiplexer >= 0)
            s.layout.parent = m.signals[static_cast<std::size_t>(s.multiplexer)].layout.slot;
    }
    return true;
}

// Has to agree with extract, since putBits writes through it. Motorola counts on from the most
// significant bit: with start bit 3 and length 12, bit 11 is at byte 0, bit 3 and bit 0 at byte 1,
// bit 0. Requires i below the length.
std::pair<unsigned, unsigned> bitPlace(const Signal& s, unsigned i) {
    if (s.order == ByteOrder::Intel) return {(s.startBit + i) / 8, (s.startBit + i) % 8};
    const unsigned from = s.startBit / 8 * 8 + (7 - s.startBit % 8) + (s.length - 1 - i);
    return {from / 8, 7 - from % 8};
}

// 0x18FEF100 gives 0xFEF1, as its PF of 254 keeps the low byte. 0x18EAFF21 has PF 234, so the
// destination 0xFF is cleared and 0xEA00 remains.
uint32_t pgnOf(uint32_t id29) {
    const uint32_t pgn = (id29 >> 8) & 0x3FFFF;
    return ((pgn >> 8) & 0xFF) < 240 ? pgn & 0x3FF00 : pgn;
}

bool Signal::inRange(double physical) const {
    if (minimum == 0 && maximum == 0) return true;
    // The file's decimal bounds against a value computed in binary: a hair of slack.
    const double slack = 1e-9 * std::max({1.0, std::fabs(minimum), std::fabs(maximum)});
    // The slack grows with the larger bound: a maximum of 250 allows 2.5e-7 beyond it. NaN fails
    // both comparisons.
    return physical >= minimum - slack && physical <= maximum + slack;
}

const std::string* Signal::labelOf(int64_t raw) const {
    if (labels.empty()) return nullptr;
    // The binary search depends on labels being sorted by raw value. It stops at the first label
    // not below raw, which may be a different one, so equality is checked afterwards.
    const auto it = std::lower_bound(labels.begin(), labels.end(), raw,
                                     [](const Label& l, int64_t r) { return l.raw < r; });
    return it != labels.end() && it->raw == raw ? &it->text : nullptr;
}

// Exact, case-sensitive match; if two labels share a text, the one with the lower raw value wins.
std::optional<int64_t> Signal::rawOfLabel(std::string_view text) const {
    for (const Label& l : labels) {
        if (l.text == text) return l.raw;
    }
    return std::nullopt;
}

const Signal* Message::signal(std::string_view name) const {
    for (const Signal& s : signals) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// emplace keeps an existing entry, so among messages with the same identifier, PGN or name the
// earliest one is found.
void Database::index() {
    byId_.clear();
    byPgn_.clear();
    byName_.clear();
    for (uint32_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        byId_.emplace(m.id | (static_cast<uint64_t>(m.extended) << 32), i);
        if (m.j1939) byPgn_.emplace(pgnOf(m.id), i);
        byName_.emplace(m.name, i);
    }
}

const Message* Database::find(uint32_t id, bool extended) const {
    const auto it = byId_.find(id | (static_cast<uint64_t>(extended) << 32));
    // An exact identifier wins over the PGN. Otherwise 0x1CFEF1A0 still finds a J1939 message
    // stored as 0x18FEF100, since both reduce to PGN 0xFEF1.
    if (it != byId_.end()) return &messages[it->second];
    if (extended && !byPgn_.empty()) {
        const auto p = byPgn_.find(pgnOf(id & 0x1FFFFFFF));
        if (p != byPgn_.end()) return &messages[p->second];
    }
    return nullptr;
}

const Message* Database::find(std::string_view name) const {
    const auto it = byName_.find(std::string(name));
    return it == byName_.end() ? nullptr : &messages[it->second];
}

std::size_t Database::decode(const Message& m, const uint8_t* data, std::size_t size,
                             std::vector<SignalValue>& out) const {
    out.clear();
    if (size > kMaxJ1939Size) size = kMaxJ1939Size;
    // Only the signals that end within `size` are read, each from at most 8 bytes past its
    // first: the bytes beyond those are never touched and need no clearing.
    uint8_t frame[kMaxJ1939Size + 8];
    if (size) std::memcpy(frame, data, size);  // data may be null for an empty frame
    // extract loads 8 bytes even for a short signal near the end, so those past the data must
    // exist and be defined.
    std::memset(frame + size, 0, 8);
    uint64_t slotRaw[256];
    bool slotOn[256];
    for (const uint16_t i : m.multiplexors) {
        const Signal& s = m.signals[i];
        // A multiplexor cut off by a short frame counts as off, which also drops the signals it
        // selects, even those that would fit.
        bool on = s.layout.end <= size &&
                  (s.layout.parent == kNoSlot ||
                   (slotOn[s.layout.parent] && selects(s, slotRaw[s.layout.parent])));
        slotOn[s.layout.slot] = on;
        if (on) slotRaw[s.layout.slot] = extract(s, frame);
    }
    for (const Signal& s : m.signals) {
        if (s.layout.end > size) continue;
        if (s.layout.parent != kNoSlot &&
            !(slotOn[s.layout.parent] && selects(s, slotRaw[s.layout.parent])))
            continue;
        // Sign extension comes first because both the physical value and the label lookup work on
        // the signed number.
        const uint64_t raw = signExtend(s, extract(s, frame));
        out.push_back({&s, physicalOf(s, raw), raw,
                       s.labels.empty() ? nullptr : s.labelOf(static_cast<int64_t>(raw))});
    }
    return out.size();
}

bool Database::decode(uint32_t id, bool extended, const uint8_t* data, std::size_t size,
                      Decoded& out) const {
    out.message = find(id, extended);
    if (!out.message) {
        out.values.clear();
        return false;
    }
    decode(*out.message, data, size, out.values);
    return true;
}

namespace {

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

// The IEEE bits of `value` as a float or a double.
uint64_t ieeeBits(ValueType type, double value) {
    if (type == ValueType::Double) {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        return bits;
    }
    // Rounds to the nearest float, so decoding may return a slightly different value than the one
    // given.
    const float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// The bits of a raw value `physical` stands for; EncodeError when it cannot be sent.
uint64_t rawOfPhysical(const Signal& s, double physical) {
    // Checked first, so that the comparisons and conversions below deal only with finite numbers.
    if (!std::isfinite(physical))
        throw EncodeError(s.name + ": " + number(physical) + " is not a number");
    if (!s.inRange(physical)) {
        throw EncodeError(s.name + " = " + number(physical) + " is outside its range [" +
                          number(s.minimum) + ", " + number(s.maximum) + "]");
    }
    if (s.factor == 0) throw EncodeError(s.name + " has a factor of 0: no value can be encoded");
    // The inverse of physicalOf: with factor 0.5 and offset -40, a physical 10 becomes raw 100.
    const double scaled = (physical - s.offset) / s.factor;
    if (s.type == ValueType::Float && std::fabs(scaled) > 3.4028234663852886e38) {
        throw EncodeError(s.name + " = " + number(physical) + " does not fit a float");
    }
    if (s.type != ValueType::Integer) return ieeeBits(s.type, scaled);
    const double raw = std::nearbyint(scaled);
    const double low = s.isSigned ? -std::ldexp(1.0, s.length - 1) : 0.0;
    // An exclusive bound, because 2^64 is exact as a double while 2^64 - 1 is not. A signed 8-bit
    // signal accepts -128 up to 127.
    const double high = s.isSigned ? std::ldexp(1.0, s.length - 1) : std::ldexp(1.0, s.length);
    if (raw < low || raw >= high) {
        throw EncodeError(s.name + " = " + number(physical) + " needs the raw value " +
                          number(raw) + ", which does not fit in " + std::to_string(s.length) +
                          (s.isSigned ? " bits (signed)" : " bits (unsigned)"));
    }
    if (s.isSigned) return static_cast<uint64_t>(static_cast<int64_t>(raw)) & s.layout.mask;
    // From 2^63 up, the top bit is taken off before the conversion and put back after it; the
    // subtraction is exact.
    return raw >= 9223372036854775808.0
               ? static_cast<uint64_t>(raw - 9223372036854775808.0) | (uint64_t{1} << 63)
               : static_cast<uint64_t>(raw);
}

// The bits a signal takes when no value is given: its start value, or 0.
uint64_t defaultRaw(const Signal& s) {
    if (!s.startValue) return 0;
    const double v = *s.startValue;
    // A start value is already raw, so factor and offset are not applied.
    if (s.type != ValueType::Integer) return ieeeBits(s.type, v);
    // Written as a negation so that NaN also yields 0. The limits lie inside the int64_t range,
    // which keeps the cast below defined.
    if (!(v >= -9.2e18 && v <= 9.2e18)) return 0;
    return static_cast<uint64_t>(static_cast<int64_t>(v)) & s.layout.mask;
}

// Clears bits as well as setting them, so where signals overlap the later one decides. There is no
// bounds check: the caller first compares layout.end with the frame size.
void putBits(const Signal& s, uint64_t bits, std::vector<uint8_t>& frame) {
    for (unsigned i = 0; i < s.length; ++i) {
        const auto [byte, bit] = bitPlace(s, i);
        const auto mask = static_cast<uint8_t>(1u << bit);
        frame[byte] =
            static_cast<uint8_t>(((bits >> i) & 1) ? frame[byte] | mask : frame[byte] & ~mask);
    }
}

std::vector<uint8_t> encodeBits(const Message& m, std::vector<std::optional<uint64_t>>& given) {
    std::vector<uint64_t> raws(m.signals.size());
    for (std::size_t i = 0; i < m.signals.size(); ++i)
        raws[i] = given[i] ? *given[i] : defaultRaw(m.signals[i]);
    std::vector<char> active;
    // Multiplexors without a given value take part with their default, so that default decides
    // which signals may be set.
    activeSignals(
        m, [&raws](uint16_t i) { return raws[i]; }, active);
    std::vector<uint8_t> frame(m.size, 0);
    for (std::size_t i = 0; i < m.signals.size(); ++i) {
        const Signal& s = m.signals[i];
        // A signal the caller asked for is an error here, while one with only a default is left
        // out silently. An inactive signal has a parent, so its multiplexer index is valid.
        if (!active[i]) {
            if (given[i]) {
                const Signal& mux = m.signals[static_cast<std::size_t>(s.multiplexer)];
                throw EncodeError(s.name + " is not in the frame with the multiplexor " + mux.name +
                                  " at this value");
            }
            continue;
        }
        if (s.layout.end > m.size) {
            if (given[i]) {
                throw EncodeError(s.name + " lies beyond the " + std::to_string(m.size) +
                                  " bytes of " + m.name);
            }
            continue;
        }
        putBits(s, raws[i], frame);
    }
    return frame;
}

// given doubles as the record of names already used, so callers must fill given[i] before looking
// up the next name.
std::size_t indexOf(const Message& m, const std::string& name,
                    const std::vector<std::optional<uint64_t>>& given) {
    for (std::size_t i = 0; i < m.signals.size(); ++i) {
        if (m.signals[i].name != name) continue;
        if (given[i]) throw EncodeError(name + " is given twice");
        return i;
    }
    throw EncodeError("message " + m.name + " has no signal " + name);
}

}  // namespace

std::vector<uint8_t> Database::encode(const Message& m,
                                      const std::vector<Setting>& settings) const {
    std::vector<std::optional<uint64_t>> given(m.signals.size());
    for (const Setting& set : settings) {
        const std::size_t i = indexOf(m, set.signal, given);
        const Signal& s = m.signals[i];
        if (set.physical) {
            given[i] = rawOfPhysical(s, *set.physical);
            continue;
        }
        const auto raw = s.rawOfLabel(set.label);
        if (!raw) {
            std::string known;
            for (const Label& l : s.labels)
                known += (known.empty() ? "" : ", ") + l.text;
            throw EncodeError(s.name + " has no value '" + set.label + "'" +
                              (known.empty() ? std::string(" (it has no value table)")
                                             : " (its values: " + known + ")"));
        }
        // Masking turns a negative label into the signal's width: -1 in 8 bits becomes 0xFF.
        // Labels skip the physical range check.
        given[i] = static_cast<uint64_t>(*raw) & s.layout.mask;
    }
    return encodeBits(m, given);
}

std::vector<uint8_t> Database::encodeRaw(
    const Message& m, const std::vector<std::pair<std::string, uint64_t>>& raws) const {
    std::vector<std::optional<uint64_t>> given(m.signals.size());
    for (const auto& [name, bits] : raws) {
        const std::size_t i = indexOf(m, name, given);
        const Signal& s = m.signals[i];
        const uint64_t kept = bits & s.layout.mask;
        // Accepts a signed value either sign-extended, as decode reports it, or as bare bits. For
        // 8 signed bits, -2 as 64 bits and 0xFE both pass, while 0x1FE matches neither form and is
        // refused.
        if (signExtend(s, kept) != bits && kept != bits) {
            throw EncodeError(name + ": the raw value does not fit in " + std::to_string(s.length) +
                              " bits");
        }
        given[i] = kept;
    }
    return encodeBits(m, given);
}

}  // namespace mivo::dbc
