// What the web console shows, gathered from the box's streams: one row per CAN identifier,
// J1939 message and J1708 MID, short histories of engine speed, vehicle speed and the motion
// sensors, the dead-reckoning state, and a log of events. Every table and history is bounded;
// what does not fit is counted. Each change is stamped with a version, so that each browser
// gets only what changed since the version it last saw, however fast the bus is.
#pragma once

#include <KorvelMivoSDK/records.h>
#include <MivoDbc/Dbc.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "output/Json.h"

namespace mivo::cli {

class WebHub {
  public:
    static constexpr std::size_t kMaxRows = 1024;        // per table
    static constexpr std::size_t kHistory = 600;         // points per plotted quantity
    static constexpr std::size_t kRecentFrames = 20000;  // raw CAN frames kept for the log
    static constexpr std::size_t kEvents = 200;
    // DBC signals whose values are kept as a history (the others show their latest only).
    static constexpr std::size_t kSignalHistories = 4096;

    // A signal the page plots: its port, message and name.
    struct SignalKey {
        uint8_t port = 0;
        std::string message, signal;
    };

    // ---- Input (the SDK's receive thread, the command handlers) --------------------------
    void addCan(int64_t micros, const KorvelMivoSDK::can_message_t& m);
    void addJ1939(int64_t micros, const KorvelMivoSDK::J1939_message_t& m);
    void addJ1708(int64_t micros, const KorvelMivoSDK::J1708_message_t& m);
    void addSensor(int64_t micros, const KorvelMivoSDK::sensor_ctrl_format_t& s);
    void addAdr(int64_t micros, const KorvelMivoSDK::ADR_status_t& r);
    // An entry of the event log, stamped with the server's clock: `kind` "info", "error",
    // "obd2" ...; `text` says what happened in a sentence, `record` gives its fields.
    void addEvent(const std::string& kind, const JsonLine& record, const std::string& text);
    // A frame the DBC files decoded on `port`: its message's row takes the signals' values.
    // The files must outlive the hub.
    void addSignals(int64_t micros, uint8_t port, const dbc::Decoded& d);
    // A CAN error report of the box: counted per port, its status word shown decoded.
    void addCanError(int64_t micros, const KorvelMivoSDK::can_error_t& e);
    // A port's bit rate in bit/s (0: unknown or off), against which its bus load is shown.
    void setBitrate(uint8_t port, int bitsPerSecond);
    // The frames sent periodically from the page, as the page lists them.
    void setSending(const std::vector<JsonLine>& jobs);
    // What the page shows about recording to a file on the server ("" when it does not).
    void setRecording(const std::string& text);
    // The box's presence and the bus modes the console set, shown in the header.
    void setBox(bool present, const std::string& why);
    void setMode(uint8_t port, uint8_t mode);
    uint8_t mode(uint8_t port) const;
    // Sensor samples received so far.
    std::size_t sensorSamples() const;

    // ---- Output ---------------------------------------------------------------------------
    // Waits until something changed after `seen`, at most `timeout`; false on timeout.
    bool waitChange(uint64_t seen, std::chrono::milliseconds timeout);
    // Everything that changed after `seen` as one JSON object, built now; `seen` becomes the
    // version it shows. With `traceSeq`, also the raw frames in order after frame number
    // `*traceSeq` ("trace": at most kTraceBatch, the newest, and "trace_skipped" for older
    // ones that the batch or the ring left out); it becomes the last frame's number. With
    // `plot`, also that signal's values since `seen` ("plot").
    std::string updateSince(uint64_t& seen, uint64_t* traceSeq = nullptr,
                            const SignalKey* plot = nullptr);

    // ---- Event streams --------------------------------------------------------------------
    // What one stream was sent, and what it wants beside what every stream gets.
    struct Stream {
        uint64_t seen = 0;      // the version its last update showed (0: none yet)
        bool trace = false;     // also every raw frame in order
        uint64_t traceSeq = 0;  // the number of the last frame it was sent
        bool plots = false;     // also the values of `plot`
        SignalKey plot;
    };
    using Piece = std::shared_ptr<const std::string>;
    // Waits for `stream`'s next update, at most until `deadline`; true with `pieces` to write
    // in turn (together one "data: {...}\n\n" event), false on timeout or after stop().
    // Updates come once a tick (at most one each `tickGap`), each built once and shared by
    // every stream that saw the tick before; only the trace and the plot are added per kind
    // of stream. A new stream, or one that fell behind, gets one update of its own that
    // brings it up to the tick.
    bool nextUpdate(Stream& stream, std::chrono::steady_clock::time_point deadline,
                    std::vector<Piece>& pieces);
    // Ends every wait (at shutdown): nextUpdate answers false from then on.
    void stop();
    // Updates built so far: ticks shared, and catch-ups of single streams.
    struct UpdateCounts {
        uint64_t ticks = 0, catchUps = 0;
    };
    UpdateCounts updateCounts() const;

    explicit WebHub(std::chrono::milliseconds tickGap = std::chrono::milliseconds(100))
        : tickGap_(tickGap) {}

    static constexpr std::size_t kTraceBatch = 1000;
    // What a log from candumpLog holds of its port: the frames written, the port's frames
    // received before the oldest kept one (the ring let them go), and the oldest kept one's time.
    struct LogSummary {
        uint64_t written = 0;
        uint64_t leftOut = 0;
        int64_t oldestMicros = 0;
    };
    // The kept raw frames of `port` as a candump log: only `ids` when not empty, only those
    // received up to `untilMicros` when it is above 0 (a paused table).
    std::string candumpLog(uint8_t port, const std::vector<uint32_t>& ids, int64_t untilMicros = 0,
                           LogSummary* summary = nullptr) const;

  private:
    // One identifier's last message, how often it came and when it last changed.
    template <typename Message>
    struct Row {
        Message last;
        uint64_t count = 0;
        int64_t lastMicros = 0;
        double periodMs = 0;                  // smoothed
        std::array<uint64_t, 8> changedAt{};  // CAN rows: the version each byte last changed at
        uint64_t version = 0;
        void take(int64_t micros, const Message& m, uint64_t v);
    };
    using CanRow = Row<KorvelMivoSDK::can_message_t>;
    using J1939Row = Row<KorvelMivoSDK::J1939_message_t>;
    using J1708Row = Row<KorvelMivoSDK::J1708_message_t>;
    struct Point {
        uint64_t version;
        int64_t micros;
        double value;
    };
    struct Sample {
        uint64_t version;
        int64_t micros;
        KorvelMivoSDK::sensor_ctrl_format_t s;
    };
    struct Event {
        uint64_t version;
        int64_t micros;
        std::string kind;
        std::string text;
        JsonLine record;
    };
    // A message the DBC files decoded, with each of its signals' latest value and history
    // (by the signal's place in the message).
    struct SignalState {
        bool seen = false;
        double value = 0;
        const std::string* label = nullptr;  // in the DBC file's value table
        bool keepsHistory = false;
        std::deque<Point> history;  // kHistory at most
    };
    struct SignalRow {
        const dbc::Message* message = nullptr;
        uint64_t count = 0;
        int64_t lastMicros = 0;
        uint64_t version = 0;
        std::vector<SignalState> signals;
    };
    struct Frame {
        int64_t micros;
        KorvelMivoSDK::can_message_t m;
        uint64_t seq;  // 1 for the first frame received
    };

    uint64_t bump();  // call with mutex_ held
    // The parts of an update, with mutex_ held. The fields every stream after version `after`
    // gets: the rows changed after it (as they are now), and the points, samples and events
    // after it up to version `limit`.
    std::string commonFields(uint64_t after, uint64_t limit) const;
    // ,"trace":[...],"trace_skipped":N: the frames after number `from` (0: a new viewer) up
    // to number `to`.
    std::string traceFields(uint64_t from, uint64_t to) const;
    // ,"plot":{...}: the values of `key` after version `after` up to `limit`.
    std::string plotFields(const SignalKey& key, uint64_t after, uint64_t limit) const;
    void buildTick();
    // The row of `key`, made when there is room; null (and counted) when the table is full.
    template <typename Map, typename Key>
    typename Map::mapped_type* rowFor(Map& table, const Key& key);
    template <typename Message>
    static JsonLine& addRowFields(JsonLine& line, const Row<Message>& row);
    template <typename T>
    static void push(std::deque<T>& ring, std::size_t capacity, T item);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t version_ = 0;

    // (port, extended, identifier)
    std::map<std::tuple<uint8_t, bool, uint32_t>, CanRow> can_;
    std::map<std::tuple<uint8_t, uint32_t, uint8_t>, J1939Row> j1939_;  // (port, pgn, sa)
    std::map<uint8_t, J1708Row> j1708_;
    std::map<std::pair<uint8_t, const dbc::Message*>, SignalRow> signals_;  // (port, message)
    std::size_t signalHistories_ = 0;
    std::map<std::string, std::deque<Point>> history_;  // by quantity name
    std::deque<Sample> samples_;
    std::size_t samplesTotal_ = 0;
    std::array<KorvelMivoSDK::ADR_status_t, 2> adr_{};
    std::array<int64_t, 2> adrMicros_{};
    std::array<uint64_t, 2> adrVersion_{};
    std::deque<Event> events_;
    std::deque<Frame> frames_;
    uint64_t framesTotal_ = 0;
    std::array<uint64_t, 2> portFrames_{};  // received, per port
    std::array<uint64_t, 2> portKept_{};    // of them in frames_
    std::string recording_;
    std::vector<JsonLine> sending_;
    // Per port, for the bus statistics: the bits the frames took on the bus (a nominal count
    // without stuffing), the bit rate, the error reports and the last one's status word.
    std::array<uint64_t, 2> portBits_{};
    std::array<int, 2> bitrate_{};
    std::array<uint64_t, 2> errorReports_{};
    std::array<uint32_t, 2> errorStatus_{};
    uint64_t rowsDropped_ = 0;  // messages of identifiers beyond kMaxRows
    std::array<uint8_t, 2> modes_{KorvelMivoSDK::ACT_NONE, KorvelMivoSDK::ACT_NONE};
    bool present_ = true;
    std::string presence_ = "connected";
    uint64_t statusVersion_ = 0;

    // The last tick: what changed in the versions (from, to] and the frames (fromSeq, toSeq],
    // its common part ("data: {" and the fields), and its trace and plots as streams ask.
    struct Tick {
        uint64_t from = 0, to = 0;
        uint64_t fromSeq = 0, toSeq = 0;
        std::chrono::steady_clock::time_point at;
        Piece common;
        Piece trace;
        std::map<std::tuple<uint8_t, std::string, std::string>, Piece> plots;
    };
    const std::chrono::milliseconds tickGap_;
    Tick tick_;
    bool building_ = false;  // a stream waits to build the next tick
    bool stopped_ = false;
    std::condition_variable ticked_;  // a tick was built, the builder left, or stop()
    UpdateCounts counts_;
};

}  // namespace mivo::cli
