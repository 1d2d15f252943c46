// MivoDbc: CAN databases in the DBC format. Loads a file into messages and signals, turns a
// frame's bytes into physical signal values (with the labels of value tables, multiplexing
// applied) and values back into bytes. Depends on the C++ standard library only.
//
// Each signal's bit layout is compiled once, at load, into a byte offset, a shift and a mask,
// so that decoding a frame costs a few instructions per signal and allocates nothing when the
// caller reuses its output vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mivo::dbc {

// A file that is not a DBC database as this library reads it: what() is
// "FILE:LINE: expected ..., found ...".
struct ParseError : std::runtime_error {
    ParseError(std::string file, int line, const std::string& what);
    std::string file;
    int line;
};

// A value that cannot be put into a frame: unknown signal, out of range, too wide, a label no
// value table has, a signal its multiplexor does not select. what() gives the reason.
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest CAN frame (CAN FD) and the largest J1939 message (255 transport packets of 7).
constexpr std::size_t kMaxFrameSize = 64;
constexpr std::size_t kMaxJ1939Size = 1785;

enum class ByteOrder { Intel, Motorola };         // @1: little endian, @0: big endian
enum class ValueType { Integer, Float, Double };  // SIG_VALTYPE_ 1 and 2

// One value of a value table: the raw value and its text.
struct Label {
    int64_t raw;
    std::string text;
};

// The bits of a signal as decode reads them: `bytes` (1 to 9) bytes from `first`, read little
// endian (Intel) or big endian (Motorola); `shift` is where the signal starts in them (Intel:
// its lowest bit, Motorola: its most significant bit, counted from the first byte's top).
struct Layout {
    uint16_t first = 0;
    uint8_t bytes = 0;
    uint8_t shift = 0;
    uint64_t mask = 0;
    uint16_t end = 0;       // the frame size the signal needs, in bytes
    uint8_t slot = 0xFF;    // a multiplexor's place among the message's multiplexors
    uint8_t parent = 0xFF;  // the slot of the multiplexor that selects this signal
};

struct Signal {
    std::string name;
    uint16_t startBit = 0;  // as written: the lowest bit (Intel) or the most significant (Motorola)
    uint8_t length = 0;     // 1 to 64 bits
    ByteOrder order = ByteOrder::Intel;
    bool isSigned = false;
    ValueType type = ValueType::Integer;
    double factor = 1;
    double offset = 0;
    double minimum = 0;  // minimum == maximum == 0: no range given
    double maximum = 0;
    std::string unit;
    std::vector<std::string> receivers;
    std::string comment;
    std::vector<Label> labels;                      // sorted by raw value
    std::optional<double> startValue;               // GenSigStartValue: a raw value
    std::map<std::string, std::string> attributes;  // BA_ of the signal, as written

    // Multiplexing: a multiplexor's raw value selects which multiplexed signals a frame holds.
    bool isMultiplexor = false;  // M, or the M of mNM
    // The signal this one is selected by (-1: always present), an index into the message's
    // signals, and the raw values of that multiplexor that select it (inclusive ranges).
    int multiplexer = -1;
    std::vector<std::pair<uint64_t, uint64_t>> selectors;

    Layout layout;

    // Whether `physical` is within [minimum, maximum] (always, when no range is given).
    bool inRange(double physical) const;
    // The text of `raw` in the signal's value table, or null.
    const std::string* labelOf(int64_t raw) const;
    // The raw value of a label, or nothing.
    std::optional<int64_t> rawOfLabel(std::string_view text) const;
};

struct Message {
    uint32_t id = 0;  // without the extended bit
    bool extended = false;
    std::string name;
    uint16_t size = 0;  // bytes: up to 64 in a CAN frame, up to 1785 in a J1939 message sent
                        // by the transport protocol (kMaxJ1939Size)
    std::string transmitter;
    std::vector<std::string> senders;  // BO_TX_BU_
    std::string comment;
    std::vector<Signal> signals;
    std::optional<double> cycleTime;                // GenMsgCycleTime, ms
    std::string frameFormat;                        // VFrameFormat: "StandardCAN", "J1939PG", ...
    bool j1939 = false;                             // matches by PGN
    std::map<std::string, std::string> attributes;  // BA_ of the message, as written

    // The signal of that name, or null.
    const Signal* signal(std::string_view name) const;

    // The multiplexors, each after the one that selects it (if any).
    std::vector<uint16_t> multiplexors;
};

// Where bit `i` of a signal's raw value (0: the least significant) lies in a frame: its byte
// and its bit in that byte (0: the least significant).
std::pair<unsigned, unsigned> bitPlace(const Signal& s, unsigned i);

// The J1939 parameter group number of a 29-bit identifier: a PDU1 group (PF < 240) without its
// destination byte.
uint32_t pgnOf(uint32_t id29);

// One decoded signal; pointers into the database that decoded it.
struct SignalValue {
    const Signal* signal;
    double value;              // physical: raw times factor plus offset
    uint64_t raw;              // the signal's bits (sign-extended for signed signals)
    const std::string* label;  // the value table's text for the raw value, or null
};

// A frame decoded: its message (null when the database has none for it) and the values of the
// signals the frame holds.
struct Decoded {
    const Message* message = nullptr;
    std::vector<SignalValue> values;
};

// A value to encode: a physical value, or a label of the signal's value table.
struct Setting {
    std::string signal;
    std::optional<double> physical;
    std::string label;  // used when physical is empty
};

class Database {
  public:
    // Reads and parses a file; ParseError on a malformed file, std::runtime_error when it cannot
    // be read. Text in cp1252 is turned into UTF-8.
    static Database load(const std::string& path);
    // Parses DBC text; `file` names it in errors.
    static Database parse(std::string_view text, const std::string& file = "<text>");

    std::string version;
    std::vector<std::string> nodes;
    std::string comment;
    std::string busType;                                    // BusType: "CAN", "CAN FD", ...
    std::string protocolType;                               // ProtocolType: "J1939", ...
    std::map<std::string, std::vector<Label>> valueTables;  // VAL_TABLE_
    std::vector<Message> messages;
    // References the file makes to messages or signals it does not define ("FILE:LINE: VAL_ of
    // unknown signal X in M"): dropped, and told here.
    std::vector<std::string> warnings;

    // The message a frame belongs to: by identifier, or for a J1939 message by PGN whatever the
    // source address, priority and (for PDU1) destination. Null when none.
    const Message* find(uint32_t id, bool extended) const;
    // The message of that name, or null.
    const Message* find(std::string_view name) const;

    // Decodes `size` bytes of a frame of `message` into `out` (cleared first): the signals the
    // multiplexors select, those that fit in the frame. Returns the number of values.
    std::size_t decode(const Message& message, const uint8_t* data, std::size_t size,
                       std::vector<SignalValue>& out) const;
    // Finds the frame's message and decodes it; false (out.message null) when none matches.
    bool decode(uint32_t id, bool extended, const uint8_t* data, std::size_t size,
                Decoded& out) const;

    // The bytes of a frame of `message` (its size) with the given values; signals not given take
    // their start value, or 0. EncodeError with the reason for a value that cannot be sent.
    std::vector<uint8_t> encode(const Message& message, const std::vector<Setting>& settings) const;
    // The bytes with the given raw values (name, bits), for putting decoded values back.
    std::vector<uint8_t> encodeRaw(const Message& message,
                                   const std::vector<std::pair<std::string, uint64_t>>& raws) const;

  private:
    void index();
    std::unordered_map<uint64_t, uint32_t> byId_;   // id | extended << 32 -> message index
    std::unordered_map<uint32_t, uint32_t> byPgn_;  // J1939 messages
    std::unordered_map<std::string, uint32_t> byName_;
    friend class Parser;
};

}  // namespace mivo::dbc
