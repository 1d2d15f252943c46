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
    // Opens `portName` at `baudRate`, 8N1, no flow control, exclusive, on the process's port
    // object (made when there is none; one whose device went away is closed first). False
    // when there is no such port, the port is held elsewhere, or a port is open (the error
    // names it).
    bool OpenPort(const std::string& portName, int baudRate);
    // Closes this object's port if it is open ("close port") and then pauses 500 ms (unless
    // the pauses were turned off, MivoSDK::KV_VC_SetCourtesyPauses); with no port open it
    // returns at once. True.
    bool ClosePort();
    // Why the last call of this object that failed did ("no such port: /dev/ttyUSB0", "no
    // answer from the box within 2000 ms", "the port was taken over: ..."); "" after a
    // successful open, or when nothing failed.
    std::string LastOpenError() const;

  protected:
    // The port this object opened, while it is open and still its own; null otherwise, with
    // the reason in the last error.
    std::shared_ptr<mivo::serial::SerialPort> port();
    // Hands a whole frame to this object's port in one write; false with the reason in the last
    // error when no port of its own is open or the write failed.
    bool writePort(const uint8_t* data, std::size_t n);
    // True when the last failed open failed for a reason no other baud rate can change.
    bool lastOpenErrorFinal() const;
    void setLastOpenError(std::string text, bool final = false);
    // The port and the last error of this object.
    struct Link;
    Link& link() { return *link_; }

  private:
    std::unique_ptr<Link> link_;
};

}  // namespace KorvelMivoSDK
