// One JSON object on one line, built field by field: the --json form of every record the tool
// prints. Numbers stay numbers, byte data becomes a hex string, text is escaped. nlohmann-json
// holds the object and writes it; fields come out in the order they were added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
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
            return put(key, static_cast<int64_t>(value));
        } else {
            return put(key, static_cast<uint64_t>(value));
        }
    }
    // Shortest form that reads back as the same double; null when not finite.
    JsonLine& add(std::string_view key, double value);
    // Shortest form that reads back as the same float (73.32, not 73.31999969482422); null
    // when not finite.
    JsonLine& add(std::string_view key, float value);
    JsonLine& add(std::string_view key, const JsonLine& object);
    JsonLine& add(std::string_view key, JsonLine&& object);
    JsonLine& add(std::string_view key, const std::vector<unsigned>& numbers);
    // An array of objects: [{...},{...}].
    JsonLine& add(std::string_view key, const std::vector<JsonLine>& objects);
    JsonLine& add(std::string_view key, std::vector<JsonLine>&& objects);
    JsonLine& addNull(std::string_view key);
    // Bytes as one upper-case hex string without separators: "DEADBEEF".
    JsonLine& addHex(std::string_view key, const uint8_t* bytes, std::size_t count);
    // Microseconds since the epoch as seconds, exact to the microsecond (1700000000.123456,
    // 1700000000.5; a whole second as 1700000000.0, so that it reads as a fraction too).
    JsonLine& addSeconds(std::string_view key, int64_t micros);

    // The object, without a line end.
    std::string str() const;
    // The fields without the braces, for an object put together from parts built apart.
    std::string fields() const;

  private:
    JsonLine& put(std::string_view key, nlohmann::ordered_json value);
    nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
};

}  // namespace mivo::cli
