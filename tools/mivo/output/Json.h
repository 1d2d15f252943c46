// One JSON object on one line, built field by field: the --json form of every record the tool
// prints. Numbers stay numbers, byte data becomes a hex string, text is escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mivo::cli {

// `text` as a JSON string literal, quotes included, always valid UTF-8: control characters,
// quote and backslash are escaped, and each byte that is not part of valid UTF-8 becomes
// U+FFFD.
std::string jsonString(std::string_view text);

class JsonLine {
  public:
    JsonLine& add(std::string_view key, std::string_view value);
    JsonLine& add(std::string_view key, const char* value) {
        return add(key, std::string_view(value));
    }
    JsonLine& add(std::string_view key, const std::string& value) {
        return add(key, std::string_view(value));
    }
    JsonLine& add(std::string_view key, bool value);
    // Any integer type, uint8_t included, is written as a number.
    template <typename T,
              typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    JsonLine& add(std::string_view key, T value) {
        if constexpr (std::is_signed_v<T>) {
            return addRaw(key, std::to_string(static_cast<long long>(value)));
        } else {
            return addRaw(key, std::to_string(static_cast<unsigned long long>(value)));
        }
    }
    // Shortest form that reads back as the same double; null when not finite.
    JsonLine& add(std::string_view key, double value);
    // Shortest form that reads back as the same float (73.32, not 73.31999969482422); null
    // when not finite.
    JsonLine& add(std::string_view key, float value);
    JsonLine& add(std::string_view key, const JsonLine& object);
    JsonLine& add(std::string_view key, const std::vector<unsigned>& numbers);
    // An array of objects: [{...},{...}].
    JsonLine& add(std::string_view key, const std::vector<JsonLine>& objects);
    JsonLine& addNull(std::string_view key);
    // Bytes as one upper-case hex string without separators: "DEADBEEF".
    JsonLine& addHex(std::string_view key, const uint8_t* bytes, std::size_t count);
    // Microseconds since the epoch as seconds with six exact decimals, like a candump log.
    JsonLine& addSeconds(std::string_view key, int64_t micros);

    // The object, without a line end.
    std::string str() const { return "{" + body_ + "}"; }
    // The fields without the braces, for an object put together from parts built apart.
    const std::string& fields() const { return body_; }

  private:
    JsonLine& addRaw(std::string_view key, const std::string& valueText);
    std::string body_;
};

}  // namespace mivo::cli
