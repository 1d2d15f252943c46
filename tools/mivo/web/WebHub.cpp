/*
 * Collects bus messages, sensor data and console state into bounded tables and rings, and turns
 * them into JSON updates for the browsers. The add and set calls change the state under mutex_,
 * stamp it with the next version and then signal changed_. On the output side one waiting stream
 * takes the role of builder, freezes a range of versions as a tick and signals ticked_; the others
 * reuse its text. The field builders return fragments without outer braces, which updateSince and
 * nextUpdate join into one object. They rely on the caller holding mutex_.
 */
#include "web/WebHub.h"

#include <algorithm>

#include "box/ErrorStatus.h"
#include "log/CanLog.h"
#include "output/Fields.h"
#include "output/Output.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

// The bits a data or remote frame takes on the bus, without stuffing: start of frame,
// arbitration, control, data, CRC, acknowledgement, end of frame and the interframe space.
uint64_t busBits(const can_message_t& m) {
    // A remote frame may state a length but carries no data. A standard frame with 8 bytes counts
    // 47 + 64 = 111 bits, an extended one 131; a length code above 8 still means 8 bytes.
    const unsigned data = m.rtr ? 0 : 8u * std::min<unsigned>(m.dlc, 8);
    return (m.mode == 0 ? 47u : 67u) + data;
}

// Signed 16-bit value, high byte first.
int axis(uint8_t high, uint8_t low) {
    // The cast to int16_t brings in the sign: 0xFF and 0xFE join to 0xFFFE, which is -2.
    return static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
}

}  // namespace

// The first change gets version 1, which leaves 0 free to mean that a viewer has seen nothing yet.
uint64_t WebHub::bump() {
    return ++version_;
}

template <typename Message>
void WebHub::Row<Message>::take(int64_t micros, const Message& m, uint64_t v) {
    // Milliseconds since the last message, smoothed so that a jittering period reads steadily.
    if (count > 0 && micros >= lastMicros) {
        // The second message sets the period outright, as there is nothing to smooth yet. After
        // that a new gap weighs one fifth: a period of 100 ms followed by a gap of 150 ms becomes
        // 110 ms. A timestamp that runs backwards leaves the period as it was.
        const double gap = static_cast<double>(micros - lastMicros) / 1000.0;
        periodMs = count == 1 ? gap : 0.8 * periodMs + 0.2 * gap;
    }
    lastMicros = micros;
    last = m;
    ++count;
    version = v;
}

template <typename Map, typename Key>
typename Map::mapped_type* WebHub::rowFor(Map& table, const Key& key) {
    auto it = table.find(key);
    if (it != table.end()) return &it->second;
    // Only new keys are turned away; rows that exist go on being updated in a full table. The
    // counter rises per message, so one refused identifier that keeps arriving is counted again
    // each time.
    if (table.size() >= kMaxRows) {
        ++rowsDropped_;
        return nullptr;
    }
    return &table.emplace(key, typename Map::mapped_type{}).first->second;
}

template <typename Message>
JsonLine& WebHub::addRowFields(JsonLine& line, const Row<Message>& row) {
    return line.add("count", row.count)
        .add("period_ms", row.periodMs)
        .addSeconds("last", row.lastMicros);
}

template <typename T>
void WebHub::push(std::deque<T>& ring, std::size_t capacity, T item) {
    // The oldest item goes before the new one is added, so the ring does not exceed its capacity
    // even for a moment.
    if (ring.size() >= capacity) ring.pop_front();
    ring.push_back(std::move(item));
}

void WebHub::addCan(int64_t micros, const can_message_t& m) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Masked to 11 or 29 bits, so that higher bits in the id field cannot split one identifier
        // over several rows.
        const uint32_t id = m.mode == 0 ? m.id & 0x7FF : m.id & 0x1FFFFFFF;
        ++framesTotal_;
        ++portFrames_[m.port & 1];
        portBits_[m.port & 1] += busBits(m);
        ++portKept_[m.port & 1];
        // This has to come before push, which drops the front frame of a full ring: its port must
        // be read while it is still there. The two portKept_ counts thus add up to frames_.size().
        if (frames_.size() >= kRecentFrames) --portKept_[frames_.front().m.port & 1];
        push(frames_, kRecentFrames, Frame{micros, m, framesTotal_});
        const uint64_t v = bump();  // also for a frame beyond the table: the trace shows it
        CanRow* row = rowFor(can_, std::make_tuple(m.port, m.mode != 0, id));
        if (!row) return;
        // Must run before take, which overwrites row->last. A new row marks all the bytes it
        // carries. When the length grows from 2 to 3, byte 2 is marked too, whatever its value,
        // because the previous message did not have it.
        for (std::size_t i = 0; i < 8; ++i) {
            const bool wasThere = row->count > 0 && i < row->last.dlc;
            if (i < m.dlc && (!wasThere || row->last.data[i] != m.data[i])) row->changedAt[i] = v;
        }
        row->take(micros, m, v);
    }
    changed_.notify_all();
}

void WebHub::addJ1939(int64_t micros, const J1939_message_t& m) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        J1939Row* row = rowFor(j1939_, std::make_tuple(m.port, m.pgn, m.sa));
        // A message without a row leaves before bump, so it wakes nobody and adds no history
        // point; the raised rowsDropped_ goes out with the next update.
        if (!row) return;
        const uint64_t v = bump();
        row->take(micros, m, v);
        const J1939Meaning meaning = j1939Meaning(m);
        if (meaning.name) push(history_[meaning.name], kHistory, Point{v, micros, meaning.value});
    }
    changed_.notify_all();
}

void WebHub::addSignals(int64_t micros, uint8_t port, const dbc::Decoded& d) {
    if (!d.message) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SignalRow* row = rowFor(signals_, std::make_pair(port, d.message));
        if (!row) return;
        const uint64_t v = bump();
        // A fresh row gets one state per signal of the message, in the same order. This must
        // precede the loop below, which skips any index outside row->signals.
        if (!row->message) {
            row->message = d.message;
            row->signals.resize(d.message->signals.size());
        }
        ++row->count;
        row->lastMicros = micros;
        row->version = v;
        for (const dbc::SignalValue& value : d.values) {
            // The signal's place is its distance from the start of the message's own array, so
            // value.signal must point into that array. A negative distance turns into a huge
            // unsigned number, which the next check rejects.
            const auto at = static_cast<std::size_t>(value.signal - d.message->signals.data());
            if (at >= row->signals.size()) continue;
            SignalState& s = row->signals[at];
            // Decided once, when a signal is first seen. The limit spans all messages and ports
            // together, and a signal that got a history keeps it, so later arrivals cannot push it
            // out.
            if (!s.seen && signalHistories_ < kSignalHistories) {
                s.keepsHistory = true;
                ++signalHistories_;
            }
            s.seen = true;
            s.value = value.value;
            s.label = value.label;
            if (s.keepsHistory) push(s.history, kHistory, Point{v, micros, value.value});
        }
    }
    changed_.notify_all();
}

void WebHub::addJ1708(int64_t micros, const J1708_message_t& m) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // bump runs only when there is a row, so a message that finds the table full does not make
        // an update due.
        if (J1708Row* row = rowFor(j1708_, m.mid)) row->take(micros, m, bump());
    }
    changed_.notify_all();
}

void WebHub::addSensor(int64_t micros, const sensor_ctrl_format_t& s) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        push(samples_, kHistory, Sample{bump(), micros, s});
        // Goes on rising when the ring drops old samples, so sensorSamples can exceed kHistory.
        ++samplesTotal_;
    }
    changed_.notify_all();
}

void WebHub::addAdr(int64_t micros, const ADR_status_t& r) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t port = r.port & 1;
        adr_[port] = r;
        adrMicros_[port] = micros;
        adrVersion_[port] = bump();
    }
    changed_.notify_all();
}

void WebHub::addEvent(const std::string& kind, const JsonLine& record, const std::string& text) {
    const int64_t now = wallMicros();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        push(events_, kEvents, Event{bump(), now, kind, text, record});
    }
    changed_.notify_all();
}

void WebHub::addCanError(int64_t, const can_error_t& e) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++errorReports_[e.port & 1];
        errorStatus_[e.port & 1] = e.err_status;
        // The version alone is enough here: commonFields writes the buses into each update without
        // comparing stamps.
        bump();
    }
    changed_.notify_all();
}

void WebHub::setBitrate(uint8_t port, int bitsPerSecond) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bitrate_[port & 1] = bitsPerSecond;
        bump();
    }
    changed_.notify_all();
}

void WebHub::setSending(const std::vector<JsonLine>& jobs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sending_ = jobs;
        // Unlike the bus figures, the status block is sent only when statusVersion_ is newer than
        // what the viewer saw. A setter of any field in that block has to move this stamp as well,
        // or the change would reach new viewers only.
        statusVersion_ = bump();
    }
    changed_.notify_all();
}

void WebHub::setRecording(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recording_ = text;
        statusVersion_ = bump();
    }
    changed_.notify_all();
}

void WebHub::setBox(bool present, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        present_ = present;
        presence_ = why;
        statusVersion_ = bump();
    }
    changed_.notify_all();
}

void WebHub::setMode(uint8_t port, uint8_t mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        modes_[port & 1] = mode;
        statusVersion_ = bump();
    }
    changed_.notify_all();
}

uint8_t WebHub::mode(uint8_t port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modes_[port & 1];
}

std::size_t WebHub::sensorSamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samplesTotal_;
}

bool WebHub::waitChange(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The version is tested before sleeping, so a change that came between the caller's last look
    // and this call returns at once.
    return changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
}

std::string WebHub::commonFields(uint64_t after, uint64_t limit) const {
    // Points, samples and events are sent once, so they need both bounds: with after 10 and limit
    // 12, version 11 goes out and 13 waits for the next update. Rows are tested against `after`
    // only. They show their current state, and a row changed beyond the limit is simply sent again
    // later.
    const auto shown = [&](uint64_t v) { return v > after && v <= limit; };
    JsonLine update;
    // "now": the server's clock, against which the page ages rows that went silent.
    update.add("version", limit).add("full", after == 0).addSeconds("now", wallMicros());
    // The second test serves a new viewer: before any setter has run, statusVersion_ is 0 and
    // would not count as newer than 0.
    if (statusVersion_ > after || after == 0) {
        JsonLine status;
        status.add("present", present_)
            .add("presence", presence_)
            .add("modes", std::vector<unsigned>{modes_[0], modes_[1]})
            .add("mode_names",
                 JsonLine().add("0", modeName(modes_[0])).add("1", modeName(modes_[1])))
            .add("recording", recording_)
            .add("sending", sending_);
        update.add("status", status);
    }
    // Counters and buses are totals as of now, included in each update, and may already count
    // frames that arrived after `limit`.
    JsonLine counters;
    counters.add("frames", framesTotal_)
        .add("identifiers", can_.size())
        .add("rows_dropped", rowsDropped_)
        .add("table_full", can_.size() >= kMaxRows)
        .add("log_frames", frames_.size())
        .add("log_capacity", kRecentFrames)
        .add("log_left_out", framesTotal_ - frames_.size());
    if (frames_.empty()) {
        counters.addNull("log_oldest");
    } else {
        counters.addSeconds("log_oldest", frames_.front().micros);
    }
    update.add("counters", std::move(counters));
    std::vector<JsonLine> buses;
    for (std::size_t port = 0; port < 2; ++port) {
        const ErrorStatus status = decodeErrorStatus(errorStatus_[port]);
        JsonLine bus;
        bus.add("port", port)
            .add("frames", portFrames_[port])
            .add("bits", portBits_[port])
            .add("bitrate", bitrate_[port])
            .add("error_reports", errorReports_[port])
            .add("state", busStateWords(status.state()))
            .add("tx_errors", status.txErrors)
            .add("rx_errors", status.rxErrors)
            .add("last_error_code", status.lastError);
        buses.push_back(std::move(bus));
    }
    update.add("buses", std::move(buses));

    std::vector<JsonLine> rows;
    for (const auto& [key, row] : can_) {
        if (row.version <= after) continue;
        JsonLine r;
        addCanFrame(r, row.last);
        unsigned changed = 0;
        // One bit per byte position: bytes 0 and 3 give 1 + 8 = 9. Measured against `after`, the
        // mask gathers all changes this viewer missed, not just those of the last message.
        for (std::size_t i = 0; i < 8; ++i) {
            if (row.changedAt[i] > after) changed |= 1u << i;
        }
        rows.push_back(std::move(addRowFields(r, row).add("changed", changed)));
    }
    update.add("can", std::move(rows));

    rows.clear();
    for (const auto& [key, row] : j1939_) {
        if (row.version <= after) continue;
        JsonLine r;
        r.add("id", row.last.id);
        addJ1939Meaning(addJ1939Message(r, row.last), row.last);
        rows.push_back(std::move(addRowFields(r, row)));
    }
    update.add("j1939", std::move(rows));

    JsonLine history;
    // Each known quantity is listed, with an empty array when it has no new points.
    for (const auto& [name, points] : history_) {
        std::vector<JsonLine> list;
        for (const Point& p : points) {
            if (shown(p.version))
                list.push_back(JsonLine().addSeconds("t", p.micros).add("v", p.value));
        }
        history.add(name, list);
    }
    update.add("history", history);

    rows.clear();
    for (const Sample& s : samples_) {
        if (!shown(s.version)) continue;
        JsonLine r;
        r.addSeconds("timestamp", s.micros);
        addSensorSample(r, s.s)
            .add("x", axis(s.s.ctrl1, s.s.ctrl2))
            .add("y", axis(s.s.ctrl3, s.s.ctrl4))
            .add("z", axis(s.s.ctrl5, s.s.ctrl6));
        rows.push_back(std::move(r));
    }
    update.add("sensors", std::move(rows));

    rows.clear();
    for (std::size_t port = 0; port < 2; ++port) {
        // A port that has not reported yet has version 0 and is left out even for a new viewer,
        // whose `after` is 0.
        if (adrVersion_[port] <= after) continue;
        JsonLine r;
        r.addSeconds("timestamp", adrMicros_[port]);
        rows.push_back(addAdrState(r, adr_[port]));
    }
    update.add("adr", std::move(rows));

    rows.clear();
    for (const auto& [mid, row] : j1708_) {
        if (row.version <= after) continue;
        JsonLine r;
        addJ1708Message(r, row.last);
        rows.push_back(std::move(addRowFields(r, row)));
    }
    update.add("j1708", std::move(rows));

    rows.clear();
    for (const auto& [key, row] : signals_) {
        if (row.version <= after) continue;
        std::vector<JsonLine> values;
        // The index serves both arrays, which addSignals made equally long. Signals that no
        // message has carried yet are left out, so a page cannot take the initial 0 for a reading.
        for (std::size_t i = 0; i < row.signals.size(); ++i) {
            const SignalState& s = row.signals[i];
            if (!s.seen) continue;
            const dbc::Signal& sig = row.message->signals[i];
            JsonLine value;
            value.add("name", sig.name).add("value", s.value).add("unit", sig.unit);
            if (s.label) {
                value.add("label", *s.label);
            } else {
                value.addNull("label");
            }
            values.push_back(value.add("history", s.keepsHistory));
        }
        rows.push_back(JsonLine()
                           .add("port", key.first)
                           .add("message", row.message->name)
                           .add("id", row.message->id)
                           .add("extended", row.message->extended)
                           .add("count", row.count)
                           .addSeconds("last", row.lastMicros)
                           .add("signals", values));
    }
    update.add("signals", std::move(rows));

    rows.clear();
    for (const Event& e : events_) {
        if (!shown(e.version)) continue;
        rows.push_back(JsonLine()
                           .add("kind", e.kind)
                           .addSeconds("time", e.micros)
                           .add("text", e.text)
                           .add("record", e.record));
    }
    update.add("events", std::move(rows));
    return update.fields();
}

std::string WebHub::plotFields(const SignalKey& key, uint64_t after, uint64_t limit) const {
    std::vector<JsonLine> points;
    for (const auto& [at, row] : signals_) {
        // The map is keyed by message pointer while the page knows names only, hence the walk over
        // the rows. addSignals sets row->message before it releases the lock, so it is not null
        // here. An unknown name, or a signal without a history, yields an empty list of points.
        if (at.first != key.port || row.message->name != key.message) continue;
        for (std::size_t i = 0; i < row.signals.size(); ++i) {
            if (row.message->signals[i].name != key.signal) continue;
            for (const Point& p : row.signals[i].history) {
                if (p.version > after && p.version <= limit)
                    points.push_back(JsonLine().addSeconds("t", p.micros).add("v", p.value));
            }
        }
    }
    return "," + JsonLine()
                     .add("plot", JsonLine()
                                      .add("port", key.port)
                                      .add("message", key.message)
                                      .add("signal", key.signal)
                                      .add("points", points))
                     .fields();
}

std::string WebHub::traceFields(uint64_t from, uint64_t to) const {
    // [time, port, identifier, extended, remote, length, data] per frame, oldest first. The
    // ring holds the frames up to number framesTotal_, the newest last.
    const uint64_t first = std::max(from, to > kTraceBatch ? to - kTraceBatch : 0);
    const uint64_t oldestKept = framesTotal_ - frames_.size();  // the number before the first
    std::vector<JsonLine> trace;
    for (uint64_t seq = std::max(first, oldestKept) + 1; seq <= to; ++seq) {
        // With 20500 frames received and 20000 kept, oldestKept is 500 and frame 501 sits at index
        // 0. Starting above oldestKept keeps the index in range even if the ring has moved on past
        // `from`.
        const Frame& f = frames_[static_cast<std::size_t>(seq - oldestKept - 1)];
        const uint32_t id = f.m.mode == 0 ? f.m.id & 0x7FF : f.m.id & 0x1FFFFFFF;
        JsonLine r;
        r.addSeconds("t", f.micros)
            .add("p", f.m.port)
            .add("id", id)
            .add("x", f.m.mode != 0)
            .add("r", f.m.rtr != 0)
            .add("n", f.m.dlc)
            .addHex("d", f.m.data.data(), f.m.rtr ? 0 : std::min<std::size_t>(f.m.dlc, 8));
        trace.push_back(std::move(r));
    }
    // A new viewer starts with the newest batch: nothing of before counts as skipped.
    const uint64_t skipped = from == 0 || to < from ? 0 : to - from - trace.size();
    return "," + JsonLine().add("trace", trace).add("trace_skipped", skipped).fields();
}

std::string WebHub::updateSince(uint64_t& seen, uint64_t* traceSeq, const SignalKey* plot) {
    // One lock covers both the building and the new positions handed back. If it were released in
    // between, a change arriving then would count as seen without having been sent.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string update = "{" + commonFields(seen, version_);
    if (plot) update += plotFields(*plot, seen, version_);
    if (traceSeq) {
        update += traceFields(*traceSeq, framesTotal_);
        *traceSeq = framesTotal_;
    }
    seen = version_;
    return update + "}";
}

void WebHub::buildTick() {
    Tick next;
    // Each tick starts where the last one ended, so a stream that takes them in turn gets no gap
    // and no overlap.
    next.from = tick_.to;
    next.to = version_;
    next.fromSeq = tick_.toSeq;
    next.toSeq = framesTotal_;
    next.at = std::chrono::steady_clock::now();
    next.common = std::make_shared<const std::string>("data: {" + commonFields(next.from, next.to));
    // Replaces the old trace and plots with empty ones, to be built on demand. Streams still
    // writing the old pieces keep them alive through their shared pointers.
    tick_ = std::move(next);
    ++counts_.ticks;
}

bool WebHub::nextUpdate(Stream& stream, std::chrono::steady_clock::time_point deadline,
                        std::vector<Piece>& pieces) {
    static const Piece kEnd = std::make_shared<const std::string>("}\n\n");
    pieces.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
        // For a tick over versions (10, 15], a stream at 10 takes the shared parts, one at 7
        // catches up on its own, and one at 15 has everything and must build or await the next
        // tick.
        if (tick_.common && stream.seen == tick_.from) {
            // It saw the tick before: the shared parts.
            pieces.push_back(tick_.common);
            if (stream.plots) {
                Piece& plot =
                    tick_.plots[{stream.plot.port, stream.plot.message, stream.plot.signal}];
                // The lookup above creates a null entry for a new plot; the first stream to ask
                // fills it and later ones share the text.
                if (!plot) {
                    plot = std::make_shared<const std::string>(
                        plotFields(stream.plot, tick_.from, tick_.to));
                }
                pieces.push_back(plot);
            }
            if (stream.trace && stream.traceSeq == tick_.fromSeq) {
                // Built when first asked for, by which time newer frames may have arrived. Ending
                // at toSeq leaves those to the next tick.
                if (!tick_.trace) {
                    tick_.trace = std::make_shared<const std::string>(
                        traceFields(tick_.fromSeq, tick_.toSeq));
                }
                pieces.push_back(tick_.trace);
            } else if (stream.trace) {
                pieces.push_back(
                    std::make_shared<const std::string>(traceFields(stream.traceSeq, tick_.toSeq)));
            }
        } else if (tick_.common && stream.seen != tick_.to) {
            // New, or fallen behind: everything since what it saw, up to the tick (what
            // came later follows with the next one, as for the others).
            std::string update = "data: {" + commonFields(stream.seen, tick_.to);
            if (stream.plots) update += plotFields(stream.plot, stream.seen, tick_.to);
            if (stream.trace) update += traceFields(stream.traceSeq, tick_.toSeq);
            pieces.push_back(std::make_shared<const std::string>(std::move(update)));
            ++counts_.catchUps;
        } else if (!building_) {
            // This stream builds the next tick: one gap after the last, once something
            // changed. Arrivals wake only the builder; the others wait for the tick.
            building_ = true;
            // Waiting releases the mutex, so messages keep coming in, while building_ keeps other
            // streams out of this branch. Before the first tick tick_.at lies at the clock's
            // epoch, so normally there is no delay.
            ticked_.wait_until(lock, std::min(deadline, tick_.at + tickGap_),
                               [this] { return stopped_; });
            // Changes that came during the gap satisfy this at once, so a burst ends up in one
            // tick.
            changed_.wait_until(lock, deadline,
                                [this] { return stopped_ || version_ != tick_.to; });
            const bool build = !stopped_ && version_ != tick_.to;
            if (build) buildTick();
            building_ = false;
            // Wakes the others even when no tick was built: the builder may be leaving at its
            // deadline, and one of them has to take over the role.
            ticked_.notify_all();
            if (!build) return false;
            continue;
        } else {
            // A timeout alone is not enough to give up: if a tick was built meanwhile, the loop
            // goes round once more and delivers it.
            if (ticked_.wait_until(lock, deadline) == std::cv_status::timeout &&
                stream.seen == tick_.to) {
                return false;
            }
            continue;
        }
        // Closes the object, and the blank line ends the event. The positions below move only on
        // success, so a call that returns false leaves the stream ready to resume where it was.
        pieces.push_back(kEnd);
        stream.seen = tick_.to;
        stream.traceSeq = tick_.toSeq;
        return true;
    }
    return false;
}

void WebHub::stop() {
    {
        // Setting the flag under the mutex means that no waiter can test it, find it false and
        // then sleep through the signal. Both conditions are signalled because a builder may be
        // waiting on either.
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
    ticked_.notify_all();
}

WebHub::UpdateCounts WebHub::updateCounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::string WebHub::candumpLog(uint8_t port, const std::vector<uint32_t>& ids, int64_t untilMicros,
                               LogSummary* summary) const {
    // Held for the whole walk so that the ring cannot shift under the loop; the input calls wait
    // until the log is written.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string log;
    LogSummary s;
    // Covers the whole port, whatever `ids` selects: with 12000 frames received and 11500 still in
    // the ring, 500 are left out.
    s.leftOut = portFrames_[port & 1] - portKept_[port & 1];
    for (const Frame& f : frames_) {
        // Stopping here instead of skipping relies on the frames lying in time order.
        if (untilMicros > 0 && f.micros > untilMicros) break;
        if (f.m.port != port) continue;
        // Taken before the identifier filter, so it is the port's oldest kept frame even when that
        // frame is not written. It stays 0 when no frame qualifies.
        if (s.oldestMicros == 0) s.oldestMicros = f.micros;
        const uint32_t id = f.m.mode == 0 ? f.m.id & 0x7FF : f.m.id & 0x1FFFFFFF;
        if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        log += candumpLogLine(f.micros, f.m);
        log += '\n';
        ++s.written;
    }
    if (summary) *summary = s;
    return log;
}

}  // namespace mivo::cli
