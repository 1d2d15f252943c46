// The tool's JSON numbers: the shortest text that reads back as the same value, for floats
// as floats (not their widened doubles) and for doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "output/Json.h"

namespace {

using mivo::cli::JsonLine;

template <typename T>
std::string number(T value) {
    const std::string line = JsonLine().add("v", value).str();
    return line.substr(5, line.size() - 6);  // {"v":...}
}

TEST(JsonLine, FloatsPrintTheShortestTextOfTheFloat) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {73.32f, "73.32"},
        {0.1f, "0.1"},
        {737.75f, "737.75"},
        {-40.0f, "-40"},
        {16777216.0f, "16777216"},
        {123456.79f, "123456.79"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = number(c.value);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value);
    }
}

TEST(JsonLine, DoublesReadBackExactly) {
    for (const double v : {0.1, 100.0 / 255.0, 1726.0, -8192.0, 429496729.5, 1e-300, 5e-324}) {
        SCOPED_TRACE(v);
        const std::string text = number(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v);
        EXPECT_LE(text.size(), 24u);
    }
    // Whole numbers are written out, up to where the exponent is the shorter and exact form.
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.1, "0.1"},
                 {1726.0, "1726"},
                 {40.0, "40"},
                 {-40.0, "-40"},
                 {1e16, "10000000000000000"},
                 {2e20, "2e+20"},
                 {1e-7, "1e-07"}};
    for (const auto& c : cases) {
        EXPECT_EQ(number(c.value), c.text);
    }
}

TEST(JsonLine, NumbersThatJsonCannotCarryAreNull) {
    EXPECT_EQ(number(std::nanf("")), "null");
    EXPECT_EQ(number(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(number(-std::numeric_limits<double>::infinity()), "null");
}

}  // namespace
