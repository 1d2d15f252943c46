#include "slcan/Slcan.h"

#include <cstdio>

#include "box/BitRates.h"
#include "box/ErrorStatus.h"

namespace mivo::cli::slcan {

using mivo::cli::bitRateOf;
using mivo::cli::decodeErrorStatus;
using mivo::cli::ErrorStatus;

using KorvelMivoSDK::can_message_t;
using KorvelMivoSDK::CAN_SPEED_E;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// `count` hex digits of `text` from `at`; nothing when one is not a hex digit.
std::optional<uint32_t> hexField(const std::string& text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    uint32_t v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const int d = hexValue(text[i]);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

void appendHex(std::string& out, uint32_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kDigits[value >> shift & 0xF];
}

}  // namespace

std::optional<CAN_SPEED_E> speedOfDigit(char digit) {
    // S0 to S8 as every slcan adapter numbers them.
    static const int kRates[] = {10000,  20000,  50000,  100000, 125000,
                                 250000, 500000, 800000, 1000000};
    if (digit < '0' || digit > '8') return std::nullopt;
    const auto rate = bitRateOf(kRates[digit - '0']);
    if (!rate) return std::nullopt;
    return rate->code;
}

std::optional<can_message_t> parseFrame(const std::string& command) {
    if (command.empty()) return std::nullopt;
    const char kind = command[0];
    const bool extended = kind == 'T' || kind == 'R';
    const bool remote = kind == 'r' || kind == 'R';
    if (kind != 't' && kind != 'T' && !remote) return std::nullopt;
    const std::size_t idDigits = extended ? 8 : 3;
    const auto id = hexField(command, 1, idDigits);
    const auto dlc = hexField(command, 1 + idDigits, 1);
    if (!id || !dlc || *dlc > 8 || *id > (extended ? 0x1FFFFFFFu : 0x7FFu)) return std::nullopt;
    const std::size_t dataAt = 2 + idDigits;
    if (command.size() != dataAt + (remote ? 0 : 2 * *dlc)) return std::nullopt;
    can_message_t m;
    m.id = *id;
    m.mode = extended ? 1 : 0;
    m.rtr = remote ? 1 : 0;
    m.dlc = static_cast<uint8_t>(*dlc);
    for (std::size_t i = 0; !remote && i < m.dlc; ++i) {
        const auto byte = hexField(command, dataAt + 2 * i, 2);
        if (!byte) return std::nullopt;
        m.data[i] = static_cast<uint8_t>(*byte);
    }
    return m;
}

void appendFrame(std::string& out, const can_message_t& m, int stampMs) {
    const bool extended = m.mode != 0;
    const uint8_t dlc = m.dlc > 8 ? 8 : m.dlc;
    out += m.rtr ? (extended ? 'R' : 'r') : (extended ? 'T' : 't');
    appendHex(out, extended ? m.id & 0x1FFFFFFF : m.id & 0x7FF, extended ? 8 : 3);
    appendHex(out, dlc, 1);
    for (uint8_t i = 0; !m.rtr && i < dlc; ++i)
        appendHex(out, m.data[i], 2);
    if (stampMs >= 0) appendHex(out, static_cast<uint32_t>(stampMs % 60000), 4);
    out += kOk;
}

bool Acceptance::passes(const can_message_t& m) const {
    uint32_t word = 0;
    uint32_t compared = 0;
    if (m.mode != 0) {
        word = (m.id & 0x1FFFFFFF) << 3 | (m.rtr ? 1u : 0u) << 2;
        compared = 0xFFFFFFFC;
    } else {
        // Identifier and RTR, then the data bytes the frame has.
        word = (m.id & 0x7FF) << 21 | (m.rtr ? 1u : 0u) << 20;
        compared = 0xFFF00000;
        if (!m.rtr && m.dlc >= 1) {
            word |= static_cast<uint32_t>(m.data[0]) << 8;
            compared |= 0xFF00;
        }
        if (!m.rtr && m.dlc >= 2) {
            word |= m.data[1];
            compared |= 0xFF;
        }
    }
    return ((word ^ code) & ~mask & compared) == 0;
}

uint8_t flagsOfErrorStatus(uint32_t status) {
    const ErrorStatus s = decodeErrorStatus(status);
    uint8_t flags = 0;
    if (s.warning) flags |= 0x04;
    if (s.passive) flags |= 0x20;
    if (s.busOff || s.busError()) flags |= 0x80;
    return flags;
}

void Channel::command(const std::string& line, std::string& out) {
    const char kind = line.empty() ? '\0' : line[0];
    const bool closed = !open_;
    switch (kind) {
        case '\0':
            // A lone CR: clients send a few to flush a half-typed command. A NUL before a
            // command is line noise: the command is not taken.
            if (line.empty()) {
                out += kOk;
                return;
            }
            break;
        case 'S':
            if (line.size() == 2 && closed && speedOfDigit(line[1])) {
                speed_ = speedOfDigit(line[1]);
                out += kOk;
                return;
            }
            break;
        case 'O':
        case 'L':
            if (line.size() == 1 && closed && port_.open(speed_, kind == 'L', acceptance_)) {
                open_ = true;
                listenOnly_ = kind == 'L';
                flags_ = 0;
                out += kOk;
                return;
            }
            break;
        case 'C':
            if (line.size() == 1 && open_) {
                port_.close();
                open_ = false;
                out += kOk;
                return;
            }
            break;
        case 't':
        case 'T':
        case 'r':
        case 'R':
            if (open_ && !listenOnly_) {
                const auto m = parseFrame(line);
                if (m && port_.send(*m)) {
                    out += kind == 't' || kind == 'r' ? 'z' : 'Z';
                    out += kOk;
                    return;
                }
            }
            break;
        case 'F':
            if (line.size() == 1 && open_) {
                out += 'F';
                appendHex(out, flags_, 2);
                out += kOk;
                flags_ = 0;
                return;
            }
            break;
        case 'V':
            if (line.size() == 1) {
                out += 'V' + identity_.version + kOk;
                return;
            }
            break;
        case 'v':
            if (line.size() == 1) {
                out += 'v' + identity_.software + kOk;
                return;
            }
            break;
        case 'N':
            if (line.size() == 1) {
                out += 'N' + identity_.serial + kOk;
                return;
            }
            break;
        case 'Z':
            if (line.size() == 2 && closed && (line[1] == '0' || line[1] == '1')) {
                timestamps_ = line[1] == '1';
                out += kOk;
                return;
            }
            break;
        case 'M':
        case 'm':
            if (line.size() == 9 && closed) {
                if (const auto v = hexField(line, 1, 8)) {
                    (kind == 'M' ? acceptance_.code : acceptance_.mask) = *v;
                    out += kOk;
                    return;
                }
            }
            break;
        default:  // s (bit timing registers) and everything else
            break;
    }
    out += kError;
}

void Channel::reset() {
    if (open_) port_.close();
    open_ = false;
    listenOnly_ = false;
    timestamps_ = false;
    flags_ = 0;
    speed_.reset();
    acceptance_ = Acceptance{};
}

std::string versionDigits(unsigned main, unsigned revision) {
    std::string out = "10";
    out += static_cast<char>('0' + (main > 9 ? 9 : main));
    out += static_cast<char>('0' + (revision > 9 ? 9 : revision));
    return out;
}

std::string softwareDigits(unsigned main, unsigned revision) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u%02u", main > 99 ? 99 : main,
                  revision > 99 ? 99 : revision);
    return text;
}

bool Channel::frame(const can_message_t& m, int64_t micros, std::string& out) const {
    if (!open_ || !acceptance_.passes(m)) return false;
    appendFrame(out, m, timestamps_ ? static_cast<int>(micros / 1000 % 60000) : -1);
    return true;
}

}  // namespace mivo::cli::slcan
