// The web console's gathering of the box's streams: bounded tables and histories that count
// what they leave out, and updates that carry only what changed since the version a browser
// last saw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "WebHub.h"

namespace {

using KorvelMivoSDK::can_message_t;
using KorvelMivoSDK::J1939_message_t;
using mivo::cli::WebHub;
using nlohmann::json;

can_message_t frame(uint8_t port, uint32_t id, std::initializer_list<uint8_t> data) {
    can_message_t m;
    m.port = port;
    m.id = id;
    m.mode = id > 0x7FF ? 1 : 0;
    m.dlc = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), m.data.begin());
    return m;
}

json update(WebHub& hub, uint64_t& seen) {
    return json::parse(hub.updateSince(seen));
}

TEST(WebHub, UpdatesCarryOnlyChangedRowsAndTheBytesThatChanged) {
    WebHub hub;
    hub.addCan(1000, frame(0, 0x123, {1, 2, 3, 4}));
    hub.addCan(2000, frame(0, 0x2A0, {9, 9}));
    uint64_t seen = 0;
    const json first = update(hub, seen);
    EXPECT_TRUE(first["full"]);
    ASSERT_EQ(first["can"].size(), 2u);
    EXPECT_EQ(first["can"][0]["changed"], 0x0F);  // everything is new at first

    // Three frames of 0x123 between two updates: one row, the count and the bytes that moved.
    hub.addCan(51000, frame(0, 0x123, {1, 2, 3, 5}));
    hub.addCan(101000, frame(0, 0x123, {1, 7, 3, 6}));
    hub.addCan(151000, frame(0, 0x123, {1, 7, 3, 6}));
    const json next = update(hub, seen);
    EXPECT_FALSE(next["full"]);
    ASSERT_EQ(next["can"].size(), 1u);
    const json& row = next["can"][0];
    EXPECT_EQ(row["id"], 0x123);
    EXPECT_EQ(row["data"], "01070306");
    EXPECT_EQ(row["count"], 4);
    EXPECT_EQ(row["changed"], 0b1010);
    EXPECT_NEAR(row["period_ms"].get<double>(), 50.0, 1e-9);
    EXPECT_FALSE(next.contains("status"));

    const json idle = update(hub, seen);
    EXPECT_TRUE(idle["can"].empty());
    EXPECT_FALSE(hub.waitChange(seen, std::chrono::milliseconds(0)));
    hub.setBox(false, "the box went away");
    EXPECT_TRUE(hub.waitChange(seen, std::chrono::milliseconds(0)));
    EXPECT_EQ(update(hub, seen)["status"]["presence"], "the box went away");
}

TEST(WebHub, TablesAndHistoriesAreBoundedAndCountWhatTheyLeaveOut) {
    WebHub hub;
    for (uint32_t id = 0; id < WebHub::kMaxRows + 10; ++id)
        hub.addCan(id, frame(1, 0x1000 + id, {}));
    J1939_message_t eec1;
    eec1.pgn = 0xF004;
    eec1.dlc = 8;
    for (std::size_t i = 0; i < WebHub::kHistory + 50; ++i) {
        eec1.data[3] = static_cast<uint8_t>(i);
        hub.addJ1939(static_cast<int64_t>(i), eec1);
    }
    uint64_t seen = 0;
    const json u = update(hub, seen);
    EXPECT_EQ(u["counters"]["identifiers"], WebHub::kMaxRows);
    EXPECT_EQ(u["counters"]["rows_dropped"], 10);
    EXPECT_EQ(u["counters"]["frames"], WebHub::kMaxRows + 10);
    EXPECT_EQ(u["can"].size(), WebHub::kMaxRows);
    ASSERT_EQ(u["j1939"].size(), 1u);
    EXPECT_EQ(u["j1939"][0]["name"], "engine speed");
    const json& history = u["history"]["engine speed"];
    ASSERT_EQ(history.size(), WebHub::kHistory);
    // The newest are kept: the last point is the last message's 0.125 rpm steps.
    EXPECT_EQ(history.back()["v"], ((WebHub::kHistory + 49) & 0xFF) * 0.125);
}

TEST(WebHub, CandumpLogHoldsThePortsRecentFramesOfTheShownIdentifiers) {
    WebHub hub;
    for (std::size_t i = 0; i < WebHub::kRecentFrames + 5; ++i) {
        hub.addCan(1700000000000000 + static_cast<int64_t>(i),
                   frame(0, i % 2 ? 0x123 : 0x18FEF100, {0xDE, 0xAD}));
    }
    hub.addCan(1700000001000000, frame(1, 0x123, {0x01}));
    const auto lines = [](const std::string& log) {
        std::istringstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    };
    WebHub::LogSummary summary;
    EXPECT_EQ(lines(hub.candumpLog(0, {}, 0, &summary)), WebHub::kRecentFrames - 1);  // one: can1
    // The six oldest of can0 went out of the ring for the newest; can1 lost nothing.
    EXPECT_EQ(summary.written, WebHub::kRecentFrames - 1);
    EXPECT_EQ(summary.leftOut, 6u);
    EXPECT_EQ(summary.oldestMicros, 1700000000000006);
    hub.candumpLog(1, {}, 0, &summary);
    EXPECT_EQ(summary.leftOut, 0u);
    EXPECT_EQ(summary.written, 1u);
    const std::string only = hub.candumpLog(0, {0x18FEF100});
    EXPECT_EQ(lines(only), WebHub::kRecentFrames / 2);
    EXPECT_EQ(only.substr(only.find(")") + 1, 22), " can0 18FEF100#DEAD\n(1");
    EXPECT_EQ(hub.candumpLog(1, {0x123}), "(1700000001.000000) can1 123#01\n");
    // Paused: nothing received after the table stood still.
    EXPECT_EQ(hub.candumpLog(1, {}, 1700000000999999), "");
    // The ring dropped the oldest six; of frames 6 .. 25 the odd ones are 0x123.
    EXPECT_EQ(lines(hub.candumpLog(0, {0x123}, 1700000000000000 + 25)), 10u);
}

TEST(WebHub, TraceCarriesEveryFrameInOrderAndCountsWhatABatchLeftOut) {
    WebHub hub;
    const auto add = [&](std::size_t n, uint32_t id) {
        for (std::size_t i = 0; i < n; ++i)
            hub.addCan(1700000000000000 + static_cast<int64_t>(i), frame(1, id, {0x01, 0x02}));
    };
    uint64_t seen = 0, seq = 0;
    const auto next = [&] { return json::parse(hub.updateSince(seen, &seq)); };
    add(WebHub::kTraceBatch + 500, 0x100);
    json u = next();
    ASSERT_EQ(u["trace"].size(), WebHub::kTraceBatch);  // a new viewer: the newest batch
    EXPECT_EQ(u["trace_skipped"], 0);
    EXPECT_EQ(u["trace"][0]["id"], 0x100);
    EXPECT_EQ(u["trace"][0]["p"], 1);
    EXPECT_EQ(u["trace"][0]["d"], "0102");
    add(5, 0x200);
    u = next();
    ASSERT_EQ(u["trace"].size(), 5u);
    EXPECT_EQ(u["trace"][4]["id"], 0x200);
    EXPECT_EQ(u["trace_skipped"], 0);
    add(3 * WebHub::kTraceBatch, 0x300);
    u = next();
    EXPECT_EQ(u["trace"].size(), WebHub::kTraceBatch);
    EXPECT_EQ(u["trace_skipped"], 2 * WebHub::kTraceBatch);
    // Without a cursor the update has no trace.
    EXPECT_FALSE(json::parse(hub.updateSince(seen)).contains("trace"));
}

}  // namespace
