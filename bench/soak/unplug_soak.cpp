// N times per library: open on a fresh pseudo-terminal, stream, pull the plug mid-frame,
// wait until the library reports the port lost, check that a write fails, close. Descriptors and
// threads must end where they started, and the process must be idle afterwards.
//   unplug_soak [count, default 100]
#include <cstdio>
#include <memory>

#include "Engines.h"
#include "SoakBox.h"
#include "support/Eventually.h"
#include "support/Streamer.h"

int main(int argc, char** argv) {
    using namespace mivo::soak;
    const long count = argument(argc, argv, 100);
    int failures = 0;
    forBothLibraries([&](Engine& engine) {
        // Descriptors and threads are counted before the first open of this library, so whatever
        // its rounds leave behind shows up as a difference at the end.
        const int fds = mivo::test::openDescriptors();
        const int threads = mivo::test::threadsBaseline();
        const double cpu0 = mivo::test::cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        long lostNoticed = 0, writesRefused = 0, failedOpens = 0;
        for (long i = 0; i < count; ++i) {
            auto peer = std::make_unique<mivo::test::PtyPeer>();
            if (!engine.open(peer->path())) {
                ++failedOpens;
                continue;
            }
            {
                // The inner scope destroys the streamer, which was given the peer, before the plug
                // is pulled. The result of the wait is ignored, so a slow stream alone does not
                // fail the round.
                mivo::test::Streamer stream(*peer, mivo::test::numberedCanAnswers(100));
                mivo::test::eventually([&] { return engine.canQueued() > 100; });
            }
            peer->unplug();
            if (mivo::test::eventually([&] { return engine.portLost(); })) ++lostNoticed;
            // A write may still be accepted just after the loss, so writes are repeated for up to
            // 500 ms until one is refused. This count is printed but does not decide the exit
            // status.
            if (mivo::test::eventually([&] { return !engine.writeCan(); },
                                       std::chrono::milliseconds(500)))
                ++writesRefused;
            engine.close();
            // Emptying the queue keeps this round's leftovers from counting towards the next
            // round's wait for more than 100 records.
            engine.drainCan();
        }
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
        const double cpu = mivo::test::cpuSeconds() - cpu0;
        const double idle = mivo::test::cpuWhileIdle(std::chrono::seconds(1));
        // Threads may need a moment to end, so their number is polled rather than compared once.
        const bool settled =
            mivo::test::eventually([&] { return mivo::test::threads() == threads; });
        std::printf(
            "%s: %ld unplugs in %.1f s (CPU %.2f s), %ld failed opens, %ld noticed as lost, "
            "%ld writes refused after the unplug; descriptors %d -> %d, threads %d -> %d; CPU over "
            "an idle "
            "second afterwards %.3f s\n",
            engine.name(), count, wall.count(), cpu, failedOpens, lostNoticed, writesRefused, fds,
            mivo::test::openDescriptors(), threads, mivo::test::threads(), idle);
        // A failed open skips the loss check, so with 100 rounds one failed open leaves at most 99
        // noticed.
        if (failedOpens || lostNoticed != count || mivo::test::openDescriptors() != fds ||
            !settled || idle > 0.2)
            ++failures;
    });
    return failures == 0 ? 0 : 1;
}
