// Version requests, raw CAN writes and queue reads on two threads while a third closes and
// reopens the port, for N seconds per library. Meant for the tsan build (any data race or
// deadlock it reports ends the run); the figures show that requests kept being answered.
//   reopen_soak [seconds, default 60]
#include <cstdio>

#include "Engines.h"
#include "SoakBox.h"

int main(int argc, char** argv) {
    using namespace mivo::soak;
    const long seconds = argument(argc, argv, 60);
    forBothLibraries([&](Engine& engine) {
        SoakBox box(false);
        engine.open(box.path());
        std::atomic<bool> stop{false};
        std::atomic<long> asked{0}, answered{0}, writes{0}, written{0}, cycles{0}, reopened{0};
        std::thread requester([&] {
            while (!stop) {
                ++asked;
                if (engine.requestVersion()) {
                    ++answered;
                } else {
                    // Refused at once while the port is closed; no need to spin on that.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        std::thread writer([&] {
            while (!stop) {
                ++writes;
                if (engine.writeCan()) ++written;
                engine.drainCan();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::thread cycler([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                engine.close();
                ++cycles;
                if (engine.open(box.path())) ++reopened;
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        requester.join();
        writer.join();
        cycler.join();
        std::printf(
            "%s: %ld s, %ld close/open cycles (%ld opens succeeded); %ld requests, %ld "
            "answered; %ld writes, %ld accepted; %ld version requests reached the box\n",
            engine.name(), seconds, cycles.load(), reopened.load(), asked.load(), answered.load(),
            writes.load(), written.load(), box.versionRequests());
        engine.close();
    });
    return 0;
}
