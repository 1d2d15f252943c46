// Frames sent from the page (only with --allow-send): once, or periodically on a thread of
// their own until stopped.
#include <algorithm>

#include "log/CanLog.h"
#include "output/Fields.h"
#include "web/Console.h"
#include "web/Requests.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;
using nlohmann::json;
using web::field;
using web::flag;

namespace {

constexpr int kMinSendPeriodMs = 1;
// One hour, in milliseconds.
constexpr int kMaxSendPeriodMs = 3600000;
constexpr std::size_t kMaxSendJobs = 16;

}  // namespace

// Takes the frame from a candump log line, where it follows the last space: "(0.000000) can0
// 123#DEADBEEF" gives "123#DEADBEEF", and the result is "can0 123#DEADBEEF". The time is cut away,
// so zero will do.
std::string WebConsole::frameText(const can_message_t& m) {
    const std::string line = candumpLogLine(0, m);
    return interfaceName(m.port) + " " + line.substr(line.rfind(' ') + 1);
}

JsonLine WebConsole::send(const json& body) {
    if (!options_.allowSend) {
        throw Failure("sending is off: start the console with --allow-send to send frames");
    }
    const auto port = static_cast<uint8_t>(field(body, "port", 0, 1));
    const auto text = body.find("frame");
    if (text == body.end() || !text->is_string()) throw Failure("missing frame (ID#DATA)");
    auto m = parseFrameSpec(text->get<std::string>());
    if (!m) {
        throw Failure("not a frame of the form 123#DEADBEEF: " + text->get<std::string>());
    }
    // The frame text names no port, so it is filled in from the body after parsing.
    m->port = port;
    // Zero marks a single send; the smallest period is 1, so the two cannot be confused.
    const int period = body.contains("period_ms")
                           ? field(body, "period_ms", kMinSendPeriodMs, kMaxSendPeriodMs)
                           : 0;
    if (period > 0) {
        // Checked before the first write, so that a seventeenth job is refused without its frame
        // having gone out. The sender thread only removes jobs, so the count still holds at the
        // insertion below as long as commands run one at a time.
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sendJobs_.size() >= kMaxSendJobs) {
            throw Failure("already " + std::to_string(kMaxSendJobs) +
                          " frames are sent periodically: stop one first");
        }
    }
    // The first frame of a periodic send also goes out here, and a failed write leaves no job
    // behind.
    if (!link_.sdk().KV_VC_CAN_Write(*m)) throw Failure("the frame could not be written");
    JsonLine answer;
    answer.add("result", "sent").add("frame", frameText(*m));
    if (period == 0) {
        hub_.addEvent("info", JsonLine().add("result", "sent").add("frame", frameText(*m)),
                      "sent " + frameText(*m));
        return answer;
    }
    int job = 0;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // Numbers count up and are not reused when a job ends, so an old number cannot stop a
        // newer job.
        job = ++lastJob_;
        // The frame just written counts as the first, hence 1 sent and the next one a full period
        // from now.
        sendJobs_[job] =
            SendJob{*m, std::chrono::milliseconds(period),
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(period), 1};
        // The thread starts with the first periodic send and serves the later ones too. It needs
        // sendMutex_ to begin, so it sees the job complete.
        if (!sender_.joinable()) sender_ = std::thread([this] { sendPeriodically(); });
        showSending();
    }
    // The new job may be due before the one the sender is sleeping for.
    sendWake_.notify_all();
    hub_.addEvent("info", JsonLine().add("result", "sending").add("job", job),
                  "sending " + frameText(*m) + " every " + std::to_string(period) + " ms");
    return answer.add("job", job).add("period_ms", period);
}

JsonLine WebConsole::stopSending(const json& body) {
    std::size_t stopped = 0;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (body.contains("job")) {
            stopped = sendJobs_.erase(field(body, "job", 1, 1 << 30));
            if (stopped == 0) throw Failure("no such periodic send");
        } else {
            // Stopping all with none running is no error; the answer then has a count of 0.
            stopped = sendJobs_.size();
            sendJobs_.clear();
        }
        showSending();
    }
    sendWake_.notify_all();
    hub_.addEvent(
        "info", JsonLine().add("result", "stopped").add("count", stopped),
        "stopped " + std::to_string(stopped) + " periodic send" + (stopped == 1 ? "" : "s"));
    return JsonLine().add("result", "stopped").add("count", stopped);
}

void WebConsole::showSending() {
    std::vector<JsonLine> jobs;
    for (const auto& [id, j] : sendJobs_) {
        jobs.push_back(JsonLine()
                           .add("job", id)
                           .add("frame", frameText(j.m))
                           .add("period_ms", static_cast<long long>(j.period.count()))
                           .add("sent", j.sent));
    }
    hub_.setSending(jobs);
}

// Holds sendMutex_ except while it sleeps or writes a frame.
void WebConsole::sendPeriodically() {
    std::unique_lock<std::mutex> lock(sendMutex_);
    auto shown = std::chrono::steady_clock::now();
    while (!sendStop_) {
        if (sendJobs_.empty()) {
            sendWake_.wait(lock, [this] { return sendStop_ || !sendJobs_.empty(); });
            continue;
        }
        auto due = sendJobs_.begin();
        for (auto it = sendJobs_.begin(); it != sendJobs_.end(); ++it) {
            // The strict comparison lets the lowest job number go first when two are due at the
            // same moment.
            if (it->second.next < due->second.next) due = it;
        }
        const auto when = due->second.next;
        // A wake before the deadline means a change or a spurious wake, so the earliest job is
        // picked afresh.
        if (sendWake_.wait_until(lock, when) != std::cv_status::timeout) continue;
        const auto it = sendJobs_.find(due->first);
        if (it == sendJobs_.end() || it->second.next != when) continue;
        SendJob& job = it->second;
        const can_message_t m = job.m;
        // Released before commandMutex_ is taken: a command already holding that one takes
        // sendMutex_ in send() or stopSending(), and the opposite order here could deadlock.
        lock.unlock();
        bool ok;
        {
            std::lock_guard<std::mutex> command(commandMutex_);
            ok = link_.sdk().KV_VC_CAN_Write(m);
        }
        lock.lock();
        const auto again = sendJobs_.find(due->first);
        if (again == sendJobs_.end()) continue;
        if (!ok) {
            hub_.addEvent("error", JsonLine().add("result", "stopped").add("job", again->first),
                          "stopped sending " + frameText(m) + ": the frame could not be written");
            sendJobs_.erase(again);
            showSending();
            continue;
        }
        ++again->second.sent;
        // A late round is not made up for: the next is one period after this one.
        again->second.next =
            std::max(when + again->second.period, std::chrono::steady_clock::now());
        // Limits the updates of the sent counts to about one a second; a 1 ms job would otherwise
        // redraw the list for each frame.
        if (std::chrono::steady_clock::now() - shown >= std::chrono::seconds(1)) {
            shown = std::chrono::steady_clock::now();
            showSending();
        }
    }
}

}  // namespace mivo::cli
