// The flood of flood_soak with version requests running back to back on another thread:
// every request must be answered within its wait.
//   flood_requests_soak [seconds, default 60]
#include <algorithm>
#include <cstdio>

#include "Engines.h"
#include "SoakBox.h"

int main(int argc, char** argv) {
    using namespace mivo::soak;
    // Seconds set the length of the run per library, so the whole program takes about that long
    // for each one.
    const long seconds = argument(argc, argv, 60);
    int failures = 0;
    forBothLibraries([&](Engine& engine) {
        SoakBox box(true);
        if (!engine.open(box.path())) {
            std::printf("%s: open failed\n", engine.name());
            ++failures;
            return;
        }
        std::atomic<bool> stop{false};
        // These plain variables need no lock: the request thread alone changes them while it runs,
        // and main reads them only after the join below.
        long asked = 0, answered = 0;
        double slowest = 0;
        std::thread requests([&] {
            while (!stop) {
                const auto t0 = std::chrono::steady_clock::now();
                const bool ok = engine.requestVersion();
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
                ++asked;
                if (ok) {
                    ++answered;
                    // Requests that fail are left out, so a timed-out wait never shows up as the
                    // slowest answer.
                    slowest = std::max(slowest, took.count());
                }
            }
        });
        RssSamples rss;
        for (long s = 0; s < seconds; ++s) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            rss.sample();
        }
        stop = true;
        // The join lets a request already under way finish and be counted before the totals are
        // read.
        requests.join();
        const long frames = box.framesSent();
        std::printf(
            "%s: %ld s, %ld frames written (%.0f frames/s); %ld requests, %ld answered, "
            "slowest answered %.1f ms\n",
            engine.name(), seconds, frames, static_cast<double>(frames) / seconds, asked, answered,
            slowest * 1000);
        rss.print(engine.name());
        // A single unanswered request fails the library: 5000 asked and 4999 answered adds one
        // failure and makes the exit status 1.
        if (answered != asked) ++failures;
        engine.close();
    });
    return failures == 0 ? 0 : 1;
}
