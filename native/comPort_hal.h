// Serial layer of the native library: the port list and the engine it drives, with the native
// profile (transmit queue served by the engine's own thread, 1000 ms answer wait).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/Engine.h"
#include "core/protocol/Frame.h"

namespace MivoSDK_New {

// The answers this library decodes: bus traffic, sensor samples, CAN errors, and the answers its
// requests wait for; no two-part J1708, sensor settings, speed feed or device settings.
constexpr bool nativeDecodes(uint8_t code) {
    switch (code) {
        case 0x81:
        case 0x82:
        case 0x83:
        case 0x89:
        case 0x84:
        case 0x88:
        case 0x8A:
        case 0x91:
        case 0xA0:
        case 0xA1:
        case 0xA2:
        case 0xA3:
        case 0xA4:
        case 0xA5:
        case 0xB8:
            return true;
        default:
            return false;
    }
}

// The native library's engine: commands queued for the engine's transmit thread, 1000 ms answer
// waits, reads that drain the port, fixed 21-byte commands, integer OBD-II conversion, fixed
// queue capacities.
inline constexpr mivo::engine::Profile kNativeProfile{
    mivo::engine::kNativeWait,
    mivo::engine::WriteMode::TransmitThread,
    std::chrono::milliseconds(0),
    81920,  // bytes one receive notification reads at a time
    true,   // reads drain the port
    true,   // an open closes this handle's own port first
    mivo::kShortFrame,
    mivo::obd2::Conversion::Integer,
    1000,
    5,
    &nativeDecodes,
};

class comPort_hal {
  public:
    // Names this long or longer do not fit the C interface's buffer and are not listed.
    static constexpr std::size_t kMaxPortName = 255;

    // "Com port Instructure".
    comPort_hal();
    // "comPort_hal Distructure", closes the port and releases the process's port object when it
    // is still the one this engine created.
    virtual ~comPort_hal();
    comPort_hal(const comPort_hal&) = delete;
    comPort_hal& operator=(const comPort_hal&) = delete;

    // Replaces the process's port object by a new one ("Create serial port"), closing the old
    // one, and lists the ports (a line per name, then the count).
    bool comPort_hal_Init();
    int GetPortCount() const;
    // "Error" for an index outside the list.
    std::string GetIndexPortNames(int index) const;
    // Opens the process's port object (closing this engine's own first); on success the
    // engine's transmit thread starts.
    bool OpenPort(const std::string& portName, int baudRate);
    // Stops the transmit thread and closes the port this engine opened; true in any case.
    bool ClosePort();
    // True when the port this engine opened went away under it, until it is closed.
    bool PortLost();
    // Why the last call that failed did, one line ("no such port: ...", "no answer from the box
    // within 1000 ms", "the port was taken over: ..."); "" after a successful open.
    std::string LastOpenError() const;
    void setLastError(std::string text) { engine_.lastError().set(std::move(text)); }

    // Appends one byte; false while no port is open, after the port was lost, or when full.
    bool Push_TxData(uint8_t byte);
    // Appends a whole frame as one unit; false for an invalid frame, a full queue, while no
    // port is open or after the port was lost.
    bool Push_TxFrame(const mivo::Frame& frame);

    // The engine this layer drives: its request cycle, its receive side.
    mivo::engine::Engine& engine() { return engine_; }

  private:
    std::vector<std::string> portList;
    int portListCnt = 0;
    mivo::engine::Engine engine_;
};

}  // namespace MivoSDK_New
