// Serial layer of the native engine: the process's port object, the port list, a transmit
// queue served by a thread of its own, and the receive path that finds 21- and 27-byte frames.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/BoundedQueue.h"
#include "core/engine/CallError.h"
#include "core/engine/PortSession.h"
#include "core/protocol/Frame.h"
#include "core/protocol/RxStateMachine.h"

namespace mivo::serial {
class SerialPort;
}
namespace mivo::engine {
template <typename Receiver>
class ReceivePath;
template <typename Owner>
class ReceiveLink;
}  // namespace mivo::engine

namespace MivoSDK_New {

// The payload of one received frame (code first), 17 or 23 bytes of it in use.
struct RxPayload {
    std::array<uint8_t, mivo::kLongPayload> bytes;
    uint8_t length;
};

class comPort_hal {
  public:
    // Bytes one receive notification reads at a time, and the most a transmit pass takes.
    static constexpr int kRecSize = 81920;
    // Ceiling of the transmit queue; a frame that would pass it is refused.
    static constexpr std::size_t kTxCapacity = 1u << 20;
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
    // Opens the process's port object; on success starts this engine's transmit thread.
    bool OpenPort(const std::string& portName, int baudRate);
    // Stops the transmit thread and closes the port this engine opened; true in any case.
    bool ClosePort();
    // True when the port this engine opened went away under it, until it is closed.
    bool PortLost();
    // Why the last call that failed did, one line ("no such port: ...", "no answer from the box
    // within 1000 ms", "the port was taken over: ..."); "" after a successful open.
    std::string LastOpenError() const;
    void setLastError(std::string text) { lastError_.set(std::move(text)); }

    // Appends one byte; false while no port is open, after the port was lost, or when full.
    bool Push_TxData(uint8_t byte);
    // Appends a whole frame as one unit; false for an invalid frame, a full queue, while no
    // port is open or after the port was lost.
    bool Push_TxFrame(const mivo::Frame& frame);

    int Get_RxDataCount() const;

  protected:
    // Takes every received payload out at once, oldest first, with their arrival times.
    using RxEntries = std::deque<mivo::engine::BoundedQueue<RxPayload>::Entry>;
    void Get_RxPayloads(RxEntries& out);
    // Drops the received payloads not yet decoded.
    void clearReceived() { comPort_rxData.clear(); }
    // Called on the receive thread after a notification that completed `cnt` frames, once a
    // consumer is registered.
    virtual int dataRecHandler(int cmdL, int cnt) = 0;
    void setConsumerRegistered(bool on);
    // What the receive side gave up since resetRxDrops(): bytes and frames the receiver
    // rejected, payloads its hand-over queue dropped for lack of room.
    struct RxDrops {
        std::uint64_t bytes = 0;
        std::uint64_t frames = 0;
        std::uint64_t payloads = 0;
    };
    RxDrops rxDrops();
    void resetRxDrops();

  private:
    void serialPort1_DataReceived(mivo::serial::SerialPort& port);
    void startTx(std::shared_ptr<mivo::serial::SerialPort> port);
    void stopTx();
    void txLoop(std::shared_ptr<mivo::serial::SerialPort> port);
    bool txAccepting() const;  // with txMutex_ held: a port of this engine's own is open

    // Closes the port this engine opened; with lifeMutex_ held.
    void closeLocked();
    // Why a frame cannot be queued now; with txMutex_ held.
    std::string txRefusal() const;

    std::vector<std::string> portList;
    int portListCnt = 0;

    mutable std::mutex lifeMutex_;  // open and close against each other
    mivo::engine::LastError lastError_;
    mivo::engine::PortSession session_;
    std::shared_ptr<mivo::serial::SerialPort> opened_;

    // comPort_txData: callers append whole frames while a port is open, only the transmit
    // thread takes bytes out; emptied when the thread stops.
    std::mutex txMutex_;
    std::condition_variable txWake_;
    std::vector<uint8_t> comPort_txData;
    bool txStop_ = true;
    bool txBusy_ = false;                               // the thread writes a chunk it took
    std::shared_ptr<mivo::serial::SerialPort> txPort_;  // the open port: direct writes, loss
    std::thread SendTxThread;

    // Receive state, touched under the link's lock by the notification thread and by open/close.
    std::shared_ptr<mivo::engine::ReceiveLink<comPort_hal>> link_;
    std::unique_ptr<mivo::engine::ReceivePath<mivo::RxStateMachine>> rx_;  // while open
    bool consumer_ = false;
    mivo::engine::BoundedQueue<RxPayload> comPort_rxData;
};

}  // namespace MivoSDK_New
