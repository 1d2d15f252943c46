// The tests' one way into the class library's engine: its private state and the few internal
// steps a test sets up or checks. Nothing else of the engine is reached from tests. The
// library's headers name no test: this seam reaches the protected parts as a class derived
// from the SDK object may.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>

#include <cstdint>
#include <memory>

#include "sdk/EngineState.h"

namespace KorvelMivoSDK {

struct EngineSeam : private MivoSDK {
    using State = console::Impl;
    // Queues, receive state, J1708 reassembly, kept frames, the write lock.
    static State& of(console& engine) { return *(engine.*(&EngineSeam::impl_)); }
    // The frame length commands are written at (process-wide), without a bus-mode change.
    static void setFrameLength(uint8_t length) { MivoSDK::setFrameLength(length); }
    // The J1939 filter mirrors are process-wide; clearing them lets cases share a process.
    static void clearJ1939Mirrors() { console::clearJ1939Mirrors(); }
    // The port `engine` opened, while it is open and still its own.
    static std::shared_ptr<mivo::serial::SerialPort> port(console& engine) {
        return (engine.*(&EngineSeam::link))().engine.session().port();
    }
    // The write lock commands are written under.
    static WriteLock& writeLock(console& engine) {
        return (engine.*(&EngineSeam::link))().engine.writeLock();
    }
};

}  // namespace KorvelMivoSDK
