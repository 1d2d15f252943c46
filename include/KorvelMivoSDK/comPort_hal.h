// Serial link to the box: port listing, opening with fixed line settings, closing, and the
// receive notification that drives the protocol engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "export.h"

namespace mivo::serial {
class SerialPort;
}

namespace KorvelMivoSDK {

class MIVO_API comPort_hal {
  public:
    // Writes "Com port Instructure".
    comPort_hal();
    // Writes "comPort_hal Distructure", closes the port and releases the process's port object.
    virtual ~comPort_hal();
    comPort_hal(const comPort_hal&) = delete;
    comPort_hal& operator=(const comPort_hal&) = delete;

    // Replaces the process's port object by a new, closed one (closing an open port) and lists
    // the ports. False when the listing failed.
    bool comPort_hal_Init();
    // Lists the ports again and returns their number; 0 before any initialisation.
    int GetPortCount();
    // The name at `index` of the last listing, or "Error" (after a trace line) when there is none.
    std::string GetIndexPortNames(int index);
    // Opens `portName` at `baudRate`, 8N1, no flow control, exclusive. False when there is no
    // port object, no such port, the port is held elsewhere, or it is already open.
    bool OpenPort(const std::string& portName, int baudRate);
    // Closes the port if open ("close port"), then pauses 500 ms in every case. True.
    bool ClosePort();
    // Why the last open of this object failed ("no such port: /dev/ttyUSB0"); "" when it
    // succeeded or none was tried.
    std::string LastOpenError() const;

  protected:
    // The process-wide port object, shared by every SDK object of the process.
    static std::shared_ptr<mivo::serial::SerialPort> port();
    // Hands a whole frame to the port in one write; false when no port is open or it failed.
    static bool writePort(const uint8_t* data, std::size_t n);
    // True when the last failed open failed for a reason no other baud rate can change.
    bool lastOpenErrorFinal() const;
    void setLastOpenError(std::string text, bool final = false);

  private:
    friend struct EngineSeam;  // the library's tests
    struct OpenErrorState;
    std::unique_ptr<OpenErrorState> openError_;
};

}  // namespace KorvelMivoSDK
