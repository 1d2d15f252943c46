// What mivo can stats counts: the bits of each frame, the bus load and the error states.
#include <gtest/gtest.h>

#include "box/BusStats.h"

namespace {

using KorvelMivoSDK::can_error_t;
using KorvelMivoSDK::can_message_t;
using namespace mivo::cli;

can_message_t msg(uint8_t port, uint32_t id, bool extended, uint8_t dlc, bool remote = false) {
    can_message_t m;
    m.port = port;
    m.id = id;
    m.mode = extended ? 1 : 0;
    m.dlc = dlc;
    m.rtr = remote ? 1 : 0;
    return m;
}

TEST(BusStats, FrameBits) {
    struct Case {
        can_message_t m;
        unsigned bits;
    } cases[] = {
        {msg(0, 0x123, false, 0), 47},       {msg(0, 0x123, false, 8), 111},
        {msg(0, 0x18FEF100, true, 0), 67},   {msg(0, 0x18FEF100, true, 8), 131},
        {msg(0, 0x123, false, 8, true), 47},  // a remote request carries no data
        {msg(0, 0x123, false, 15), 111},      // a length code above 8 still means 8 bytes
    };
    for (const Case& c : cases)
        EXPECT_EQ(frameBits(c.m), c.bits) << c.m.id << " dlc " << int(c.m.dlc);
}

TEST(BusStats, CountsPerPortAndIdentifierAndLoad) {
    BusStats s;
    for (int i = 0; i < 1000; ++i)
        s.frame(msg(0, 0x123, false, 8));
    for (int i = 0; i < 500; ++i)
        s.frame(msg(1, 0x123, true, 0));  // another identifier than the 11-bit 0x123
    s.frame(msg(1, 0x7FF, false, 1));
    const auto& ports = s.ports();
    EXPECT_EQ(ports[0].frames, 1000u);
    EXPECT_EQ(ports[0].bits, 111000u);
    EXPECT_EQ(ports[1].ids.size(), 2u);
    EXPECT_EQ(ports[1].ids.at({true, 0x123}), 500u);
    EXPECT_EQ(ports[1].ids.at({false, 0x7FF}), 1u);
    // 111000 bits in one second at 500 kbit/s; twice as long at 250 kbit/s.
    EXPECT_DOUBLE_EQ(*BusStats::loadPercent(ports[0].bits, 500000, 1.0), 22.2);
    EXPECT_DOUBLE_EQ(*BusStats::loadPercent(ports[0].bits, 250000, 2.0), 22.2);
    EXPECT_FALSE(BusStats::loadPercent(ports[0].bits, 0, 1.0));  // the port is off
    EXPECT_FALSE(BusStats::loadPercent(ports[0].bits, 500000, 0));
}

// The one reading of the error status word that every command words in its own form.
TEST(BusStats, ErrorStatesAndRestart) {
    struct Case {
        uint32_t status;
        const char* state;
        unsigned tx, rx, lastError;
        bool busError;
    } cases[] = {
        {0x00000000, "error active", 0, 0, 0, false},
        {0x00600001, "error warning", 0x60, 0, 0, false},
        {0x80000003, "error passive", 0, 0x80, 0, false},  // passive outranks warning
        {0xFF010007, "bus off", 1, 0xFF, 0, false},
        {0x00000030, "error active", 0, 0, 3, true},   // a last error code alone changes no state
        {0x00000070, "error active", 0, 0, 7, false},  // 7: set by software, no error
        {0x0000FF68, "error active", 0, 0, 6, true},   // bits 8-15 and 3 belong to nothing
    };
    for (const Case& c : cases) {
        const ErrorStatus s = decodeErrorStatus(c.status);
        EXPECT_STREQ(busStateWords(s.state()), c.state) << std::hex << c.status;
        EXPECT_EQ(s.txErrors, c.tx) << std::hex << c.status;
        EXPECT_EQ(s.rxErrors, c.rx) << std::hex << c.status;
        EXPECT_EQ(s.lastError, c.lastError) << std::hex << c.status;
        EXPECT_EQ(s.busError(), c.busError) << std::hex << c.status;
    }
    EXPECT_STREQ(lastErrorWords(3), "acknowledgment");
    EXPECT_STREQ(lastErrorWords(7), "none (set by software)");
    BusStats s;
    can_error_t e;
    e.port = 1;
    e.err_status = 0x00600001;
    s.error(e);
    s.frame(msg(1, 0x10, false, 1));
    s.restart();
    EXPECT_EQ(s.ports()[1].frames, 0u);
    EXPECT_EQ(s.ports()[1].errorReports, 0u);
    EXPECT_TRUE(s.ports()[1].ids.empty());
    ASSERT_TRUE(s.ports()[1].state);  // the box has not told another state
    EXPECT_EQ(s.ports()[1].state->state(), BusState::Warning);
    EXPECT_FALSE(s.ports()[0].state);
}

}  // namespace
