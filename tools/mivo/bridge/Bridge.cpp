#include "Bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "CommandReader.h"
#include "Outbox.h"
#include "box/BoxWatch.h"
#include "box/DbcFiles.h"
#include "box/ErrorStatus.h"
#include "box/Interrupt.h"
#include "box/J1939Reassembly.h"
#include "log/CanLog.h"
#include "output/Fields.h"
#include "output/Output.h"

namespace mivo::cli::bridge {

using namespace KorvelMivoSDK;
using Clock = std::chrono::steady_clock;

// Only a leading "/dev/" is cut. A slash would add a topic level, and plus and hash are MQTT
// wildcards, which a topic to publish to must not hold: "/dev/serial/a+b" becomes "serial-a_b".
std::string portLabel(const std::string& path) {
    std::string label = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
    for (char& c : label) {
        if (c == '/') c = '-';
        if (c == '+' || c == '#') c = '_';
    }
    return label;
}

std::string defaultClientId(const std::string& prefix) {
    // A hash of the prefix's bytes: "a/b" and "a-b" read alike but differ here.
    char tail[12];
    std::snprintf(tail, sizeof tail, "-%08x", fnv1a(prefix));
    return "mivo-" + portLabel(prefix).substr(0, 40) + tail;
}

const char* const kFamilies[8] = {"can",     "j1939", "obd2",   "j1708",
                                  "sensors", "adr",   "errors", "signals"};

namespace {

// The longest the bridge waits at the end for its last messages to reach the broker.
constexpr auto kFlushLimit = std::chrono::seconds(3);
// Records of one topic in one batch at most; a full batch goes at once.
constexpr std::size_t kBatchLimit = 1000;
// Records taken from each queue of the box per pass, so that commands and the broker are
// served between passes on a flooded line.
constexpr int kPassLimit = 256;
// The reason of the will, which the broker publishes when the bridge vanishes.
constexpr const char* kWillReason = "connection lost";
// The largest command payload read; the longest a command needs is well under 200 bytes.
constexpr std::size_t kCommandLimit = 4096;

struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    std::optional<std::string> correlation;
    std::size_t records = 0;  // data records it carries (0 for status and results)
    bool first = false;       // goes before what the outbox's files hold
};

// What the batching holds back for one topic.
struct TopicState {
    int qos = -1;      // the records' QoS, looked up with the first
    uint64_t seq = 0;  // the number of the topic's last record
    std::vector<std::string> batch;
    Clock::time_point batchDue{};
};

// What the rate limit holds back for one stream of records: a CAN identifier, a PGN, a PID.
struct Limit {
    std::string topic;
    Clock::time_point lastSent{};
    std::optional<std::string> pending;  // the newest record the limit held back
    Clock::time_point pendingDue{};
};

// The controller's error status word spelt out: state, last error code and the counters.
JsonLine& addErrorState(JsonLine& line, uint32_t status) {
    const ErrorStatus s = decodeErrorStatus(status);
    return line.add("state", busStateWords(s.state()))
        .add("last_error", lastErrorWords(s.lastError))
        .add("tx_errors", s.txErrors)
        .add("rx_errors", s.rxErrors);
}

class Bridge {
  public:
    explicit Bridge(const BridgeOptions& o)
        : o_(o),
          policy_(o.commandRules),
          publishIds_(o.publishIds, "--publish-ids", true),
          publishPgns_(o.publishPgns, "--publish-pgns", false),
          dbc_(o.dbc) {
        warnReservedSignals();
    }
    int run();

  private:
    void wake();
    void waitForWork(Clock::time_point until);
    void setUpBox(MivoSDK& sdk);
    void listen(MivoSDK& sdk);
    void drain(MivoSDK& sdk);
    // `stream` tells apart the records of one topic that the rate limit counts apart; `rate`
    // is their limit (0: none).
    void emit(const std::string& topic, const JsonLine& record, uint64_t stream, double rate);
    void emit(const std::string& topic, const JsonLine& record, uint64_t stream = 0) {
        emit(topic, record, stream, o_.maxRate);
    }
    // The signals of a frame the DBC files know, on <prefix>/signals/<message>.
    void emitSignals(int64_t at, uint8_t port, uint32_t id, bool extended, const uint8_t* data,
                     std::size_t size);
    void emitDecoded(int64_t at, uint8_t port, const dbc::Decoded& decoded);
    void warnReservedSignals() const;
    void collect(const std::string& topic, TopicState& t, std::string payload);
    void flushDue(Clock::time_point now, bool all);
    Clock::time_point nextDue() const;
    void queue(Message m, bool first = false);
    void pump();
    void keepForNextStart();
    JsonLine statusLine(const char* state, const char* reason, uint64_t seq) const;
    void announce(const std::string& key, const std::string& name, const std::string& topic,
                  const std::string& value, const char* unit);
    void status(const char* state, const char* reason, bool first);
    void metrics(bool boxAway, std::size_t publishedSince);
    int qosOf(const std::string& topic) const;
    void command(MivoSDK* sdk, const Incoming& in);
    bool flush(Clock::time_point until);
    void takeBrokerCounts();
    std::array<std::size_t, 3> losses() const { return {dropped_, refused_, ignored_}; }

    const BridgeOptions& o_;
    CommandPolicy policy_;
    NumberSpans publishIds_, publishPgns_;
    std::size_t filtered_ = 0;  // records the publish filters kept back
    DbcFiles dbc_;
    dbc::Decoded decoded_;  // reused for every frame
    // J1939 messages, multi-packet ones once whole, onto the signals topics.
    J1939Signals j1939Signals_{dbc_, [this](int64_t at, uint8_t port, const dbc::Decoded& d) {
                                   emitDecoded(at, port, d);
                               }};
    std::string prefix_;
    std::string portName_;
    std::optional<std::string> firmware_;
    std::unique_ptr<MqttClient> mqtt_;

    std::mutex wakeMutex_;
    std::condition_variable wakeCv_;
    std::atomic<bool> woken_{false};
    std::optional<BoxWatch> box_;  // PortEvent announces a loss to it

    std::deque<Message> outbox_;
    std::unique_ptr<Outbox> spill_;  // with --outbox: what does not fit in outbox_
    std::unordered_map<std::string, TopicState> topics_;
    std::unordered_map<std::string, Limit> limits_;  // by topic and stream
    std::size_t published_ = 0, dropped_ = 0, limited_ = 0, commands_ = 0, ignored_ = 0;
    std::size_t refused_ = 0;  // records the broker refused to take
    uint64_t metricsSeq_ = 0;
    // Connections to the broker so far: the status of each and its will carry its number
    // ("bdseq"), so that a death is matched with its birth.
    uint64_t connections_ = 0;
    std::unordered_set<std::string> announced_;  // Home Assistant sensors made known
    // The losses the status last reported: dropped, refused, commands dropped unanswered.
    std::array<std::size_t, 3> reported_{};
    Clock::time_point nextDropReport_{};
    bool refusedNoted_ = false;
};

void Bridge::wake() {
    if (woken_.exchange(true)) return;  // the loop has not taken the last wake yet
    // The flag is set before the lock is taken, and waitForWork() tests it under the lock. The
    // waiter therefore either sees the flag or is already asleep when the notification comes.
    // Without the lock it could fall between the test and the sleep and be missed.
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakeCv_.notify_one();
}

void Bridge::waitForWork(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeCv_.wait_until(lock, until, [this] { return woken_.load(); });
    // Cleared before the next pass looks for work. A wake during that pass sets it again and the
    // next wait returns at once; clearing it after the work would lose that wake.
    woken_ = false;
}

void Bridge::setUpBox(MivoSDK& sdk) {
    for (uint8_t port = 0; port < 2; ++port) {
        const uint8_t mode = o_.modes[port];
        if (mode == ACT_NONE) continue;
        // J1939 mode needs a second call to configure the port, made only once the switch has
        // succeeded. The first failure throws, so port 0 may already be switched when port 1
        // fails. At the start this ends run(); when the box comes back, run() catches it and tries
        // again later.
        if (!sdk.KV_VC_ModeActive(port, mode) ||
            (mode == ACT_MOD_J1939 && !sdk.KV_VC_J1939Port_Config(port))) {
            throw Failure("the box did not switch " + interfaceName(port) + " to bus mode " +
                          std::to_string(mode));
        }
    }
}

// Every open drops the callbacks: register again after each. They only wake the loop.
void Bridge::listen(MivoSDK& sdk) {
    sdk.pCanE->add_CanEvent([this](MIVOSDK_CAN_EVENT_E, int) {
        wake();
        return 0;
    });
    sdk.pCanErrE->add_CanErrEvent([this](int) {
        wake();
        return 0;
    });
    sdk.pJ1708E->add_J1708Event([this](int) {
        wake();
        return 0;
    });
    sdk.pSensorE->add_SensorEvent([this](int, int) {
        wake();
        return 0;
    });
    sdk.pAdrE->add_AdrEvent([this](int) {
        wake();
        return 0;
    });
    sdk.pPortE->add_PortEvent([this] {
        if (box_) box_->announce();
        wake();
        return 0;
    });
}

void Bridge::drain(MivoSDK& sdk) {
    // Each record is stamped with the time it arrived from the box.
    int64_t at = 0;
    const auto stamped = [&at] {
        JsonLine record;
        record.addSeconds("timestamp", at);
        return record;
    };
    for (int n = 0; n < kPassLimit; ++n) {
        can_message_t m;
        if (!sdk.KV_VC_CAN_Read(m, at)) break;
        if (!publishIds_.empty() && !publishIds_.contains(m.id)) {
            ++filtered_;
            continue;
        }
        JsonLine r = stamped();
        emit(prefix_ + "/can/" + std::to_string(m.port), addCanFrame(r, m),
             uint64_t{m.id} | uint64_t{m.mode != 0} << 32);
        if (!dbc_.empty() && !m.rtr) {
            emitSignals(at, m.port, m.mode ? m.id & 0x1FFFFFFF : m.id & 0x7FF, m.mode != 0,
                        m.data.data(), m.dlc > 8 ? 8 : m.dlc);
        }
    }
    for (int n = 0; n < kPassLimit; ++n) {
        J1939_message_t m;
        if (!sdk.KV_VC_J1939_Read(m, at)) break;
        if (!publishPgns_.empty() && !publishPgns_.contains(m.pgn)) {
            ++filtered_;
            continue;
        }
        JsonLine r = stamped();
        const std::string topic =
            prefix_ + "/j1939/" + std::to_string(m.port) + "/" + std::to_string(m.pgn);
        if (const J1939Meaning meaning = j1939Meaning(m); meaning.name && o_.discovery) {
            announce("j1939_" + std::to_string(m.port) + "_" + std::to_string(m.pgn),
                     std::string(meaning.name) + " (" + interfaceName(m.port) + ")", topic,
                     "{{ value_json.value }}", meaning.unit);
        }
        emit(topic, addJ1939Meaning(addJ1939Message(r.add("id", m.id), m), m));
        j1939Signals_.take(at, m);
    }
    for (int n = 0; n < kPassLimit; ++n) {
        OBD2_message_t m;
        if (!sdk.KV_VC_OBD2_Read(m, at)) break;
        JsonLine r = stamped();
        if (const Obd2Reading reading = obd2Reading(m);
            o_.discovery && reading.pid && reading.pid->unit && !reading.bitmap) {
            // One topic holds every PID: each sensor takes its own answers and keeps its state
            // for the others.
            const std::string own = "value_json.port == " + std::to_string(m.port) +
                                    " and value_json.service == " + std::to_string(m.service) +
                                    " and value_json.pid == " + std::to_string(m.pid);
            announce(
                "obd2_" + std::to_string(m.port) + "_" + std::to_string(m.service) + "_" +
                    std::to_string(m.pid),
                std::string(reading.pid->name) + " (OBD-II, " + interfaceName(m.port) + ")",
                prefix_ + "/obd2",
                "{% if " + own + " %}{{ value_json.value }}{% else %}{{ this.state }}{% endif %}",
                reading.pid->unit);
        }
        emit(prefix_ + "/obd2", addObd2Answer(r, m),
             uint64_t{m.port} << 16 | uint64_t{m.service} << 8 | m.pid);
    }
    for (int n = 0; n < kPassLimit; ++n) {
        J1708_message_t m;
        if (!sdk.KV_VC_J1708_Read(m, at)) break;
        JsonLine r = stamped();
        emit(prefix_ + "/j1708", addJ1708Message(r, m));
    }
    for (int n = 0; n < kPassLimit; ++n) {
        sensor_ctrl_format_t s;
        if (!sdk.KV_VC_Sensor_Read(s, at)) break;
        const char* kind = sensorKind(s.cmd);
        JsonLine r = stamped();
        emit(prefix_ + "/sensors/" + (kind ? kind : "other"),
             addSensorAxes(addSensorSample(r, s), s));
    }
    for (int n = 0; n < kPassLimit; ++n) {
        ADR_status_t a;
        if (!sdk.KV_VC_ADR_State_Read(a, at)) break;
        JsonLine r = stamped();
        emit(prefix_ + "/adr/state", addAdrState(r, a).add("mode_name", modeName(a.mode)));
    }
    for (int n = 0; n < kPassLimit; ++n) {
        can_error_t e;
        if (!sdk.KV_VC_CAN_Error_Read(e, at)) break;
        JsonLine r = stamped();
        emit(prefix_ + "/errors/" + std::to_string(e.port),
             addErrorState(addCanError(r, e), e.err_status));
    }
}

// Names a signal may not have, since the signals' records carry them already.
constexpr const char* kRecordMembers[] = {"seq", "timestamp", "port"};

void Bridge::warnReservedSignals() const {
    for (const auto& file : dbc_.files()) {
        for (const dbc::Message& m : file.second.messages) {
            for (const dbc::Signal& s : m.signals) {
                for (const char* member : kRecordMembers) {
                    if (s.name == member) {
                        note("warning: signal " + m.name + "." + s.name +
                             " is left out of <prefix>/signals/" + m.name +
                             ", whose records carry a \"" + member + "\" of their own");
                    }
                }
            }
        }
    }
}

void Bridge::emitSignals(int64_t at, uint8_t port, uint32_t id, bool extended, const uint8_t* data,
                         std::size_t size) {
    if (dbc_.decode(port, id, extended, data, size, decoded_)) emitDecoded(at, port, decoded_);
}

void Bridge::emitDecoded(int64_t at, uint8_t port, const dbc::Decoded& decoded) {
    JsonLine r;
    r.addSeconds("timestamp", at).add("port", port);
    for (const dbc::SignalValue& v : decoded.values) {
        const std::string& name = v.signal->name;
        if (std::find(std::begin(kRecordMembers), std::end(kRecordMembers), name) ==
            std::end(kRecordMembers)) {
            r.add(name, v.value);
        }
    }
    emit(prefix_ + "/signals/" + decoded.message->name, r, port,
         o_.signalRate > 0 ? o_.signalRate : o_.maxRate);
}

void Bridge::emit(const std::string& topic, const JsonLine& record, uint64_t stream, double rate) {
    if (rate > 0) {
        Limit& l = limits_[topic + '#' + std::to_string(stream)];
        const auto now = Clock::now();
        const auto interval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        if (l.lastSent != Clock::time_point{} && now < l.lastSent + interval) {
            // Held back; a newer record replaces it, so the last value always goes out.
            if (l.pending) ++limited_;
            if (l.topic.empty()) l.topic = topic;
            l.pending = record.str();
            l.pendingDue = l.lastSent + interval;
            return;
        }
        // A record still held back is older than this one, which goes in its place: sent
        // after it, it would be a second record in the interval, and out of order.
        if (l.pending) {
            ++limited_;
            l.pending.reset();
        }
        l.lastSent = now;
    }
    collect(topic, topics_[topic], record.str());
}

void Bridge::collect(const std::string& topic, TopicState& t, std::string payload) {
    // Numbered as it leaves the rate limit, so that a gap on a topic is a lost record.
    payload.insert(1, "\"seq\":" + std::to_string(++t.seq) + ",");
    if (t.qos < 0) t.qos = qosOf(topic);
    if (o_.batchMs <= 0) {
        queue({topic, std::move(payload), t.qos, false, std::nullopt, 1});
        return;
    }
    if (t.batch.empty()) t.batchDue = Clock::now() + std::chrono::milliseconds(o_.batchMs);
    t.batch.push_back(std::move(payload));
    if (t.batch.size() >= kBatchLimit) t.batchDue = Clock::now();
}

void Bridge::flushDue(Clock::time_point now, bool all) {
    for (auto& entry : limits_) {
        Limit& l = entry.second;
        if (l.pending && (all || now >= l.pendingDue)) {
            l.lastSent = now;
            std::string payload = std::move(*l.pending);
            l.pending.reset();
            collect(l.topic, topics_[l.topic], std::move(payload));
        }
    }
    for (auto& [topic, t] : topics_) {
        if (!t.batch.empty() && (all || now >= t.batchDue)) {
            std::string array = "[";
            for (std::size_t i = 0; i < t.batch.size(); ++i) {
                if (i) array += ',';
                array += t.batch[i];
            }
            array += ']';
            queue({topic, std::move(array), t.qos, false, std::nullopt, t.batch.size()});
            t.batch.clear();
        }
    }
}

Clock::time_point Bridge::nextDue() const {
    auto due = Clock::time_point::max();
    for (const auto& entry : limits_) {
        if (entry.second.pending) due = std::min(due, entry.second.pendingDue);
    }
    for (const auto& entry : topics_) {
        const TopicState& t = entry.second;
        if (!t.batch.empty()) due = std::min(due, t.batchDue);
    }
    return due;
}

// Oldest first; when full, the oldest message goes to the outbox's files when it holds records
// at QoS 1 or 2 and there are files, else it goes and its records are counted.
void Bridge::queue(Message m, bool first) {
    if (outbox_.size() >= o_.buffer) {
        const Message& oldest = outbox_.front();
        if (spill_ && oldest.records > 0 && oldest.qos > 0) {
            dropped_ += spill_->push({oldest.topic, oldest.payload, oldest.qos, oldest.records});
        } else {
            dropped_ += oldest.records;
        }
        outbox_.pop_front();
    }
    if (first) {
        m.first = true;
        outbox_.push_front(std::move(m));
    } else {
        outbox_.push_back(std::move(m));
    }
}

// The outbox's files hold older records than its memory: they go first, but for the status
// of a new connection.
void Bridge::pump() {
    while (true) {
        const bool urgent = !outbox_.empty() && outbox_.front().first;
        const Kept* kept = spill_ && !urgent ? spill_->front() : nullptr;
        if (!kept && outbox_.empty()) return;
        const Message* m = kept ? nullptr : &outbox_.front();
        const std::string& topic = kept ? kept->topic : m->topic;
        const std::size_t records = kept ? kept->records : m->records;
        const auto sent =
            kept ? mqtt_->publish(topic, kept->payload, kept->qos, false, std::nullopt, records)
                 : mqtt_->publish(topic, m->payload, m->qos, m->retain, m->correlation, records);
        if (sent == MqttClient::Sent::NotConnected || sent == MqttClient::Sent::WindowFull) return;
        if (sent == MqttClient::Sent::Ok) {
            published_ += records;
        } else {
            dropped_ += records;
            if (!refusedNoted_) note("the MQTT library refused a message for " + topic);
            refusedNoted_ = true;
        }
        if (kept) {
            spill_->pop();
        } else {
            outbox_.pop_front();
        }
    }
}

// At the end, with the broker away: what it did not confirm and what is left in memory goes
// to the outbox's files, in order, for the next start.
void Bridge::keepForNextStart() {
    std::vector<Kept> unconfirmed;
    for (Unconfirmed& u : mqtt_->takeUnconfirmed()) {
        if (u.records == 0) continue;  // a status or a result: of this run only
        published_ -= std::min(published_, u.records);
        unconfirmed.push_back({std::move(u.topic), std::move(u.payload), u.qos, u.records});
    }
    dropped_ += spill_->pushFront(unconfirmed);
    for (const Message& m : outbox_) {
        if (m.records > 0 && m.qos > 0) {
            dropped_ += spill_->push({m.topic, m.payload, m.qos, m.records});
        } else {
            dropped_ += m.records;
        }
    }
    outbox_.clear();
    spill_->sync();
    if (!spill_->empty()) {
        note("kept " + std::to_string(spill_->records()) + " records in the outbox " +
             spill_->dir() + " for the next start");
    }
}

JsonLine Bridge::statusLine(const char* state, const char* reason, uint64_t seq) const {
    JsonLine s;
    s.add("bdseq", seq).add("state", state);
    if (reason) s.add("reason", reason);
    if (firmware_) {
        s.add("firmware", *firmware_);
    } else {
        s.addNull("firmware");
    }
    s.add("port", portName_)
        .add("dropped", dropped_)
        .add("refused", refused_)
        .add("limited", limited_)
        .add("commands_dropped", ignored_);
    if (spill_) s.add("outbox", spill_->records()).add("outbox_corrupt", spill_->corrupt());
    return s.addSeconds("timestamp", wallMicros());
}

void Bridge::status(const char* state, const char* reason, bool first) {
    reported_ = losses();
    queue({prefix_ + "/status", statusLine(state, reason, connections_).str(), 1, true,
           std::nullopt, 0},
          first);
    // The will says the same, with the figures of now, at the next connection.
    mqtt_->setWill(statusLine("offline", kWillReason, connections_ + 1).str());
}

// A Home Assistant sensor for one decoded value, made known once with a retained config
// message; it is available while the bridge's status says online.
void Bridge::announce(const std::string& key, const std::string& name, const std::string& topic,
                      const std::string& value, const char* unit) {
    if (!announced_.insert(key).second) return;
    const std::string node = defaultClientId(prefix_);
    JsonLine device;
    device.add("identifiers", node)
        .add("name", "Mivo " + prefix_)
        .add("manufacturer", "Korvel")
        .add("model", "Mivo");
    JsonLine config;
    config.add("name", name)
        .add("unique_id", node + "_" + key)
        .add("state_topic", topic)
        .add("value_template", value)
        .add("unit_of_measurement", unit)
        .add("availability_topic", prefix_ + "/status")
        .add("availability_template", "{{ value_json.state }}")
        .add("payload_available", "online")
        .add("payload_not_available", "offline")
        .add("device", device);
    queue({o_.discovery->prefix + "/sensor/" + node + "/" + key + "/config", config.str(), 1, true,
           std::nullopt, 0});
}

// The family's own QoS, or --qos's.
int Bridge::qosOf(const std::string& topic) const {
    const std::string rest = topic.substr(std::min(topic.size(), prefix_.size() + 1));
    const auto own = o_.familyQos.find(rest.substr(0, rest.find('/')));
    return own == o_.familyQos.end() ? o_.qos : own->second;
}

// The figures a consumer compares with what it received, once an interval.
void Bridge::metrics(bool boxAway, std::size_t publishedSince) {
    JsonLine m;
    m.add("seq", ++metricsSeq_).addSeconds("timestamp", wallMicros());
    m.add("published", published_)
        .add("dropped", dropped_)
        .add("refused", refused_)
        .add("limited", limited_)
        .add("filtered", filtered_)
        .add("commands", commands_)
        .add("commands_dropped", ignored_)
        .add("rate", static_cast<double>(publishedSince) / o_.metricsSeconds)
        .add("queued", outbox_.size() + (spill_ ? spill_->messages() : 0))
        .add("box", boxAway ? "lost" : "connected")
        .add("broker", mqtt_->connected() ? "connected" : "away");
    if (spill_) m.add("outbox", spill_->records()).add("outbox_corrupt", spill_->corrupt());
    queue({prefix_ + "/metrics", m.str(), 1, false, std::nullopt, 0});
}

void Bridge::command(MivoSDK* sdk, const Incoming& in) {
    const std::string head = prefix_ + "/cmd/";
    const std::string resultTopic = head + "result";
    if (in.topic == resultTopic || in.topic.rfind(head, 0) != 0) return;
    ++commands_;
    const std::string subtopic = in.topic.substr(head.size());
    JsonLine result;
    result.addSeconds("timestamp", wallMicros()).add("command", subtopic);
    // With commands off, or a payload no command needs, nothing of it is read.
    Command c;
    if (in.retained) {
        c.error = "a retained command is never executed (clear it with an empty retained message)";
    } else if (!o_.allowCommands) {
        c.error = "commands are off (start the bridge with --allow-commands)";
    } else if (in.payload.size() > kCommandLimit) {
        c.error = "a command holds " + std::to_string(kCommandLimit) + " bytes at most, not " +
                  std::to_string(in.payload.size());
    } else {
        c = readCommand(subtopic, in.payload);
        // Read all the same, for the request id of the reply.
        if (in.queued && !o_.acceptQueuedCommands) {
            c.error =
                "the command came while the bridge was away and the broker kept it; such are "
                "executed only with --accept-queued-commands";
        }
    }
    if (const auto* text = std::get_if<std::string>(&c.requestId)) {
        result.add("request_id", *text);
    } else if (const auto* number = std::get_if<int64_t>(&c.requestId)) {
        result.add("request_id", *number);
    } else if (const auto* large = std::get_if<uint64_t>(&c.requestId)) {
        result.add("request_id", *large);
    }
    std::string error = c.error;
    if (error.empty() && !sdk) error = "the box is not connected";
    if (error.empty()) error = policy_.check(c, Clock::now());
    if (error.empty()) {
        if (const auto* can = std::get_if<CanCommand>(&c.what)) {
            if (sdk->KV_VC_CAN_Write(can->frame)) {
                addCanFrame(result.add("result", "sent"), can->frame);
            } else {
                error = "the box did not take the frame";
            }
        } else if (const auto* j = std::get_if<J1939Command>(&c.what)) {
            if (sdk->KV_VC_J1939_Write(j->message)) {
                addJ1939Message(result.add("result", "sent"), j->message);
            } else {
                error = "the box did not take the message";
            }
        } else if (const auto* q = std::get_if<Obd2Command>(&c.what)) {
            if (sdk->KV_VC_OBD2_Write(q->target, q->request)) {
                result.add("result", "sent")
                    .add("interface", interfaceName(q->request.port))
                    .add("port", q->request.port)
                    .add("service", q->request.service)
                    .add("pid", q->request.pid)
                    .add("extended", q->request.mode != 0);
            } else {
                error = "the box did not take the request";
            }
        }
    }
    if (!error.empty()) result.add("result", "error").add("error", error);
    queue({resultTopic, result.str(), 1, false, in.correlation, 0});
}

// What the client learnt of lost and refused messages since the last look.
void Bridge::takeBrokerCounts() {
    dropped_ += mqtt_->takeLost();
    const std::size_t refused = mqtt_->takeRefused();
    published_ -= std::min(published_, refused);  // counted when they were handed over
    refused_ += refused;
    if (const auto refusal = mqtt_->takeRefusal()) {
        note(*refusal + "; refused records are counted in the status");
    }
}

// Sends what is queued and waits for the broker to confirm it, up to `until`; false when
// something is left.
bool Bridge::flush(Clock::time_point until) {
    while (true) {
        pump();
        if (outbox_.empty() && (!spill_ || spill_->empty()) && mqtt_->inFlight() == 0) {
            return true;
        }
        if (!mqtt_->connected() || Clock::now() >= until) return false;
        waitForWork(until);
    }
}

int Bridge::run() {
    // Before the box and the broker's threads start, which leave the signals to it.
    InterruptFlag signals;
    signals.onRaise([this] { wake(); });
    Connection link(o_.link);
    MivoSDK& sdk = link.sdk();
    portName_ = link.portName();
    prefix_ = o_.prefix.empty() ? "mivo/" + portLabel(portName_) : o_.prefix;
    box_.emplace(link);
    if (const auto& v = box_->identity().version) firmware_ = versionNumber(*v);
    setUpBox(sdk);
    listen(sdk);

    BrokerOptions broker = o_.broker;
    broker.willTopic = prefix_ + "/status";
    broker.willPayload = statusLine("offline", kWillReason, 1).str();
    if (broker.clientId.empty()) broker.clientId = defaultClientId(prefix_);
    broker.window = std::max<std::size_t>(1, std::min<std::size_t>(broker.window, o_.buffer));
    if (!o_.outboxDir.empty()) {
        spill_ = std::make_unique<Outbox>(o_.outboxDir, o_.outboxMax, broker.clientId);
        dropped_ += spill_->droppedAtOpen();
        broker.keepPayloads = true;
        if (!spill_->empty() || spill_->corrupt()) {
            note("the outbox " + o_.outboxDir + " holds " + std::to_string(spill_->records()) +
                 " records from before; they go first" +
                 (spill_->corrupt()
                      ? " (" + std::to_string(spill_->corrupt()) + " damaged lines skipped)"
                      : ""));
        }
    }
    mqtt_ = std::make_unique<MqttClient>(broker, [this] { wake(); });
    note("bridging " + portName_ + " to " + broker.host + ":" + std::to_string(broker.port) +
         " under " + prefix_);
    mqtt_->start();

    int exitStatus = 0;
    const char* reason = "stopped";
    bool boxAway = false;
    auto nextSensorRequest = Clock::now();
    const auto metricsEvery = std::chrono::seconds(o_.metricsSeconds);
    auto nextMetrics = Clock::now() + metricsEvery;
    std::size_t publishedBefore = 0;
    while (true) {
        if (signals.raised()) break;
        if (const auto fatal = mqtt_->fatal()) {
            note(*fatal);
            reason = "broker refused";
            exitStatus = 1;
            break;
        }
        auto now = Clock::now();
        if (mqtt_->takeConnected()) {
            ++connections_;
            if (broker.persistent) {
                note(mqtt_->sessionPresent()
                         ? "resumed the session " + broker.clientId + " at the broker"
                     : mqtt_->v5()
                         ? "started the session " + broker.clientId + " at the broker (kept " +
                               std::to_string(broker.sessionExpirySeconds) +
                               " s after a disconnect)"
                         : "started the session " + broker.clientId +
                               " at the broker (kept as long as it keeps sessions)");
            }
            status("online", nullptr, true);
            mqtt_->subscribe(prefix_ + "/cmd/#", 1, prefix_ + "/cmd/result");
        }
        takeBrokerCounts();
        for (const Incoming& in : mqtt_->takeMessages())
            command(boxAway ? nullptr : &sdk, in);
        if (const std::size_t overflow = mqtt_->takeOverflow()) {
            ignored_ += overflow;
            note(std::to_string(overflow) +
                 " commands came faster than the box takes them; "
                 "dropped unanswered");
        }
        if (!boxAway) {
            drain(sdk);
            if (o_.sensors && now >= nextSensorRequest) {
                // Asking again keeps a streaming box going and polls one that answers once.
                if (!sdk.KV_VC_GetACCData() || !sdk.KV_VC_GetGyroData()) {
                    note("cannot ask the box for sensor data");
                }
                nextSensorRequest = now + std::chrono::milliseconds(o_.sensorIntervalMs);
            }
        }
        now = Clock::now();
        // While the box is there, the library announces its loss; while it is away, the port
        // is tried again once in a while.
        const BoxWatch::Change change = box_->look();
        if (change == BoxWatch::Change::Lost) {
            flushDue(now, true);
            status("offline", "box lost", false);
            if (!o_.reconnect) {
                note("lost the box on " + portName_);
                reason = nullptr;
                exitStatus = 1;
                break;
            }
            note("lost the box on " + portName_ + "; waiting for it to come back");
            boxAway = true;
        } else if (change == BoxWatch::Change::Back || change == BoxWatch::Change::Another) {
            if (const auto& v = box_->identity().version) firmware_ = versionNumber(*v);
            try {
                setUpBox(sdk);
                listen(sdk);
                boxAway = false;
                note(change == BoxWatch::Change::Back
                         ? "the box is back on " + portName_
                         : "another box is on " + portName_ + " (" + box_->identity().text() +
                               "; it was " + box_->previous().text() + ")");
                status("online", nullptr, false);
            } catch (const Failure& e) {
                note(e.what());
                box_->setUpFailed();
            }
        }
        flushDue(now, false);
        if (o_.metricsSeconds > 0 && now >= nextMetrics) {
            metrics(boxAway, published_ - publishedBefore);
            publishedBefore = published_;
            nextMetrics = now + metricsEvery;
        }
        if (losses() != reported_ && mqtt_->connected() && now >= nextDropReport_) {
            status("online", nullptr, false);  // the loss counts, at most once a second
            nextDropReport_ = now + std::chrono::seconds(1);
        }
        pump();
        auto until = boxAway ? std::min(nextDue(), box_->due()) : nextDue();
        if (o_.sensors && !boxAway) until = std::min(until, nextSensorRequest);
        if (o_.metricsSeconds > 0) until = std::min(until, nextMetrics);
        waitForWork(until);
    }

    flushDue(Clock::now(), true);
    if (reason) status("offline", reason, false);
    const bool flushed = flush(Clock::now() + kFlushLimit);
    mqtt_->stop();
    takeBrokerCounts();
    if (spill_) {
        keepForNextStart();
    } else if (!flushed) {
        // What is still queued, and what the broker never confirmed: counted as published
        // when it was handed over, it is lost.
        std::size_t left = 0;
        for (const Message& m : outbox_)
            left += m.records;
        for (const Unconfirmed& u : mqtt_->takeUnconfirmed()) {
            published_ -= std::min(published_, u.records);
            left += u.records;
        }
        dropped_ += left;
        if (left > 0) note("the broker did not take the last " + std::to_string(left) + " records");
    }
    JsonLine figures;
    figures.add("published", published_)
        .add("dropped", dropped_)
        .add("refused", refused_)
        .add("limited", limited_)
        .add("filtered", filtered_)
        .add("commands", commands_)
        .add("commands_dropped", ignored_);
    std::string text = "published " + std::to_string(published_) + ", dropped " +
                       std::to_string(dropped_) + ", refused by the broker " +
                       std::to_string(refused_) + ", held back by the rate limit " +
                       std::to_string(limited_) + ", commands " + std::to_string(commands_);
    if (spill_) {
        figures.add("outbox", spill_->records()).add("outbox_corrupt", spill_->corrupt());
        text += ", kept in the outbox " + std::to_string(spill_->records()) +
                ", damaged outbox lines skipped " + std::to_string(spill_->corrupt());
    }
    printRecord(o_.link.json, figures, text);
    return exitStatus;
}

}  // namespace

int runBridge(const BridgeOptions& options) {
    Bridge bridge(options);
    return bridge.run();
}

}  // namespace mivo::cli::bridge
