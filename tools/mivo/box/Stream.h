// The loop of every command that shows the box's traffic as it comes (dumps, sensor data,
// state reports): it ends at --count records, after --seconds, on Ctrl-C, or with a Failure
// when the port is lost; its waits wake when the box sends something, and a wait that goes on
// for a few seconds is told on standard error.
//
//   Stream stream(link, o.limits, "CAN frames");
//   while (stream.running()) {
//       can_message_t m;
//       if (!sdk.KV_VC_CAN_Read(m)) { stream.await(); continue; }
//       print(m);
//       stream.shown();
//   }
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "box/CliTypes.h"
#include "box/Connection.h"
#include "box/Interrupt.h"
#include "log/CanLog.h"

namespace mivo::cli {

struct StreamLimits {
    int count = 0;       // 0: no limit
    double seconds = 0;  // 0: no limit
};

// --count,-n and --seconds,-s, by the rules of addCountOption and addSecondsOption; `things`
// names what is counted ("frames").
void addStreamLimits(CLI::App* command, StreamLimits& limits, const std::string& things);

// What the library dropped and rejected since the open, as one note ("dropped for lack of
// room: 3 raw CAN records; rejected 12 bytes and 1 broken frames from the box"); empty when
// nothing was.
std::string describeDrops(const KorvelMivoSDK::drop_counters_t& d);

// Lets a command sleep until the box sends something: any record the library announces (CAN,
// J1939, OBD-II, J1708, sensor samples, state reports), the port's loss and, once wakeOn was
// called, Ctrl-C end the wait.
class TrafficWait {
  public:
    using Clock = std::chrono::steady_clock;

    // Listens from now on; the port must be open (an open drops the callbacks).
    explicit TrafficWait(KorvelMivoSDK::MivoSDK& sdk);
    ~TrafficWait();
    TrafficWait(const TrafficWait&) = delete;
    TrafficWait& operator=(const TrafficWait&) = delete;

    // Ctrl-C on `flag` ends the waits too.
    void wakeOn(InterruptFlag& flag);
    // Returns when the box sent something, the port was lost or Ctrl-C came since the last
    // return, or at `until`, whichever comes first.
    void waitUntil(Clock::time_point until);

  private:
    struct Wake;
    std::shared_ptr<Wake> wake_;
};

class Stream {
  public:
    using Clock = TrafficWait::Clock;

    // Starts the clock of --seconds and listens to the box's traffic. `waitingFor` completes
    // the note "waiting for ..." ("CAN frames from the box").
    Stream(Connection& link, const StreamLimits& limits, std::string waitingFor);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // False once --count records were shown, --seconds passed or Ctrl-C came; Failure when the
    // port is lost. When it turns false and anything was dropped since the open, says what on
    // standard error and, with --json, as a last JSON object.
    bool running();
    // Nothing to read now: waits until the box sends something, the port is lost, Ctrl-C
    // comes, the time is up or `notAfter` (a command's own next step), whichever comes first.
    void await(Clock::time_point notAfter = Clock::time_point::max());
    // One record was shown.
    void shown();
    int count() const { return shown_; }
    bool interrupted() const { return interrupt_.raised(); }

  private:
    Connection& link_;
    StreamLimits limits_;
    std::string waitingFor_;
    TrafficWait traffic_;
    InterruptFlag interrupt_;
    Clock::time_point until_;
    Clock::time_point quietSince_;
    void reportDrops();

    bool told_ = false;
    bool reported_ = false;
    int shown_ = 0;
};

}  // namespace mivo::cli
