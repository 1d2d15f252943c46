// The MQTT bridge's outbox files: order, the size bound, and what a restart reads back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/Outbox.h"
#include "output/Output.h"

// The tool's notes on standard error, kept here to be looked at.
namespace mivo::cli {
std::vector<std::string> notes;
void note(const std::string& text) {
    notes.push_back(text);
}
}  // namespace mivo::cli

namespace {

using mivo::cli::bridge::Kept;
using mivo::cli::bridge::Outbox;
namespace fs = std::filesystem;

class OutboxFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/outbox-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        dir_ = root_ + "/outbox";
    }
    void TearDown() override { fs::remove_all(root_); }

    static Kept record(int n) {
        return {"fleet/can/0", "{\"seq\":" + std::to_string(n) + ",\"data\":\"0011223344556677\"}",
                1, 1};
    }
    // The seq of each message taken from the outbox, until it is empty.
    static std::vector<int> drain(Outbox& box) {
        std::vector<int> seqs;
        while (const Kept* m = box.front()) {
            seqs.push_back(std::stoi(m->payload.substr(7)));
            box.pop();
        }
        return seqs;
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> r;
        for (int i = from; i <= to; ++i)
            r.push_back(i);
        return r;
    }
    std::size_t bytesOnDisk() const {
        std::size_t total = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            total += fs::file_size(e.path());
        return total;
    }

    std::string root_, dir_;
};

TEST_F(OutboxFiles, ARestartReadsOnWhereTheLastRunStopped) {
    {
        Outbox box(dir_, 1 << 20, "client");
        for (int i = 1; i <= 500; ++i)
            ASSERT_EQ(box.push(record(i)), 0u);
        // Taken while more are written, across segments.
        for (int i = 1; i <= 120; ++i) {
            ASSERT_NE(box.front(), nullptr);
            box.pop();
        }
        ASSERT_EQ(box.push(record(501)), 0u);
        // Handed to the broker and never confirmed: before all the others.
        ASSERT_EQ(box.pushFront({record(119), record(120)}), 0u);
        ASSERT_TRUE(box.sync());
    }
    Outbox again(dir_, 1 << 20, "client");
    EXPECT_EQ(again.records(), 383u);
    EXPECT_EQ(again.corrupt(), 0u);
    std::vector<int> expected = range(119, 501);
    EXPECT_EQ(drain(again), expected);
    EXPECT_TRUE(fs::is_empty(dir_));  // all taken: no file left
}

TEST_F(OutboxFiles, AFullOutboxDropsTheOldestAndCountsThem) {
    const std::size_t limit = 8192;
    Outbox box(dir_, limit, "client");
    std::size_t dropped = 0;
    for (int i = 1; i <= 1000; ++i) {
        dropped += box.push(record(i));
        ASSERT_LE(bytesOnDisk(), limit);
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(dropped + box.records(), 1000u);
    const std::vector<int> kept = drain(box);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept, range(kept.front(), 1000));  // the newest, unbroken
    // Unconfirmed ones put in front of a full outbox are the oldest: they go first.
    for (int i = 1; i <= 60; ++i)
        box.push(record(1000 + i));
    std::vector<Kept> many;
    for (int i = 1; i <= 200; ++i)
        many.push_back(record(i));
    EXPECT_EQ(box.pushFront(many) + box.records(), 260u);
    EXPECT_LE(bytesOnDisk(), limit);
}

TEST_F(OutboxFiles, ALowerBoundAtTheNextStartDropsTheOldestAndCountsThem) {
    {
        Outbox box(dir_, 1 << 20, "client");
        for (int i = 1; i <= 300; ++i)
            box.push(record(i));
    }
    Outbox smaller(dir_, 8192, "client");
    EXPECT_GT(smaller.droppedAtOpen(), 0u);
    EXPECT_EQ(smaller.droppedAtOpen() + smaller.records(), 300u);
    EXPECT_LE(bytesOnDisk(), 8192u);
    const std::vector<int> kept = drain(smaller);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept, range(kept.front(), 300));
}

TEST_F(OutboxFiles, AMessageLargerThanTheBoundIsCountedNotKept) {
    Outbox box(dir_, 4096, "client");
    Kept big = record(1);
    big.payload.assign(5000, 'x');
    big.records = 7;
    EXPECT_EQ(box.push(big), 7u);
    EXPECT_TRUE(box.empty());
}

}  // namespace
