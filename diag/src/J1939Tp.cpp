/*
 * Carries J1939 messages too long for one frame as numbered seven-byte packets, either broadcast
 * (BAM) or over an RTS/CTS connection. Control frames open, steer and end sessions in onCm, and
 * data frames fill them in onDt until finishRx hands the message to the listener. Outgoing
 * messages wait in tx_ and are pushed out by pumpTx, called on a CTS or from poll. Nothing here
 * reads a clock: callers pass the time in and must call poll by nextDeadline, or packet gaps,
 * timeouts and failed sends take no effect. Connections between other nodes are followed without
 * sending anything.
 */
#include "MivoDiag/J1939Tp.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mivo::diag {

namespace {

constexpr uint8_t kRts = 16, kCts = 17, kAck = 19, kBam = 32, kAbort = 255;

// The PGN is stored low byte first and is 18 bits wide, hence the mask on the last byte. The bytes
// CA FE 00 read as 0x00FECA.
uint32_t pgnAt(const uint8_t* d) {
    return static_cast<uint32_t>(d[5]) | static_cast<uint32_t>(d[6]) << 8 |
           static_cast<uint32_t>(d[7] & 0x03) << 16;
}

void putPgn(uint8_t* d, uint32_t pgn) {
    d[5] = static_cast<uint8_t>(pgn);
    d[6] = static_cast<uint8_t>(pgn >> 8);
    d[7] = static_cast<uint8_t>(pgn >> 16);
}

// Rounds up to whole packets: 14 bytes give 2, 15 give 3. The result fits a byte only up to 255
// packets (1785 bytes), so callers check the size against kTpMax first.
uint8_t packetsFor(std::size_t size) {
    return static_cast<uint8_t>((size + 6) / 7);
}

}  // namespace

const char* describe(TpFailure failure) {
    switch (failure) {
        case TpFailure::Timeout:
            return "timed out";
        case TpFailure::Aborted:
            return "aborted";
        case TpFailure::Superseded:
            return "replaced by a new announcement from the same source";
        case TpFailure::BadPacket:
            return "a packet out of order";
        case TpFailure::NoRoom:
            return "too many sessions at once";
        case TpFailure::SendFailed:
            return "a frame could not be sent";
    }
    return "unknown";
}

J1939Transport::J1939Transport(const J1939TpParams& params, J1939Sink& sink,
                               J1939TpListener& listener)
    : params_(params), sink_(sink), listener_(listener) {
    params_.bamGap = std::clamp<Micros>(params_.bamGap, 50 * kMs, 200 * kMs);
    // A CTS for zero packets means "hold" in the protocol, so a zero here would keep every sender
    // waiting.
    if (params_.packetsPerCts == 0) params_.packetsPerCts = 1;
    // onCm refuses sessions beyond maxSessions, so rx_ never reallocates while it is filled.
    rx_.reserve(params_.maxSessions);
    spare_.reserve(params_.maxSessions);
}

bool J1939Transport::sendCm(uint8_t da, const uint8_t (&b)[8], uint8_t priority) {
    return sink_.send(makePacket(priority, kPgnTpCm, params_.address, da, b, 8));
}

bool J1939Transport::sendDt(uint8_t da, const J1939Message& m, uint8_t seq, uint8_t sa) {
    uint8_t b[8] = {seq, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Sequence numbers start at 1, so packet 3 begins at byte 14. For a 16-byte message it carries
    // 2 bytes, and the remaining five stay 0xFF.
    const std::size_t at = static_cast<std::size_t>(seq - 1) * 7;
    std::memcpy(b + 1, m.data.data() + at, std::min<std::size_t>(7, m.data.size() - at));
    return sink_.send(makePacket(7, kPgnTpDt, sa, da, b, 8));
}

void J1939Transport::abort(uint8_t da, uint32_t pgn, uint8_t reason) {
    uint8_t b[8] = {kAbort, reason, 0xFF, 0xFF, 0xFF};
    putPgn(b, pgn);
    sendCm(da, b);
}

J1939Transport::Rx* J1939Transport::findRx(uint8_t sa, uint8_t da) {
    for (Rx& r : rx_)
        if (r.sa == sa && r.da == da) return &r;
    return nullptr;
}

J1939Transport::Tx* J1939Transport::findTx(uint8_t da) {
    for (Tx& t : tx_)
        if (t.m.da == da) return &t;
    return nullptr;
}

std::vector<uint8_t> J1939Transport::takeBuffer() {
    if (spare_.empty()) return std::vector<uint8_t>(kTpMax + 1);  // room for putSeven
    std::vector<uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

// The session leaves rx_ and its buffer goes back to spare_ before the listener is called, so a
// listener that calls back into the transport finds consistent state. Pointers into rx_ are stale
// afterwards.
void J1939Transport::dropRx(std::size_t i, TpFailure f, uint8_t reason) {
    Rx r = std::move(rx_[i]);
    rx_.erase(rx_.begin() + static_cast<std::ptrdiff_t>(i));
    spare_.push_back(std::move(r.buf));
    listener_.failed(false, r.pgn, r.sa, r.da, f, reason);
}

void J1939Transport::dropTx(std::size_t i, TpFailure f, uint8_t reason) {
    const Tx t = std::move(tx_[i]);
    tx_.erase(tx_.begin() + static_cast<std::ptrdiff_t>(i));
    listener_.failed(true, t.m.pgn, params_.address, t.m.da, f, reason);
}

// Grants the sender its next block, limited by our setting, the limit from its RTS and what is
// left. With 10 packets, next at 9 and both limits at 5, left is 2, so the CTS asks for 2 and
// blockEnd becomes 10.
void J1939Transport::askNext(Rx& r, Micros now) {
    const int left = r.packets - r.next + 1;
    const uint8_t n =
        static_cast<uint8_t>(std::min<int>({params_.packetsPerCts, r.maxPerCts, left}));
    uint8_t b[8] = {kCts, n, static_cast<uint8_t>(r.next), 0xFF, 0xFF};
    putPgn(b, r.pgn);
    r.blockEnd = r.next + n - 1;
    r.deadline = now + params_.timers.t2;
    // A failed send removes r from rx_, so callers must not touch r after this call.
    if (!sendCm(r.sa, b)) {
        for (std::size_t i = 0; i < rx_.size(); ++i)
            if (&rx_[i] == &r) dropRx(i, TpFailure::SendFailed, 0);
    }
}

void J1939Transport::onCm(const J1939Packet& p, Micros now) {
    const uint8_t* d = p.data.data();
    const uint32_t pgn = pgnAt(d);
    switch (d[0]) {
        case kBam:
        case kRts: {
            const bool bam = d[0] == kBam;
            const uint8_t da = bam ? kGlobal : p.da;
            // Only a connection addressed to us, with answering enabled, is driven with CTS, ACK
            // and abort frames. All others are merely listened to.
            const bool ours = !bam && da == params_.address && params_.answerConnections;
            const std::size_t size = d[1] | static_cast<std::size_t>(d[2]) << 8;
            // Sessions are keyed by source and destination, so a new announcement replaces the old
            // session, even when the checks below then reject the new one.
            if (Rx* old = findRx(p.sa, da))
                dropRx(static_cast<std::size_t>(old - rx_.data()), TpFailure::Superseded, 0);
            // Up to 8 bytes fit a plain frame and need no transport. The packet count must agree
            // with the size, since onDt relies on both to place data, and a connection allowing 0
            // packets per CTS could never progress.
            if (size < 9 || size > kTpMax || d[3] != packetsFor(size) || (!bam && d[4] == 0)) {
                ++ignored_;
                if (ours) abort(p.sa, pgn, kAbortResources);
                return;
            }
            if (rx_.size() >= params_.maxSessions) {
                if (ours) abort(p.sa, pgn, kAbortBusy);
                listener_.failed(false, pgn, p.sa, da, TpFailure::NoRoom, 0);
                return;
            }
            Rx r;
            r.sa = p.sa;
            r.da = da;
            r.pgn = pgn;
            r.bam = bam;
            r.ours = ours;
            r.size = size;
            r.packets = d[3];
            r.maxPerCts = bam ? 0xFF : d[4];
            // A broadcast may send everything at once. For a connection, 0 marks that no CTS has
            // been seen yet, and onDt ignores data until then.
            r.blockEnd = bam ? r.packets : 0;
            r.buf = takeBuffer();
            r.deadline = now + (bam ? params_.timers.t1 : params_.timers.t3);
            rx_.push_back(std::move(r));
            if (ours) askNext(rx_.back(), now);
            return;
        }
        case kCts: {
            const uint8_t n = d[1], next = d[2];
            if (p.da == params_.address) {
                if (Tx* t = findTx(p.sa); t && !t->bam) {
                    const std::size_t i = static_cast<std::size_t>(t - tx_.data());
                    if (t->state == Tx::Sending) {
                        abort(p.sa, t->m.pgn, kAbortCtsWhileSending);
                        dropTx(i, TpFailure::BadPacket, 0);
                    } else if (n == 0) {
                        // Zero packets is a hold: the receiver keeps the connection open but wants
                        // nothing yet, so the longer wait for another CTS starts.
                        t->state = Tx::WaitCts;
                        t->deadline = now + params_.timers.t4;
                    } else if (next == 0 || next > t->packets) {
                        abort(p.sa, t->m.pgn, kAbortBadSequence);
                        dropTx(i, TpFailure::BadPacket, 0);
                    } else {
                        // The receiver chooses where to continue, so next may step back to repeat
                        // packets already sent. The block end is cut to the message: next 9 with n
                        // 5 of 10 packets ends at 10.
                        t->next = next;
                        t->blockEnd = std::min<int>(next + n - 1, t->packets);
                        t->state = Tx::Sending;
                        t->deadline = now;
                        pumpTx(*t, now);
                    }
                    return;
                }
            }
            // A CTS between two other nodes: the receiver p.sa asks the sender p.da.
            Rx* r = findRx(p.da, p.sa);
            if (!r || r->ours || r->bam) {
                ++ignored_;
                return;
            }
            if (n == 0) {
                r->holding = true;
                r->deadline = now + params_.timers.t4;
            } else {
                r->holding = false;
                // The observed values are forced into 1..packets, because onDt computes buffer
                // offsets from next.
                r->next = std::max<int>(1, std::min(next, r->packets));
                r->blockEnd = std::min<int>(r->next + n - 1, r->packets);
                r->deadline = now + params_.timers.t2;
            }
            return;
        }
        case kAck: {
            if (p.da == params_.address) {
                if (Tx* t = findTx(p.sa); t && !t->bam && t->state == Tx::WaitAck) {
                    // Moved out and erased before the callback, so the listener can send to the
                    // same destination again at once; send refuses while a session to it exists.
                    const Tx done = std::move(*t);
                    tx_.erase(tx_.begin() + (t - tx_.data()));
                    listener_.sent(done.m.pgn, done.m.da);
                    return;
                }
            }
            ++ignored_;
            return;
        }
        case kAbort: {
            if (p.da == params_.address) {
                if (Tx* t = findTx(p.sa)) {
                    dropTx(static_cast<std::size_t>(t - tx_.data()), TpFailure::Aborted, d[1]);
                    return;
                }
            }
            Rx* r = findRx(p.sa, p.da);      // the sender gave up
            if (!r) r = findRx(p.da, p.sa);  // the receiver did
            if (r && !r->bam) {
                dropRx(static_cast<std::size_t>(r - rx_.data()), TpFailure::Aborted, d[1]);
            } else {
                ++ignored_;
            }
            return;
        }
        default:
            ++ignored_;
            return;
    }
}

void J1939Transport::onDt(const J1939Packet& p, Micros now) {
    Rx* r = findRx(p.sa, p.da);
    if (!r || (!r->bam && r->blockEnd == 0) || r->holding) {
        ++ignored_;
        return;
    }
    const std::size_t i = static_cast<std::size_t>(r - rx_.data());
    const uint8_t seq = p.data[0];
    // Packets must arrive strictly in order and within the granted block. There is no repeat
    // request here: one gap or duplicate ends the session.
    if (seq != r->next || seq > r->blockEnd) {
        if (r->ours) abort(r->sa, r->pgn, kAbortBadSequence);
        dropRx(i, TpFailure::BadPacket, 0);
        return;
    }
    const std::size_t at = static_cast<std::size_t>(seq - 1) * 7;
    const std::size_t n = std::min<std::size_t>(7, r->size - at);
    // A frame too short for its share of the data is skipped without advancing next, so the
    // session still waits for the same packet until its deadline.
    if (p.dlc < n + 1) {
        ++ignored_;
        return;
    }
    if (n == 7) {
        putSeven(r->buf.data() + at, p.data);  // all but the last packet
    } else {
        std::memcpy(r->buf.data() + at, p.data.data() + 1, n);
    }
    ++r->next;
    if (r->next > r->packets) {
        finishRx(i);
        return;
    }
    if (r->next > r->blockEnd) {
        if (r->ours) {
            // May remove the session if the CTS cannot be sent, so nothing may use r after it.
            askNext(*r, now);
        } else {
            r->deadline = now + params_.timers.t3;  // until the receiver's next CTS
        }
        return;
    }
    r->deadline = now + params_.timers.t1;
}

// Acknowledges a connection, then delivers. The buffer returns to spare_ only after the callback,
// so the data pointer is valid just during received(), and the listener must copy what it keeps.
void J1939Transport::finishRx(std::size_t i) {
    Rx done = std::move(rx_[i]);
    rx_.erase(rx_.begin() + static_cast<std::ptrdiff_t>(i));
    if (done.ours) {
        uint8_t b[8] = {kAck, static_cast<uint8_t>(done.size), static_cast<uint8_t>(done.size >> 8),
                        done.packets, 0xFF};
        putPgn(b, done.pgn);
        sendCm(done.sa, b);
    }
    listener_.received(done.pgn, done.sa, done.da, done.buf.data(), done.size);
    spare_.push_back(std::move(done.buf));
}

// Returns false when the size is out of range or a session to that destination is still running. A
// true result only means the outcome goes to the listener, including a failure to send the
// announcement itself.
bool J1939Transport::send(const J1939Message& m, Micros now) {
    if (m.data.size() < 9 || m.data.size() > kTpMax || findTx(m.da)) return false;
    Tx t;
    t.m = m;
    t.bam = m.da == kGlobal;
    t.packets = packetsFor(m.data.size());
    uint8_t b[8] = {t.bam ? kBam : kRts, static_cast<uint8_t>(m.data.size()),
                    static_cast<uint8_t>(m.data.size() >> 8), t.packets, 0xFF};
    putPgn(b, m.pgn);
    if (t.bam) {
        t.state = Tx::Sending;
        t.blockEnd = t.packets;
        t.deadline = now + params_.bamGap;
    } else {
        t.deadline = now + params_.timers.t3;
    }
    if (!sendCm(m.da, b, m.priority)) {
        listener_.failed(true, m.pgn, params_.address, m.da, TpFailure::SendFailed, 0);
        return true;
    }
    tx_.push_back(std::move(t));
    return true;
}

// Sends what is due. A connection's deadline does not move inside the loop, so its whole block
// goes out in one call; a broadcast moves it by bamGap after each packet and so sends one per
// call.
void J1939Transport::pumpTx(Tx& t, Micros now) {
    while (t.state == Tx::Sending && now >= t.deadline && t.next <= t.blockEnd) {
        if (!sendDt(t.m.da, t.m, static_cast<uint8_t>(t.next), params_.address)) {
            // The session is only marked, not erased, because the caller still holds a reference
            // to it. Zero packets is the mark poll looks for.
            t.state = Tx::WaitAck;
            t.deadline = now;  // poll gives it up
            t.packets = 0;
            return;
        }
        ++t.next;
        if (t.bam) t.deadline = now + params_.bamGap;
    }
    if (t.state != Tx::Sending || t.next <= t.blockEnd) return;
    if (t.bam) return;  // done; poll hands it over
    t.state = t.next > t.packets ? Tx::WaitAck : Tx::WaitCts;
    t.deadline = now + params_.timers.t3;
}

void J1939Transport::poll(Micros now) {
    for (std::size_t i = 0; i < rx_.size();) {
        if (now < rx_[i].deadline) {
            ++i;
            continue;
        }
        if (rx_[i].ours) abort(rx_[i].sa, rx_[i].pgn, kAbortTimeout);
        // The next session moves into slot i, so i must not advance.
        dropRx(i, TpFailure::Timeout, 0);
    }
    for (std::size_t i = 0; i < tx_.size();) {
        Tx& t = tx_[i];
        pumpTx(t, now);
        // Must be tested before the broadcast case: with packets at 0, next > packets also holds,
        // and a failed broadcast would be reported as sent.
        if (t.packets == 0) {
            dropTx(i, TpFailure::SendFailed, 0);
        } else if (t.bam && t.next > t.packets) {
            const Tx done = std::move(t);
            tx_.erase(tx_.begin() + static_cast<std::ptrdiff_t>(i));
            listener_.sent(done.m.pgn, done.m.da);
        } else if (t.state != Tx::Sending && now >= t.deadline) {
            abort(t.m.da, t.m.pgn, kAbortTimeout);
            dropTx(i, TpFailure::Timeout, 0);
        } else {
            ++i;
        }
    }
}

Micros J1939Transport::nextDeadline() const {
    Micros next = kNever;
    for (const Rx& r : rx_)
        next = std::min(next, r.deadline);
    for (const Tx& t : tx_)
        next = std::min(next, t.deadline);
    return next;
}

}  // namespace mivo::diag
