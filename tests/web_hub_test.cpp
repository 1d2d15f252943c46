// The web console's gathering of the box's streams: bounded tables and histories that count
// what they leave out, and updates that carry only what changed since the version a browser
// last saw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "web/WebHub.h"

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

TEST(WebHub, SignalPlotsCarryEachValueOnceAndHistoriesAreBounded) {
    // M: two bytes; then enough messages of 64 one-bit signals to pass the histories' bound.
    std::string text =
        "VERSION \"\"\nBU_: E\nBO_ 256 M: 8 E\n SG_ A : 0|8@1+ (1,0) [0|255] \"V\" E\n"
        " SG_ B : 8|8@1+ (1,0) [0|255] \"\" E\n";
    const std::size_t wide = WebHub::kSignalHistories / 64 + 1;
    for (std::size_t m = 0; m < wide; ++m) {
        text += "BO_ " + std::to_string(512 + m) + " W" + std::to_string(m) + ": 8 E\n";
        for (int b = 0; b < 64; ++b)
            text += " SG_ S" + std::to_string(b) + " : " + std::to_string(b) +
                    "|1@1+ (1,0) [0|1] \"\" E\n";
    }
    const mivo::dbc::Database db = mivo::dbc::Database::parse(text);
    mivo::dbc::Decoded d;
    WebHub hub;
    uint8_t data[8] = {};
    for (std::size_t i = 0; i < WebHub::kHistory + 5; ++i) {
        data[0] = static_cast<uint8_t>(i);
        ASSERT_TRUE(db.decode(256, false, data, 8, d));
        hub.addSignals(static_cast<int64_t>(i), 0, d);
    }
    for (std::size_t m = 0; m < wide; ++m) {
        ASSERT_TRUE(db.decode(static_cast<uint32_t>(512 + m), false, data, 8, d));
        hub.addSignals(1, 1, d);
    }
    const WebHub::SignalKey plot{0, "M", "A"};
    uint64_t seen = 0;
    const json first = json::parse(hub.updateSince(seen, nullptr, &plot));
    const json& points = first["plot"]["points"];
    ASSERT_EQ(points.size(), WebHub::kHistory);  // the newest
    EXPECT_EQ(points.back()["v"], (WebHub::kHistory + 4) & 0xFF);
    ASSERT_EQ(first["signals"].size(), wide + 1);
    std::size_t withHistory = 0;
    for (const json& row : first["signals"]) {
        for (const json& s : row["signals"])
            withHistory += s["history"].get<bool>();
    }
    EXPECT_EQ(withHistory, WebHub::kSignalHistories);
    const json& m = first["signals"][0];
    EXPECT_EQ(
        (std::vector<std::string>{m["message"], m["signals"][0]["name"], m["signals"][0]["unit"]}),
        (std::vector<std::string>{"M", "A", "V"}));

    // Later updates carry only the values that came since, and only the rows that changed.
    data[0] = 200;
    ASSERT_TRUE(db.decode(256, false, data, 8, d));
    hub.addSignals(9000, 0, d);
    const json next = json::parse(hub.updateSince(seen, nullptr, &plot));
    ASSERT_EQ(next["plot"]["points"].size(), 1u);
    EXPECT_EQ(next["plot"]["points"][0]["v"], 200);
    ASSERT_EQ(next["signals"].size(), 1u);
    EXPECT_EQ(next["signals"][0]["count"], WebHub::kHistory + 6);
    const WebHub::SignalKey unknown{1, "M", "A"};  // M never came on port 1
    EXPECT_TRUE(json::parse(hub.updateSince(seen, nullptr, &unknown))["plot"]["points"].empty());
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

// Event streams: one update a tick, built once and shared by the streams that saw the tick
// before; a new or lagging stream gets one of its own up to the tick, and nothing twice.
class WebHubStreams : public ::testing::Test {
  protected:
    WebHub hub{std::chrono::milliseconds(1)};
    std::vector<WebHub::Piece> pieces;

    // The next update of `s` as the page reads it; null when none came within 2 s.
    json next(WebHub::Stream& s) {
        if (!hub.nextUpdate(s, std::chrono::steady_clock::now() + std::chrono::seconds(2), pieces))
            return nullptr;
        std::string event;
        for (const WebHub::Piece& p : pieces)
            event += *p;
        EXPECT_EQ(event.substr(0, 6), "data: ");
        EXPECT_EQ(event.substr(event.size() - 2), "\n\n");
        return json::parse(event.substr(6));
    }
    void event(const std::string& text) { hub.addEvent("info", mivo::cli::JsonLine(), text); }
    static std::vector<std::string> texts(const json& u) {
        std::vector<std::string> list;
        for (const json& e : u["events"])
            list.push_back(e["text"]);
        return list;
    }
};

TEST_F(WebHubStreams, StreamsOfATickShareItsUpdateAndNewOrLaggingOnesGetNothingTwice) {
    WebHub::Stream a, b, tracer;
    tracer.trace = true;
    event("one");
    hub.addCan(1, frame(0, 0x100, {1}));
    EXPECT_TRUE(next(a)["full"]);
    const WebHub::Piece common = pieces[0];
    EXPECT_EQ(texts(next(b)), std::vector<std::string>{"one"});
    EXPECT_EQ(pieces[0], common);  // the same string, not a copy
    EXPECT_EQ(next(tracer)["trace"].size(), 1u);
    EXPECT_EQ(pieces[0], common);

    event("two");
    hub.addCan(2, frame(0, 0x100, {2}));
    hub.addCan(3, frame(1, 0x200, {3}));
    json u = next(a);
    EXPECT_FALSE(u["full"]);
    EXPECT_EQ(texts(u), std::vector<std::string>{"two"});
    EXPECT_EQ(u["can"].size(), 2u);
    EXPECT_EQ(texts(next(tracer)), std::vector<std::string>{"two"});

    // b missed two ticks: one update of its own brings it to the newest, each event once.
    event("three");
    EXPECT_EQ(texts(next(a)), (std::vector<std::string>{"three"}));
    EXPECT_EQ(hub.updateCounts().catchUps, 0u);
    u = next(b);
    EXPECT_EQ(texts(u), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(u["can"].size(), 2u);
    EXPECT_EQ(hub.updateCounts().catchUps, 1u);
    EXPECT_EQ(hub.updateCounts().ticks, 3u);

    // A newcomer: the whole state and the events so far, then the ticks of the others.
    WebHub::Stream late;
    late.trace = true;
    u = next(late);
    EXPECT_TRUE(u["full"]);
    EXPECT_EQ(texts(u), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(u["trace"].size(), 3u);
    EXPECT_EQ(u["trace_skipped"], 0);
    event("four");
    hub.addCan(4, frame(0, 0x100, {4}));
    EXPECT_EQ(texts(next(a)), (std::vector<std::string>{"four"}));
    const WebHub::Piece shared = pieces[0];
    u = next(late);
    EXPECT_EQ(pieces[0], shared);
    EXPECT_EQ(texts(u), (std::vector<std::string>{"four"}));
    ASSERT_EQ(u["trace"].size(), 1u);
    EXPECT_EQ(u["trace"][0]["d"], "04");
}

TEST_F(WebHubStreams, WaitsEndAtTheDeadlineWithoutChangesAndAtStop) {
    WebHub::Stream s;
    hub.addCan(1, frame(0, 0x100, {1}));
    ASSERT_FALSE(next(s).is_null());
    EXPECT_FALSE(hub.nextUpdate(s, std::chrono::steady_clock::now() + std::chrono::milliseconds(20),
                                pieces));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hub.stop();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        hub.nextUpdate(s, std::chrono::steady_clock::now() + std::chrono::seconds(30), pieces));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    stopper.join();
}

}  // namespace
