// What a process holds and spends, read from /proc and the CPU clock: open descriptors,
// threads, resident memory and CPU time. For the fault tests and the soak programs.
#pragma once

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace mivo::test {

// Entries of a /proc directory, "." and ".." left out.
inline int countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

// Open descriptors, not counting the one that reads the list.
inline int openDescriptors() {
    return countEntries("/proc/self/fd") - 1;
}

inline int threads() {
    return countEntries("/proc/self/task");
}

// Threads, after making sure that a runtime which starts a helper thread of its own with the
// program's first thread (ThreadSanitizer does) has done so: a baseline to compare with.
inline int threadsBaseline() {
    std::thread([] {}).join();
    return threads();
}

// Resident memory in KiB.
inline long residentKiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long pages = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// CPU time of the whole process, every thread counted.
inline double cpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds the process spends while its caller sleeps for `quiet`.
inline double cpuWhileIdle(std::chrono::milliseconds quiet) {
    const double before = cpuSeconds();
    std::this_thread::sleep_for(quiet);
    return cpuSeconds() - before;
}

}  // namespace mivo::test
