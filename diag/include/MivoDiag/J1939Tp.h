// The J1939 transport protocol (TP.CM 0xEC00, TP.DT 0xEB00): messages of 9 to 1785 bytes.
// Received: broadcasts (BAM) from any source, connections (RTS/CTS) between other nodes
// followed as an observer, and connections to our own address answered with CTS and
// EndOfMsgAck. Sent: by BAM with a gap of 50 to 200 ms between packets, or by RTS/CTS to one
// node. Several sessions run at once, one per source and destination pair; a session that
// times out (T1..T4, Tr, Th) or is aborted is reported and nothing of it is handed over.
// Frames and the time go in, frames come out; nothing reads a clock or sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Bus.h"

namespace mivo::diag {

constexpr uint32_t kPgnTpCm = 0xEC00;
constexpr uint32_t kPgnTpDt = 0xEB00;
constexpr std::size_t kTpMax = 1785;  // 255 packets of 7 bytes

// The transport's timers.
struct J1939Timers {
    Micros tr = 200 * kMs;   // a node's longest time to answer
    Micros th = 500 * kMs;   // between CTS(0) "hold" frames
    Micros t1 = 750 * kMs;   // receiver: between data packets
    Micros t2 = 1250 * kMs;  // receiver: after a CTS, for its first data packet
    Micros t3 = 1250 * kMs;  // sender: after the last packet of a block, for CTS or ack
    Micros t4 = 1050 * kMs;  // sender: after a hold, for the next CTS
};

enum class TpFailure {
    Timeout,     // a timer ran out
    Aborted,     // the peer sent an abort
    Superseded,  // a new announcement from the same source replaced the session
    BadPacket,   // a packet out of order or a size out of range
    NoRoom,      // too many sessions at once
    SendFailed,  // the sink refused a frame
};
const char* describe(TpFailure failure);

// Abort reasons on the wire.
enum : uint8_t {
    kAbortBusy = 1,
    kAbortResources = 2,
    kAbortTimeout = 3,
    kAbortCtsWhileSending = 4,
    kAbortBadSequence = 7,
};

// A whole message, received or sent.
struct J1939Message {
    uint8_t priority = 6;
    uint32_t pgn = 0;  // without destination, as in J1939Packet
    uint8_t sa = 0;
    uint8_t da = kGlobal;
    std::vector<uint8_t> data;
};

class J1939TpListener {
  public:
    virtual ~J1939TpListener() = default;
    // A multi-packet message arrived whole (also one between other nodes); `data` is valid
    // during the call only.
    virtual void received(uint32_t pgn, uint8_t sa, uint8_t da, const uint8_t* data,
                          std::size_t length) = 0;
    // A session was given up: one received (`sending` false) or one of ours. `abortReason`
    // is the peer's reason for Aborted, else 0.
    virtual void failed(bool sending, uint32_t pgn, uint8_t sa, uint8_t da, TpFailure failure,
                        uint8_t abortReason) = 0;
    // One of our messages went out whole (for RTS/CTS: the receiver acknowledged it).
    virtual void sent(uint32_t pgn, uint8_t da) { (void)pgn, (void)da; }
};

struct J1939TpParams {
    uint8_t address = 0xF9;         // our own address, which RTS/CTS to us is answered from
    bool answerConnections = true;  // answer RTS to us with CTS and EndOfMsgAck
    uint8_t packetsPerCts = 16;     // what we ask for per CTS
    Micros bamGap = 50 * kMs;       // between our BAM packets; held within 50..200 ms
    std::size_t maxSessions = 16;   // sessions received at once
    J1939Timers timers;
};

class J1939Transport {
  public:
    J1939Transport(const J1939TpParams& params, J1939Sink& sink, J1939TpListener& listener);

    // Our address, the timers and limits in force (the BAM gap held within its range).
    const J1939TpParams& params() const { return params_; }
    // A packet from the bus; only TP.CM and TP.DT are looked at (true for those).
    // (Inline, below: it is on the way of every received frame.)
    bool onPacket(const J1939Packet& packet, Micros now);
    // Starts sending a message of 9 to 1785 bytes by BAM (da kGlobal) or RTS/CTS (any other
    // da). False, nothing sent, for a size out of range or while a session to the same
    // destination is under way.
    bool send(const J1939Message& message, Micros now);
    // Sends what is due and gives up what timed out.
    void poll(Micros now);
    // When poll has something to do next; kNever when idle.
    Micros nextDeadline() const;
    // Sessions under way: received ones and our own.
    std::size_t sessions() const { return rx_.size() + tx_.size(); }
    // Packets that belonged to no session or broke no rule worth an abort.
    uint64_t ignored() const { return ignored_; }

  private:
    struct Rx {
        uint8_t sa = 0, da = 0;
        uint32_t pgn = 0;
        bool bam = false, ours = false;
        std::size_t size = 0;
        uint8_t packets = 0, maxPerCts = 0xFF;
        int next = 1, blockEnd = 0;  // wider than a sequence number: 255 + 1 must fit
        std::vector<uint8_t> buf;    // kTpMax + 1 bytes, from spare_ and back to it
        Micros deadline = kNever;
        bool holding = false;  // observer: the receiver sent CTS(0)
    };
    struct Tx {
        J1939Message m;
        bool bam = false;
        uint8_t packets = 0;
        int next = 1, blockEnd = 0;
        enum { WaitCts, Sending, WaitAck } state = WaitCts;
        Micros deadline = kNever;
    };

    bool sendCm(uint8_t da, const uint8_t (&b)[8], uint8_t priority = 7);
    bool sendDt(uint8_t da, const J1939Message& m, uint8_t seq, uint8_t sa);
    void abort(uint8_t da, uint32_t pgn, uint8_t reason);
    void onCm(const J1939Packet& p, Micros now);
    void onDt(const J1939Packet& p, Micros now);
    Rx* findRx(uint8_t sa, uint8_t da);
    Tx* findTx(uint8_t da);
    void dropRx(std::size_t i, TpFailure f, uint8_t reason);
    // The last packet came: acknowledged when ours, handed over.
    void finishRx(std::size_t i);
    void dropTx(std::size_t i, TpFailure f, uint8_t reason);
    void askNext(Rx& r, Micros now);
    void pumpTx(Tx& t, Micros now);

    J1939TpParams params_;
    J1939Sink& sink_;
    J1939TpListener& listener_;
    // A session's buffer, of kTpMax + 1 bytes: one that an ended session left, or a new one (until
    // there are as many as sessions ever ran at once).
    std::vector<uint8_t> takeBuffer();

    std::vector<Rx> rx_;
    std::vector<std::vector<uint8_t>> spare_;
    std::vector<Tx> tx_;
    uint64_t ignored_ = 0;
};

inline bool J1939Transport::onPacket(const J1939Packet& p, Micros now) {
    if (p.pgn == kPgnTpDt) {
        if (p.dlc >= 2) {
            onDt(p, now);
        } else {
            ++ignored_;
        }
        return true;
    }
    if (p.pgn == kPgnTpCm) {
        if (p.dlc >= 8) {
            onCm(p, now);
        } else {
            ++ignored_;
        }
        return true;
    }
    return false;
}

}  // namespace mivo::diag
