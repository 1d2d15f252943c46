// A simulated box on a pseudo-terminal. The host opens the terminal's path as if it were the
// box's serial port; the simulator answers as the box would, but only while the host has set
// the configured line speed on the terminal (so the baud-rate search is exercised for real).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/Frame.h"

namespace mivo::sim {

// One command frame received from the host.
struct Command {
    std::array<uint8_t, kLongFrame> bytes{};
    int length = 0;

    uint8_t code() const { return bytes[2]; }
    // The command's payload (code first, fields from index 1), for the shared frame decoders.
    Payload payload() const { return Payload(bytes.data() + 2, length >= 4 ? length - 4 : 0); }
};

// The line speeds at which a box can talk, in the order a searching open tries them.
constexpr int kLineSpeeds[] = {921600, 115200, 230400, 460800, 512000};

struct Options {
    int baudRate = 921600;  // the only line speed at which the box answers
    uint8_t ackStatus = 0;  // status of every acknowledgement
    uint8_t fwMain = 1, fwRevision = 4, fwBeta = 2, fwYear = 26, fwWeek = 51;
    bool installFamilies = true;  // the vehicle, sensors, settings ... of the family modules
    // Vehicle traffic: one round of raw CAN frames per port every canPeriodMs, the J1939 engine
    // and vehicle speed messages every j1939EnginePeriodMs / j1939SpeedPeriodMs; 0 turns a
    // stream off.
    int canPeriodMs = 50;
    int j1939EnginePeriodMs = 50;
    int j1939SpeedPeriodMs = 100;
    // Sensor samples per second while a data request keeps a sensor streaming (for
    // sensorStreamMs after each request), dead-reckoning state reports in the CAN-to-ADR modes
    // every adrReportMs, simulated J1708 traffic every j1708PeriodMs; 0 turns a stream off.
    int sensorRateHz = 20;
    int sensorStreamMs = 10000;
    int adrReportMs = 500;
    int j1708PeriodMs = 200;
    int rebootSilenceMs = 1500;  // how long a rebooting box stays silent
    // The two CAN ports wired to one bus with no vehicle on it: a frame the host sends on one
    // port is received on the other (in raw CAN mode), and nothing else travels on it.
    bool wired = false;
    // The bit rate the vehicle's bus on each port runs at, as a CAN speed code, or kAnyRate
    // for a bus that runs at whatever rate the port is set to. A port configured to another
    // rate than its bus receives nothing, sends nothing and reports bus errors. Wired, the two
    // ports must be set to the same rate.
    static constexpr int kAnyRate = -1;
    std::array<int, 2> busSpeeds{kAnyRate, kAnyRate};
    // The terminal's slave is the owner's alone (0600), or also this group's (0660).
    gid_t ptyGroup = static_cast<gid_t>(-1);
};

class SimBox {
  public:
    using Handler = std::function<void(SimBox&, const Command&)>;
    using Tick = std::function<void(SimBox&)>;

    explicit SimBox(Options options = {});
    ~SimBox();
    SimBox(const SimBox&) = delete;
    SimBox& operator=(const SimBox&) = delete;

    // Creates the terminal and starts answering. False when no terminal could be made.
    bool start();
    void stop();
    // Path the host opens, e.g. /dev/pts/3.
    const std::string& path() const { return path_; }

    // ---- Hooks for the message families ----------------------------------------------------
    // Handles command `code` (replacing an earlier handler); runs on the simulator's thread.
    void onCommand(uint8_t code, Handler handler);
    // Runs `tick` every `period` on the simulator's thread while the host talks at the right
    // speed (it has sent a command and the line speed matches).
    void every(std::chrono::milliseconds period, Tick tick);

    // ---- Answers ------------------------------------------------------------------------------
    // Sends a frame to the host. Dropped while the box is silent or the host is not listening.
    void send(const Frame& frame);
    // Sends bytes as they are (split frames, garbage) for tests.
    void sendRaw(const std::vector<uint8_t>& bytes);
    void sendAck(uint8_t status);
    void sendAck() { sendAck(ackStatus()); }
    // Keeps the box silent (as after a reboot) for `duration`.
    void silenceFor(std::chrono::milliseconds duration);

    // ---- State --------------------------------------------------------------------------------
    const Options& options() const { return options_; }
    uint8_t ackStatus() const { return ackStatus_.load(); }
    void setAckStatus(uint8_t status) { ackStatus_ = status; }
    // The bus mode last accepted by command 0x11, per port.
    uint8_t mode(uint8_t port) const { return modes_[port & 1].load(); }
    // Sets a port's bus mode as the box itself would (a reboot restoring its stored modes).
    void setMode(uint8_t port, uint8_t mode) { modes_[port & 1] = mode; }
    // Whether the host has chosen a bus mode for the port since the box started; the vehicle's
    // bus traffic flows only then, so a host that never asks for a mode sees no traffic.
    bool modeChosen(uint8_t port) const { return modeChosen_[port & 1].load(); }
    // The line speed the host has set on the terminal; 0 when unknown.
    int hostBaud() const;
    bool speedMatches() const { return hostBaud() == options_.baudRate; }

    // Commands received at the right speed, oldest first (for tests and the demo); the first
    // kRecordLimit of them are kept.
    std::vector<Command> received() const;
    static constexpr std::size_t kRecordLimit = 100000;
    // How many commands were received at the right speed, every one counted, kept or not; and
    // how many of them had `code`.
    uint64_t receivedCount() const;
    uint64_t receivedCount(uint8_t code) const;
    // Waits until `count` commands with `code` have arrived (counting from the start); false
    // on timeout.
    bool waitForCount(uint8_t code, uint64_t count, std::chrono::milliseconds timeout) const;
    // Waits until a command with `code` has arrived (counting from the start); false on timeout.
    bool waitForCommand(uint8_t code, std::chrono::milliseconds timeout) const;

    // State that family handlers and tickers share; they run on one thread, but tests and
    // the program may look at it from another.
    std::mutex& stateMutex() { return stateMutex_; }

  private:
    void writeAll(const uint8_t* p, std::size_t n);
    void readLoop();
    void tickLoop();
    void handle(const Command& cmd);
    bool silent() const;

    Options options_;
    std::atomic<uint8_t> ackStatus_;
    std::array<std::atomic<uint8_t>, 2> modes_{};
    std::array<std::atomic<bool>, 2> modeChosen_{};
    int master_ = -1;
    int slaveKeep_ = -1;  // keeps the terminal alive and lets us read the host's line speed
    int wakeFd_ = -1;
    std::string path_;
    std::atomic<bool> running_{false};
    std::atomic<bool> hostTalking_{false};
    std::atomic<int64_t> silentUntilMs_{0};
    std::thread reader_;
    std::thread ticker_;

    std::mutex handlersMutex_;
    std::map<uint8_t, Handler> handlers_;
    struct Ticker {
        std::chrono::milliseconds period;
        Tick tick;
        std::chrono::steady_clock::time_point next;
    };
    std::vector<Ticker> tickers_;

    mutable std::mutex receivedMutex_;
    mutable std::condition_variable receivedCv_;
    std::vector<Command> received_;
    uint64_t receivedTotal_ = 0;
    std::array<uint64_t, 256> receivedByCode_{};

    std::mutex writeMutex_;
    std::mutex stateMutex_;
    std::mutex tickMutex_;
    std::condition_variable tickCv_;
};

// Adds the families' behaviour (CAN traffic, J1939, OBD-II, sensors, settings, ...).
void installFamilies(SimBox& box);
// Sends a CAN error report (0xB8) about `port`, as the box does when its controller sees bus
// errors. `status` is the controller's error status register: bit 0 error warning, bit 1
// error passive, bit 2 bus off, bits 4-6 the last error code, bits 16-23 the transmit and
// bits 24-31 the receive error counter. Dropped while the host does not listen.
constexpr uint32_t kErrorWarning = 0x00600001;  // error warning, transmit errors at 96
void sendCanError(SimBox& box, uint8_t port, uint32_t status = kErrorWarning, uint32_t mailbox = 0);

}  // namespace mivo::sim
