// ISO-TP (ISO 15765-2) on classic CAN: one channel between two identifiers, sending and
// receiving messages of 1 to 4095 bytes as single, first and consecutive frames with flow
// control, block size and separation time honoured both ways, and the sender's N_Bs and the
// receiver's N_Cr timeouts. The channel takes frames and the time in and gives frames out; it
// never reads a clock, sleeps or allocates after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Bus.h"

namespace mivo::diag {

constexpr std::size_t kIsoTpMax = 4095;

struct IsoTpParams {
    uint32_t txId = 0;  // where data and flow control frames go
    uint32_t rxId = 0;  // the peer's frames
    bool extended = false;
    uint8_t blockSize = 0;              // asked of the sender in our flow control; 0: no further FC
    uint8_t stMin = 0;                  // asked of the sender, as coded on the wire
    Micros nBs = 1000 * kMs;            // sender: longest wait for a flow control
    Micros nCr = 1000 * kMs;            // receiver: longest wait for the next consecutive frame
    int maxWaitFrames = 10;             // sender: flow control "wait" frames accepted in a row
    std::size_t maxLength = kIsoTpMax;  // longer messages are refused with an overflow FC
    uint8_t padding = 0xCC;             // every frame goes out with 8 bytes, padded with this
};

enum class IsoTpError {
    Timeout,         // N_Bs (no flow control) or N_Cr (no consecutive frame) passed
    WrongSequence,   // a consecutive frame with the wrong sequence number
    Overflow,        // the peer's flow control said overflow, or our buffer is too small
    Interrupted,     // a new first or single frame came in the middle of a reception
    TooManyWaits,    // more "wait" flow controls than maxWaitFrames
    BadFlowControl,  // a flow control with an undefined status
    SendFailed,      // the sink refused a frame
};
// The error in words, e.g. "no consecutive frame within N_Cr".
const char* describe(IsoTpError error);

// What a channel tells its user; called from inside onFrame / poll / send.
class IsoTpListener {
  public:
    virtual ~IsoTpListener() = default;
    // A whole message arrived; `data` is valid during the call only.
    virtual void received(const uint8_t* data, std::size_t length) = 0;
    // A reception (`sending` false) or a transmission (true) was given up; nothing of a
    // broken reception is handed over.
    virtual void failed(bool sending, IsoTpError error) = 0;
    // A transmission was sent whole.
    virtual void sent() {}
};

// Separation time in microseconds for an STmin byte: 0x00-0x7F ms, 0xF1-0xF9 100-900 µs,
// reserved values as the longest, 127 ms.
Micros stMinMicros(uint8_t stMin);

class IsoTpChannel {
  public:
    IsoTpChannel(const IsoTpParams& params, CanSink& sink, IsoTpListener& listener);

    // The identifiers, flow control values and timeouts in force.
    const IsoTpParams& params() const { return params_; }
    // Starts sending `length` bytes (1 to 4095): a single frame at once, or a first frame
    // and then consecutive frames as flow control allows. False (nothing sent) while a
    // transmission is under way or for a length out of range.
    bool send(const uint8_t* data, std::size_t length, Micros now);
    // A frame from the bus; frames of other identifiers are ignored.
    void onFrame(const CanFrame& frame, Micros now);
    // Sends what is due and gives up what timed out.
    void poll(Micros now);
    // When poll has something to do next; kNever when idle.
    Micros nextDeadline() const;
    // A transmission is under way (waiting for flow control or sending).
    bool sending() const { return tx_ != Tx::Idle; }
    // A reception is under way (a first frame came, the message is not whole yet).
    bool receiving() const { return rxActive_; }
    // Frames ignored: other lengths than their type needs, consecutive frames with no
    // reception under way, flow controls with no transmission waiting.
    uint64_t ignored() const { return ignored_; }

  private:
    enum class Tx { Idle, WaitFc, Sending };
    bool put(const uint8_t* bytes, uint8_t n);
    void sendFlowControl(uint8_t status);
    void sendConsecutive(Micros now);
    void failTx(IsoTpError e);
    void failRx(IsoTpError e);

    IsoTpParams params_;
    CanSink& sink_;
    IsoTpListener& listener_;

    // transmission
    std::vector<uint8_t> txBuf_;
    std::size_t txLen_ = 0, txPos_ = 0;
    Tx tx_ = Tx::Idle;
    uint8_t txSeq_ = 0;
    int txBlockLeft_ = 0;  // consecutive frames left in this block; -1: no limit
    Micros txGap_ = 0;
    Micros txLastCf_ = 0;
    Micros txDeadline_ = kNever;  // N_Bs while waiting, the next frame's time while sending
    int waits_ = 0;

    // reception
    std::vector<uint8_t> rxBuf_;
    std::size_t rxLen_ = 0, rxPos_ = 0;
    bool rxActive_ = false;
    uint8_t rxSeq_ = 0;
    int rxBlockLeft_ = 0;
    Micros rxDeadline_ = kNever;
    uint64_t ignored_ = 0;
};

}  // namespace mivo::diag
