// A box that floods raw CAN answers as fast as the pseudo-terminal takes them, for N seconds
// per library, with no one reading the queue: resident memory must stay flat (the queue is
// bounded), and the queue ends full at its capacity.
//   flood_soak [seconds, default 60]
#include <cstdio>

#include "Engines.h"
#include "SoakBox.h"

int main(int argc, char** argv) {
    using namespace mivo::soak;
    const long seconds = argument(argc, argv, 60);
    forBothLibraries([&](Engine& engine) {
        SoakBox box(true);
        if (!engine.open(box.path())) {
            std::printf("%s: open failed\n", engine.name());
            return;
        }
        RssSamples rss;
        for (long s = 0; s < seconds; ++s) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            rss.sample();
        }
        const long frames = box.framesSent();
        std::printf("%s: %ld s, %ld frames written (%.0f frames/s), %d queued at the end\n",
                    engine.name(), seconds, frames, static_cast<double>(frames) / seconds,
                    engine.canQueued());
        rss.print(engine.name());
        engine.close();
    });
    return 0;
}
