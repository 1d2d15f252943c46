// The slcan (LAWICEL) ASCII protocol of serial CAN adapters, as one channel of `mivo slcan`
// speaks it: commands end with CR; an accepted one is answered with CR (after its reply text,
// if it has one), a refused or malformed one with BEL (0x07). Nothing here does any I/O: the
// channel asks a Port for what needs the box and appends its answers to a string.
#pragma once

#include <KorvelMivoSDK/records.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace mivo::cli::slcan {

constexpr char kOk = '\r';
constexpr char kError = '\a';

// The box's bit rate for "S<digit>": S4 125k, S5 250k, S6 500k, S7 800k, S8 1M; nothing for
// S0-S3 (10k-100k), which the box does not run.
std::optional<KorvelMivoSDK::CAN_SPEED_E> speedOfDigit(char digit);

// "t1232DEAD", "T12345678" "0", "r1230", "R123456788" without the CR: the frame to send, or
// nothing when the identifier does not fit its format, the dlc is above 8, a digit is not hex
// or the length does not match the dlc.
std::optional<KorvelMivoSDK::can_message_t> parseFrame(const std::string& command);
// The frame as the adapter reports a received one, with the CR: "t1232DEAD\r", and with
// `stampMs` (0-59999, the milliseconds within the minute) as 4 hex digits before the CR when
// it is not negative.
void appendFrame(std::string& out, const KorvelMivoSDK::can_message_t& m, int stampMs = -1);

// The acceptance filter of M (code) and m (mask), as a SJA1000 in single-filter mode reads
// them: the four code bytes in the order given, compared with the first four bytes of the
// frame as the controller sees it (11-bit identifier and RTR bit in the top 12 bits, then the
// first two data bytes; or 29-bit identifier and RTR bit in the top 30); a mask bit 1 is
// "don't care". The default lets every frame pass.
struct Acceptance {
    uint32_t code = 0;
    uint32_t mask = 0xFFFFFFFF;

    bool passesAll() const { return mask == 0xFFFFFFFF; }
    bool passes(const KorvelMivoSDK::can_message_t& m) const;
    // The identifier bits that must match, for a box filter (identifier and mask, mask bit 1 =
    // must match) that lets at least the passing frames of one format through.
    uint32_t standardId() const { return code >> 21; }
    uint32_t standardMask() const { return ~mask >> 21 & 0x7FF; }
    uint32_t extendedId() const { return code >> 3; }
    uint32_t extendedMask() const { return ~mask >> 3 & 0x1FFFFFFF; }
};

// The status flags F reports (SJA1000 style) that a CAN error report's status word raises:
// error warning (0x04), error passive (0x20), bus error (0x80: bus off or a last error code).
uint8_t flagsOfErrorStatus(uint32_t status);
constexpr uint8_t kDataOverrun = 0x08;

// What a channel needs the box for. Each returns false when the box refused or did not
// answer; the channel then answers BEL.
class Port {
  public:
    virtual ~Port() = default;
    // Bus on at `speed` (nothing: the port's current rate), listening only or not, with the
    // acceptance filter.
    virtual bool open(std::optional<KorvelMivoSDK::CAN_SPEED_E> speed, bool listenOnly,
                      const Acceptance& acceptance) = 0;
    virtual void close() = 0;
    virtual bool send(const KorvelMivoSDK::can_message_t& m) = 0;
};

// What V, v and N answer: four characters each.
struct Identity {
    std::string version;   // hardware and software version, two decimal digits each: "1014"
    std::string software;  // software major and minor version, "0104"
    std::string serial;    // serial number, "MV00"
};
// V's four digits as slcan clients read them (python-can's get_version: two decimal numbers;
// slcand shows them as they are): hardware 1.0, then the firmware's main and revision
// numbers, each shown as one decimal digit (9 for anything above); `v` gives them whole.
std::string versionDigits(unsigned main, unsigned revision);
// v's four digits: the firmware's main and revision numbers, two decimal digits each (99 for
// anything above).
std::string softwareDigits(unsigned main, unsigned revision);

class Channel {
  public:
    Channel(Port& port, Identity identity) : port_(port), identity_(std::move(identity)) {}

    // One command without its CR; its answer goes to `out`.
    void command(const std::string& line, std::string& out);
    // A frame from the bus at `micros` since the epoch: reported when the channel is open and
    // the acceptance filter lets it pass. True when it was.
    bool frame(const KorvelMivoSDK::can_message_t& m, int64_t micros, std::string& out) const;
    // Raises status flags until the next F.
    void raise(uint8_t flags) { flags_ |= flags; }
    // The client went away: a channel left open is closed, and the settings go back to an
    // adapter's just plugged in (rate unset, filter open, no time stamps).
    void reset();

    bool isOpen() const { return open_; }
    bool timestamps() const { return timestamps_; }

  private:
    Port& port_;
    Identity identity_;
    std::optional<KorvelMivoSDK::CAN_SPEED_E> speed_;
    Acceptance acceptance_;
    bool open_ = false;
    bool listenOnly_ = false;
    bool timestamps_ = false;
    uint8_t flags_ = 0;
};

}  // namespace mivo::cli::slcan
