#include "Trace.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace mivo {
namespace {

using Callback = std::function<void(const std::string&)>;

struct TraceState {
    std::mutex mutex;
    // Held while a callback runs: calls come one at a time, and a setter returns only once
    // the callback it replaces is no longer running.
    std::mutex callMutex;
    TraceSink sink = TraceSink::Stdout;
    std::shared_ptr<const Callback> callback;  // set: lines go here instead of `sink`
};

TraceState& state() {
    static TraceState* instance = new TraceState;  // outlives static destruction order
    return *instance;
}

// A sink that writes trace lines itself would otherwise recurse without end.
thread_local bool inCallback = false;

}  // namespace

void trace(std::string_view line) {
    TraceState& s = state();
    std::shared_ptr<const Callback> callback;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.callback) {
            if (s.sink == TraceSink::None) return;
            std::FILE* out = s.sink == TraceSink::Stderr ? stderr : stdout;
            std::fwrite(line.data(), 1, line.size(), out);
            std::fputc('\n', out);
            std::fflush(out);
            return;
        }
        callback = s.callback;
    }
    if (inCallback) return;
    std::lock_guard<std::mutex> calling(s.callMutex);
    {
        // The sink may have changed while this thread waited for its turn.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.callback != callback) return;
    }
    inCallback = true;
    try {
        (*callback)(std::string(line));
    } catch (...) {
    }
    inCallback = false;
}

namespace {

// Installs the new sink; waits for a running callback unless called from inside it.
void install(TraceSink sink, std::shared_ptr<const Callback> callback) {
    TraceState& s = state();
    std::unique_lock<std::mutex> calling(s.callMutex, std::defer_lock);
    if (!inCallback) calling.lock();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = sink;
    s.callback = std::move(callback);
}

}  // namespace

void setTraceSink(TraceSink sink) {
    install(sink, nullptr);
}

void setTraceSink(Callback sink) {
    if (!sink) {
        install(TraceSink::None, nullptr);
        return;
    }
    install(TraceSink::None, std::make_shared<const Callback>(std::move(sink)));
}

}  // namespace mivo
