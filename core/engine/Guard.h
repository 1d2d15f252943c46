// The engine's one catch-all: nothing thrown inside may leave an interface operation or the
// receive thread.
#pragma once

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

// Runs `body` for its effects; anything thrown is dropped.
template <typename F>
void guarded(F&& body) {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace mivo::engine
