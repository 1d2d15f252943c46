/*
 * Splits messages of up to kIsoTpMax bytes into CAN frames and joins received ones, with one send
 * and one reception able to run side by side in a channel. Nothing here blocks: send starts a
 * message, onFrame takes the peer's frames, and poll acts on passed deadlines, so the caller must
 * keep feeding both with times of one clock. A long send alternates between WaitFc and Sending
 * until its last byte is out, while a reception fills rxBuf_ up to the announced length. Results
 * and failures go to the listener.
 */
#include "MivoDiag/IsoTp.h"

#include <algorithm>
#include <cstring>

namespace mivo::diag {

const char* describe(IsoTpError error) {
    switch (error) {
        case IsoTpError::Timeout:
            return "the peer stopped in the middle of a message (timeout)";
        case IsoTpError::WrongSequence:
            return "a consecutive frame came with the wrong sequence number";
        case IsoTpError::Overflow:
            return "the message is longer than the receiver can take (overflow)";
        case IsoTpError::Interrupted:
            return "a new message began before the last one was whole";
        case IsoTpError::TooManyWaits:
            return "the receiver kept asking to wait";
        case IsoTpError::BadFlowControl:
            return "a flow control frame with an undefined status";
        case IsoTpError::SendFailed:
            return "a frame could not be sent";
    }
    return "unknown error";
}

// Values up to 0x7F are milliseconds and 0xF1 to 0xF9 are steps of 100 microseconds: 0x14 gives 20
// ms, 0xF3 gives 300 microseconds. The reserved values count as 127 ms, the slowest choice.
Micros stMinMicros(uint8_t stMin) {
    if (stMin <= 0x7F) return stMin * kMs;
    if (stMin >= 0xF1 && stMin <= 0xF9) return (stMin - 0xF0) * 100;
    return 0x7F * kMs;
}

IsoTpChannel::IsoTpChannel(const IsoTpParams& params, CanSink& sink, IsoTpListener& listener)
    : params_(params), sink_(sink), listener_(listener) {
    params_.maxLength = std::min(params_.maxLength, kIsoTpMax);
    txBuf_.resize(kIsoTpMax);
    rxBuf_.resize(params_.maxLength + 1);  // room for putSeven
}

// Frames go out with a dlc of 8 whatever `n` is, the bytes after the first `n` holding the padding
// value. `n` must not exceed 8.
bool IsoTpChannel::put(const uint8_t* bytes, uint8_t n) {
    CanFrame f;
    f.id = params_.txId;
    f.extended = params_.extended;
    f.dlc = 8;
    f.data.fill(params_.padding);
    std::memcpy(f.data.data(), bytes, n);
    return sink_.send(f);
}

// False means the message was refused (a send is running, or it is empty or too long) and the
// listener hears nothing. True means it was taken up, even if the sink then fails, which the
// listener learns through failed().
bool IsoTpChannel::send(const uint8_t* data, std::size_t length, Micros now) {
    if (tx_ != Tx::Idle || length == 0 || length > kIsoTpMax) return false;
    if (length <= 7) {
        uint8_t b[8] = {static_cast<uint8_t>(length)};
        std::memcpy(b + 1, data, length);
        if (!put(b, static_cast<uint8_t>(length + 1))) {
            listener_.failed(true, IsoTpError::SendFailed);
            return true;
        }
        listener_.sent();
        return true;
    }
    std::memcpy(txBuf_.data(), data, length);
    txLen_ = length;
    // The length spreads over 12 bits: 300 (0x12C) gives the bytes 0x11 0x2C, and 6 data bytes
    // fill the rest.
    uint8_t b[8] = {static_cast<uint8_t>(0x10 | (length >> 8)), static_cast<uint8_t>(length)};
    std::memcpy(b + 2, data, 6);
    txPos_ = 6;
    txSeq_ = 1;
    // Long past, so that the first consecutive frame is not held back by the separation time.
    txLastCf_ = -kIsoTpMax * 1000 * kMs;
    waits_ = 0;
    // The state is set before the frame goes out, so that failTx can reset it and a flow control
    // handled during put already finds WaitFc.
    tx_ = Tx::WaitFc;
    txDeadline_ = now + params_.nBs;
    if (!put(b, 8)) failTx(IsoTpError::SendFailed);
    return true;
}

// The channel is idle before the listener is called, so the listener can start another send from
// within failed().
void IsoTpChannel::failTx(IsoTpError e) {
    tx_ = Tx::Idle;
    txDeadline_ = kNever;
    listener_.failed(true, e);
}

void IsoTpChannel::failRx(IsoTpError e) {
    rxActive_ = false;
    rxDeadline_ = kNever;
    listener_.failed(false, e);
}

// A clear-to-send (status 0) that cannot go out ends the reception, as the peer would wait for it
// in vain. For an overflow (status 2) there is no reception to end, and onFrame reports that error
// itself.
void IsoTpChannel::sendFlowControl(uint8_t status) {
    const uint8_t b[3] = {static_cast<uint8_t>(0x30 | status), params_.blockSize, params_.stMin};
    if (!put(b, 3) && status == 0) failRx(IsoTpError::SendFailed);
}

void IsoTpChannel::sendConsecutive(Micros now) {
    // Frames whose time has come go out together; a gap of 0 sends the whole block at once.
    while (tx_ == Tx::Sending && now >= txDeadline_) {
        uint8_t b[8] = {static_cast<uint8_t>(0x20 | txSeq_)};
        // A 20-byte message has 14 bytes left after the first frame: two frames of 7, numbered 1
        // and 2. After 15 the number goes back to 0.
        const std::size_t n = std::min<std::size_t>(7, txLen_ - txPos_);
        std::memcpy(b + 1, txBuf_.data() + txPos_, n);
        if (!put(b, static_cast<uint8_t>(n + 1))) {
            failTx(IsoTpError::SendFailed);
            return;
        }
        txPos_ += n;
        txLastCf_ = now;
        txSeq_ = (txSeq_ + 1) & 0x0F;
        if (txPos_ >= txLen_) {
            tx_ = Tx::Idle;
            txDeadline_ = kNever;
            listener_.sent();
            return;
        }
        // A count of -1 stands for no block limit and is never decremented.
        if (txBlockLeft_ > 0 && --txBlockLeft_ == 0) {
            tx_ = Tx::WaitFc;
            txDeadline_ = now + params_.nBs;
            return;
        }
        // The next one no sooner than the separation time after this one.
        txDeadline_ = now + txGap_;
        if (txGap_ > 0) return;
    }
}

void IsoTpChannel::onFrame(const CanFrame& f, Micros now) {
    if (f.id != params_.rxId || f.extended != params_.extended) return;
    if (f.dlc < 1) {
        ++ignored_;
        return;
    }
    const uint8_t* d = f.data.data();
    switch (d[0] >> 4) {
        case 0: {  // single frame
            const uint8_t len = d[0] & 0x0F;
            if (len == 0 || len > 7 || f.dlc < len + 1) {
                ++ignored_;
                return;
            }
            // The unfinished message is reported as lost before the new one is delivered.
            if (rxActive_) failRx(IsoTpError::Interrupted);
            listener_.received(d + 1, len);
            return;
        }
        case 1: {  // first frame
            const std::size_t len = static_cast<std::size_t>(d[0] & 0x0F) << 8 | d[1];
            // A length below 8 would have fitted a single frame, so it is not accepted here.
            if (f.dlc < 8 || len < 8) {
                ++ignored_;
                return;
            }
            if (rxActive_) failRx(IsoTpError::Interrupted);
            if (len > params_.maxLength) {
                sendFlowControl(2);
                listener_.failed(false, IsoTpError::Overflow);
                return;
            }
            std::memcpy(rxBuf_.data(), d + 2, 6);
            rxLen_ = len;
            rxPos_ = 6;
            rxSeq_ = 1;
            rxActive_ = true;
            rxBlockLeft_ = params_.blockSize;
            rxDeadline_ = now + params_.nCr;
            sendFlowControl(0);
            return;
        }
        case 2: {  // consecutive frame
            if (!rxActive_) {
                ++ignored_;
                return;
            }
            const std::size_t n = std::min<std::size_t>(7, rxLen_ - rxPos_);
            // A frame too short for its share is skipped without renewing the deadline, so the
            // reception still times out if no good one follows.
            if (f.dlc < n + 1) {
                ++ignored_;
                return;
            }
            if ((d[0] & 0x0F) != rxSeq_) {
                failRx(IsoTpError::WrongSequence);
                return;
            }
            if (n == 7) {
                putSeven(rxBuf_.data() + rxPos_, f.data);  // all but the last frame
            } else {
                std::memcpy(rxBuf_.data() + rxPos_, d + 1, n);
            }
            rxPos_ += n;
            rxSeq_ = (rxSeq_ + 1) & 0x0F;
            if (rxPos_ >= rxLen_) {
                // The listener gets the channel's own buffer, which the next first frame
                // overwrites, so it must copy what it wants to keep.
                rxActive_ = false;
                rxDeadline_ = kNever;
                listener_.received(rxBuf_.data(), rxLen_);
                return;
            }
            rxDeadline_ = now + params_.nCr;
            if (params_.blockSize > 0 && --rxBlockLeft_ == 0) {
                rxBlockLeft_ = params_.blockSize;
                sendFlowControl(0);
            }
            return;
        }
        case 3: {  // flow control
            if (tx_ != Tx::WaitFc || f.dlc < 3) {
                ++ignored_;
                return;
            }
            switch (d[0] & 0x0F) {
                case 0:
                    tx_ = Tx::Sending;
                    txBlockLeft_ = d[1] == 0 ? -1 : d[1];
                    // With a gap of 10 ms and the last frame sent 4 ms ago, the next one is due in
                    // 6 ms.
                    txGap_ = stMinMicros(d[2]);
                    // The separation holds across blocks too.
                    txDeadline_ = std::max(now, txLastCf_ + txGap_);
                    waits_ = 0;
                    sendConsecutive(now);
                    return;
                case 1:
                    // Waits are counted between clear-to-sends, which reset the count; with
                    // maxWaitFrames at 3, the fourth ends the send.
                    if (++waits_ > params_.maxWaitFrames) {
                        failTx(IsoTpError::TooManyWaits);
                    } else {
                        txDeadline_ = now + params_.nBs;
                    }
                    return;
                case 2:
                    failTx(IsoTpError::Overflow);
                    return;
                default:
                    failTx(IsoTpError::BadFlowControl);
                    return;
            }
        }
        default:
            ++ignored_;
            return;
    }
}

// In WaitFc txDeadline_ is the limit for the peer's answer, but in Sending it is when the next
// frame is due, so passing it means failure in one state and work in the other.
void IsoTpChannel::poll(Micros now) {
    if (tx_ == Tx::WaitFc && now >= txDeadline_) failTx(IsoTpError::Timeout);
    if (tx_ == Tx::Sending) sendConsecutive(now);
    if (rxActive_ && now >= rxDeadline_) failRx(IsoTpError::Timeout);
}

Micros IsoTpChannel::nextDeadline() const {
    return std::min(tx_ == Tx::Idle ? kNever : txDeadline_, rxActive_ ? rxDeadline_ : kNever);
}

}  // namespace mivo::diag
