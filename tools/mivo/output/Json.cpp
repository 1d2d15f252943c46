#include "output/Json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace mivo::cli {

std::string jsonString(std::string_view text) {
    // Most text is plain ASCII (names, hex data): quoted as it is.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
        std::string out;
        out.reserve(text.size() + 2);
        out += '"';
        out.append(text);
        out += '"';
        return out;
    }
    // Anything else through nlohmann-json's writer, which escapes what JSON needs and writes
    // U+FFFD for each byte that is not part of valid UTF-8 (an echoed command, a device name).
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonLine& JsonLine::addRaw(std::string_view key, const std::string& valueText) {
    if (!body_.empty()) body_ += ',';
    body_ += jsonString(key);
    body_ += ':';
    body_ += valueText;
    return *this;
}

JsonLine& JsonLine::add(std::string_view key, std::string_view value) {
    return addRaw(key, jsonString(value));
}

JsonLine& JsonLine::add(std::string_view key, bool value) {
    return addRaw(key, value ? "true" : "false");
}

namespace {

// The fewest significant digits that read back as the same value of type T: 739.75, not
// 739.75000000000000; 73.32 for the float 73.32f, not its widened 73.31999969482422.
template <typename T>
std::string shortest(T value, int maxDigits, T (*readBack)(const char*, char**)) {
    char buf[40];
    for (int digits = 1; digits <= maxDigits; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(value));
        if (readBack(buf, nullptr) == value) break;
    }
    // A whole number short of all its digits comes out as 4e+01: write it out, 40.
    const double magnitude = std::fabs(static_cast<double>(value));
    if (std::strchr(buf, 'e') && magnitude >= 1 && magnitude < 1e17) {
        std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(value));
    }
    return buf;
}

}  // namespace

JsonLine& JsonLine::add(std::string_view key, double value) {
    if (!std::isfinite(value)) return addNull(key);
    return addRaw(key, shortest<double>(value, 17, std::strtod));
}

JsonLine& JsonLine::add(std::string_view key, float value) {
    if (!std::isfinite(value)) return addNull(key);
    return addRaw(key, shortest<float>(value, 9, std::strtof));
}

JsonLine& JsonLine::add(std::string_view key, const JsonLine& object) {
    return addRaw(key, object.str());
}

JsonLine& JsonLine::add(std::string_view key, const std::vector<unsigned>& numbers) {
    std::string list = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) list += ',';
        list += std::to_string(numbers[i]);
    }
    return addRaw(key, list + "]");
}

JsonLine& JsonLine::add(std::string_view key, const std::vector<JsonLine>& objects) {
    std::string list = "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i > 0) list += ',';
        list += objects[i].str();
    }
    return addRaw(key, list + "]");
}

JsonLine& JsonLine::addNull(std::string_view key) {
    return addRaw(key, "null");
}

JsonLine& JsonLine::addHex(std::string_view key, const uint8_t* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return add(key, hex);
}

JsonLine& JsonLine::addSeconds(std::string_view key, int64_t micros) {
    const bool negative = micros < 0;
    const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(micros)
                                                  : static_cast<unsigned long long>(micros);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%llu.%06llu", negative ? "-" : "", magnitude / 1000000,
                  magnitude % 1000000);
    return addRaw(key, buf);
}

}  // namespace mivo::cli
