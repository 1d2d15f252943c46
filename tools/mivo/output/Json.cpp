#include "output/Json.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace mivo::cli {

namespace {

using Json = nlohmann::ordered_json;

// Control characters, quote and backslash escaped; each byte that is not part of valid UTF-8
// (an echoed command, a device name) written as U+FFFD.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A number as its shortest text: a whole one of fewer than 18 digits as an integer (40, not
// 4e+01 or 40.0), any other as the shortest decimal that reads back as the same double.
Json number(double value) {
    if (!std::isfinite(value)) return nullptr;
    if (value == std::trunc(value) && std::fabs(value) < 1e17) {
        return static_cast<int64_t>(value);
    }
    return value;
}

}  // namespace

std::string jsonString(std::string_view text) {
    return dump(Json(text));
}

JsonLine& JsonLine::put(std::string_view key, Json value) {
    // Appended as given, without looking for the key: the fields keep the order they came in.
    auto& fields = *object_.get_ptr<Json::object_t*>();
    if (fields.empty()) fields.reserve(16);
    fields.emplace_back(std::string(key), std::move(value));
    return *this;
}

std::string JsonLine::str() const {
    return dump(object_);
}

std::string JsonLine::fields() const {
    std::string text = str();
    return text.substr(1, text.size() - 2);
}

JsonLine& JsonLine::add(std::string_view key, std::string_view value) {
    return put(key, Json(value));
}

JsonLine& JsonLine::add(std::string_view key, bool value) {
    return put(key, value);
}

JsonLine& JsonLine::add(std::string_view key, double value) {
    return put(key, number(value));
}

JsonLine& JsonLine::add(std::string_view key, float value) {
    if (!std::isfinite(value)) return addNull(key);
    // The float's own shortest decimal (73.32 for 73.32f), read as the double nearest to it,
    // whose shortest decimal is that same text: not the widened 73.31999969482422.
    char buf[32];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    double nearest = 0;
    std::from_chars(buf, written.ptr, nearest);
    return put(key, number(nearest));
}

JsonLine& JsonLine::add(std::string_view key, const JsonLine& object) {
    return put(key, object.object_);
}

JsonLine& JsonLine::add(std::string_view key, JsonLine&& object) {
    return put(key, std::move(object.object_));
}

JsonLine& JsonLine::add(std::string_view key, const std::vector<unsigned>& numbers) {
    return put(key, Json(numbers));
}

JsonLine& JsonLine::add(std::string_view key, const std::vector<JsonLine>& objects) {
    Json list = Json::array();
    list.get_ptr<Json::array_t*>()->reserve(objects.size());
    for (const JsonLine& o : objects)
        list.push_back(o.object_);
    return put(key, std::move(list));
}

JsonLine& JsonLine::add(std::string_view key, std::vector<JsonLine>&& objects) {
    Json list = Json::array();
    list.get_ptr<Json::array_t*>()->reserve(objects.size());
    for (JsonLine& o : objects)
        list.push_back(std::move(o.object_));
    objects.clear();
    return put(key, std::move(list));
}

JsonLine& JsonLine::addNull(std::string_view key) {
    return put(key, nullptr);
}

JsonLine& JsonLine::addHex(std::string_view key, const uint8_t* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return put(key, std::move(hex));
}

JsonLine& JsonLine::addSeconds(std::string_view key, int64_t micros) {
    // The quotient is the double nearest to the exact decimal, whose shortest text is that
    // decimal for any time a clock gives (2^53 microseconds are 285 years).
    return put(key, static_cast<double>(micros) / 1e6);
}

}  // namespace mivo::cli
