// The engine's one catch-all: nothing thrown inside may leave an interface operation or the
// receive thread.
#pragma once

#include <exception>

#include "core/protocol/Trace.h"

namespace mivo::engine {

// Runs `body`, turning anything thrown into `fallback`.
template <typename R, typename F>
R guarded(R fallback, F&& body) {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// As above, and what a standard exception says becomes a trace line.
template <typename R, typename F>
R guardedTraced(R fallback, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        trace(e.what());
        return fallback;
    } catch (...) {
        return fallback;
    }
}

// Runs `body` for its effects; anything thrown is dropped.
template <typename F>
void guarded(F&& body) {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace mivo::engine
