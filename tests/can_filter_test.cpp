// The tool's host-side identifier filters in candump's notation.
#include <gtest/gtest.h>

#include "log/CanFilter.h"
#include "output/Output.h"

namespace {

using namespace mivo::cli;

// These three values are what passes() is asked with, so data bytes play no part in filtering. The
// constants below are near misses of each other: ext123 has the same number as std123 and differs
// in the extended flag, while extFef1Other differs from extFef1 in the lowest byte, which a mask
// such as 03FFFF00 leaves out.
struct Frame {
    uint32_t id;
    bool extended;
    bool remote;
};
constexpr Frame std123{0x123, false, false};
constexpr Frame std124{0x124, false, false};
constexpr Frame rtr123{0x123, false, true};
constexpr Frame ext123{0x00000123, true, false};
constexpr Frame extFef1{0x18FEF100, true, false};
constexpr Frame extFef1Other{0x18FEF117, true, false};
constexpr Frame extFee0{0x18FEE000, true, false};

TEST(CanFilter, MatchesAsSocketCanDoes) {
    // For the j case, 18FEF100 and 18FEE000 both give 00FE0000 under mask 03FF0000 and so meet the
    // first filter; the inverted second one then turns away exactly 18FEF100. In C00007FF the two
    // top bits compare SocketCAN's extended and remote flags, which is why rtr123 and ext123 are
    // blocked there.
    struct Case {
        std::vector<std::string> args;
        std::vector<Frame> pass, block;
    } cases[] = {
        {{}, {std123, extFef1, rtr123}, {}},
        // Without the extended bit in the mask, a standard filter also takes the 29-bit frame
        // with the same low bits, as candump's does.
        {{"123:7FF"}, {std123, rtr123, ext123}, {std124, extFef1}},
        {{"123:C00007FF"}, {std123}, {rtr123, ext123, std124}},
        {{"18FEF100:1FFFFFFF"}, {extFef1}, {extFef1Other, std123, ext123}},
        {{"18FEF100:03FFFF00"}, {extFef1, extFef1Other}, {extFee0}},
        {{"123~7FF"}, {std124, extFef1}, {std123, ext123}},
        // Several filters: any one passes a frame, in one argument or several.
        {{"123:7FF,124:7FF"}, {std123, std124}, {extFef1}},
        {{"123:7FF", "18FEF100:1FFFFFFF"}, {std123, extFef1}, {std124, extFee0}},
        // j: every filter must match.
        {{"18FEF100:03FF0000,18FEF100~1FFFFFFF,j"}, {extFef1Other, extFee0}, {extFef1, std123}},
    };
    for (const Case& c : cases) {
        const CanFilters f = CanFilters::parse(c.args);
        for (const Frame& p : c.pass)
            EXPECT_TRUE(f.passes(p.id, p.extended, p.remote))
                << testing::PrintToString(c.args) << " should pass " << std::hex << p.id;
        for (const Frame& b : c.block)
            EXPECT_FALSE(f.passes(b.id, b.extended, b.remote))
                << testing::PrintToString(c.args) << " should block " << std::hex << b.id;
    }
}

TEST(CanFilter, RefusesWithTheReason) {
    // The digit count picks the limit: 800 has three digits and exceeds 7FF, 3FFFFFFF has eight
    // and exceeds 1FFFFFFF.
    struct Case {
        const char* arg;
        const char* reason;
    } cases[] = {
        {"123", "no ':' or '~'"},
        {"123:", "mask is not"},
        {":7FF", "identifier is not"},
        {"0x123:7FF", "identifier is not"},
        {"12G:7FF", "identifier is not"},
        {"123:123456789", "mask is not"},
        {"800:7FF", "above 7FF"},
        {"3FFFFFFF:1FFFFFFF", "above 1FFFFFFF"},
        {"123:7FF,,124:7FF", "empty filter"},
        {"#FFFFFFFF", "error-frame masks"},
    };
    for (const Case& c : cases) {
        try {
            CanFilters::parse({c.arg});
            ADD_FAILURE() << c.arg << " was taken";
        } catch (const BadCommandLine& e) {
            // A fragment of the message is enough, so the wording around it may change.
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
                << c.arg << ": " << e.what();
        }
    }
}

}  // namespace
