// The lost-box watch of the web console and the bridge against simulated boxes on real
// pseudo-terminals, reached through a link of their own as udev's /dev/serial/by-id names give
// them: the loss, a reopen only once a period, another box told from the same one by its
// firmware, and a simulated box never looked for again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SimBox.h"
#include "box/BoxWatch.h"
#include "box/Connection.h"

namespace {

using mivo::cli::BoxWatch;
using mivo::cli::Connection;
using mivo::cli::ConnectionOptions;
using Change = BoxWatch::Change;
using namespace std::chrono_literals;

std::unique_ptr<mivo::sim::SimBox> startBox(uint8_t fwRevision) {
    mivo::sim::Options o;
    o.fwRevision = fwRevision;
    o.canPeriodMs = 0;  // quiet: the watch is about the port, not the traffic
    o.j1939EnginePeriodMs = 0;
    o.j1939SpeedPeriodMs = 0;
    auto box = std::make_unique<mivo::sim::SimBox>(o);
    EXPECT_TRUE(box->start());
    return box;
}

// Wakes when the library announces the port's loss, as the console's watcher does.
struct LossWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool lost = false;

    void listen(Connection& link, BoxWatch& watch) {
        link.sdk().pPortE->add_PortEvent([this, &watch] {
            watch.announce();
            {
                std::lock_guard<std::mutex> lock(mutex);
                lost = true;
            }
            cv.notify_all();
            return 0;
        });
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        const bool came = cv.wait_for(lock, 10s, [this] { return lost; });
        lost = false;
        return came;
    }
};

// From due() on; a look before it changes nothing.
Change lookWhenDue(BoxWatch& watch) {
    EXPECT_EQ(watch.look(), Change::None);
    std::this_thread::sleep_until(watch.due());
    return watch.look();
}

class BoxWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/mivo-watch-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        link_ = dir_ + "/box";
    }
    void TearDown() override {
        ::unlink(link_.c_str());
        ::rmdir(dir_.c_str());
    }
    // The link names `box`'s terminal from now on.
    void plug(const mivo::sim::SimBox& box) {
        const std::string fresh = link_ + ".new";
        ASSERT_EQ(::symlink(box.path().c_str(), fresh.c_str()), 0);
        ASSERT_EQ(::rename(fresh.c_str(), link_.c_str()), 0);
    }

    // As udev takes the link away when the box is unplugged; the terminal's number may soon
    // be another program's.
    void unplug(mivo::sim::SimBox& box) {
        box.stop();
        ::unlink(link_.c_str());
    }

    std::string dir_;
    std::string link_;
};

TEST_F(BoxWatchTest, LossThenAnotherBoxThenTheSameOneAgain) {
    auto first = startBox(4);
    plug(*first);
    ConnectionOptions options;
    options.port = link_;
    options.baud = 921600;
    Connection link(options);
    BoxWatch watch(link);
    LossWait loss;
    loss.listen(link, watch);
    EXPECT_EQ(watch.identity().firmware, "1.4.2 (year 26, week 51)");
    EXPECT_EQ(watch.look(), Change::None);  // the first look, with the box there

    unplug(*first);
    ASSERT_TRUE(loss.wait());
    EXPECT_EQ(watch.look(), Change::Lost);
    EXPECT_TRUE(watch.away());
    EXPECT_EQ(lookWhenDue(watch), Change::None);  // nothing at the path yet

    auto second = startBox(9);
    plug(*second);
    EXPECT_EQ(lookWhenDue(watch), Change::Another);
    EXPECT_FALSE(watch.away());
    EXPECT_EQ(watch.identity().firmware, "1.9.2 (year 26, week 51)");
    EXPECT_EQ(watch.previous().firmware, "1.4.2 (year 26, week 51)");
    EXPECT_TRUE(watch.announced());  // a loss before the callbacks are back is looked for
    loss.listen(link, watch);        // the open dropped them
    EXPECT_EQ(watch.look(), Change::None);

    unplug(*second);
    ASSERT_TRUE(loss.wait());
    EXPECT_EQ(watch.look(), Change::Lost);
    auto third = startBox(9);
    plug(*third);
    EXPECT_EQ(lookWhenDue(watch), Change::Back);
    EXPECT_EQ(watch.identity().sku, "MIVO-SIM");
    unplug(*third);
}

TEST_F(BoxWatchTest, ASimulatedBoxIsNotLookedForAgain) {
    ConnectionOptions options;
    options.simulate = true;
    Connection link(options);
    BoxWatch watch(link);
    LossWait loss;
    loss.listen(link, watch);
    link.simulator()->stop();
    ASSERT_TRUE(loss.wait());
    EXPECT_EQ(watch.look(), Change::Lost);
    EXPECT_EQ(lookWhenDue(watch), Change::None);
    EXPECT_TRUE(watch.away());
}

}  // namespace
