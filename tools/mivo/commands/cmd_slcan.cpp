// mivo slcan: the box's CAN ports as slcan (LAWICEL) serial adapters, one pseudo-terminal per
// port, for slcand (SocketCAN), python-can's slcan interface and other slcan software.
//
// One thread does everything: it waits in poll, with no timer, for a command from a client,
// room to write to one, or the eventfd that the library's callbacks (a frame or an error report
// arrived, the port went away) and Ctrl-C count up. Frames waiting for a client that does not read
// are kept up to a bound, then dropped, counted, and reported as a data overrun in the status flags
// and at the end; so are the frames the library dropped.
//
// A session is one client holding a terminal: inotify tells when the terminal is opened and
// closed. A session starts on a frame boundary with nothing queued, and ends with the
// channel closed and its queue dropped; while it lasts the terminal is exclusive (TIOCEXCL),
// so that a second client's open fails, and one that gets in anyway (root) is told of.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "PseudoTerminal.h"
#include "box/Connection.h"
#include "box/Stream.h"
#include "box/Wake.h"
#include "commands/Commands.h"
#include "log/CanLog.h"
#include "output/Output.h"
#include "slcan/Slcan.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

namespace {

constexpr std::size_t kMaxCommand = 64;          // longer than any command: one is garbage
constexpr std::size_t kMaxPending = 256 * 1024;  // frames kept for a client that is behind

// A port of the box behind one slcan channel.
class BoxPort : public slcan::Port {
  public:
    BoxPort(MivoSDK& sdk, uint8_t port, CAN_SPEED_E speed, bool boxFilters)
        : sdk_(sdk), port_(port), speed_(speed), boxFilters_(boxFilters) {}

    bool open(std::optional<CAN_SPEED_E> speed, bool listenOnly,
              const slcan::Acceptance& acceptance) override {
        can_config_t cfg;
        cfg.port = port_;
        cfg.speed = speed.value_or(speed_);
        cfg.canSilent = listenOnly ? CAN_SILENT_ON : CAN_SILENT_OFF;
        if (!sdk_.KV_VC_CAN_Config(cfg)) return false;
        speed_ = cfg.speed;
        // The channel checks every frame against the filter; two banks of the box, one per
        // identifier format, keep most of what it would drop off the serial line.
        if (boxFilters_ && !acceptance.passesAll()) {
            filtersSet_ = true;
            if (!setBank(0, acceptance.standardId(), acceptance.standardMask()) ||
                !setBank(1, acceptance.extendedId(), acceptance.extendedMask())) {
                close();
                note(interfaceName(port_) + ": the box refused the filters; filtering here only");
            }
        }
        return true;
    }

    void close() override {
        if (!filtersSet_) return;
        can_filter_config_t reset;
        reset.type = 3;
        reset.port = port_;
        if (!sdk_.KV_VC_CAN_Filter_Config(reset)) {
            note(interfaceName(port_) + ": the box did not clear its filters");
        }
        filtersSet_ = false;
    }

    bool send(const can_message_t& m) override {
        can_message_t out = m;
        out.port = port_;
        return sdk_.KV_VC_CAN_Write(out);
    }

  private:
    bool setBank(uint8_t bank, uint32_t id, uint32_t mask) {
        can_filter_config_t f;
        f.type = 0;
        f.port = port_;
        f.bank = bank;
        f.filterId = id;
        f.filterMask = mask;
        return sdk_.KV_VC_CAN_Filter_Config(f);
    }

    MivoSDK& sdk_;
    uint8_t port_;
    CAN_SPEED_E speed_;
    bool boxFilters_;
    bool filtersSet_ = false;
};

bool isFrameItem(char first) {
    return first == 't' || first == 'T' || first == 'r' || first == 'R';
}

// How many other processes hold `path` open (those this user may look at).
int holders(const std::string& path) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    const std::string self = std::to_string(::getpid());
    while (const dirent* p = ::readdir(proc)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name) continue;
        const std::string dir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(dir.c_str());
        if (!fds) continue;
        bool holds = false;
        while (const dirent* f = ::readdir(fds)) {
            char target[PATH_MAX];
            const ssize_t n =
                ::readlink((dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 &&
                path.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        count += holds ? 1 : 0;
    }
    ::closedir(proc);
    return count;
}

// One served channel: its terminal, its symlink, the protocol state and the bytes in flight.
//
// The clients' opens and closes of the terminal (from inotify) and their bytes (from the
// master) come through two queues that keep no common order, so a client that opens the
// terminal just after another closed it may have written before the gateway has seen that
// close. Bytes are therefore taken only when no open or close has come since they were
// counted; and on a close, only what was there before the next client's open goes with the
// client that left.
struct Served {
    uint8_t port = 0;
    sim::PseudoTerminal pty;
    std::string link;
    std::unique_ptr<BoxPort> box;
    std::unique_ptr<slcan::Channel> channel;
    std::string command;
    bool garbage = false;  // the command so far is too long; refused at its CR
    // Answers and frames for the client, each ending with CR or BEL; the first one may have
    // been written in part.
    std::string pending;
    bool headStarted = false;
    int clients = 0;            // opens of the terminal by others, less their closes
    int changes = -1;           // inotify: the opens and closes of the terminal by others
    std::deque<int> unapplied;  // opens (+1) and closes (-1) read from `changes`, in order
    bool recount = false;       // the clients are to be counted from the terminal's holders
    int closeDelayMs = 0;       // test hook: a slow gateway, held up in each close
    uint64_t forwarded = 0;
    uint64_t dropped = 0;    // the client did not read them
    uint64_t discarded = 0;  // queued when the client closed the channel or went away
    uint64_t intruders = 0;  // clients that opened the terminal while another held it
    uint64_t stray = 0;      // bytes that came while no client held the terminal
    bool hungUp = false;     // told of already

    ~Served() {
        if (!link.empty()) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == pty.path) {
                ::unlink(link.c_str());
            }
        }
        if (changes >= 0) ::close(changes);
        sim::closePseudoTerminal(pty);
    }

    // Watches the terminal's opens and closes; the gateway's own descriptors are open already
    // and not seen.
    void watchClients() {
        changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (changes < 0) throw Failure(std::string("no inotify: ") + std::strerror(errno));
        if (::inotify_add_watch(changes, pty.path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            throw Failure("cannot watch " + pty.path + ": " + std::strerror(errno));
        }
    }

    // Applies the opens and closes that have come, and hands the clients' bytes to the session
    // they belong to.
    void settle(char* buf, std::size_t size) {
        bool askedWhoHolds = false;
        for (;;) {
            collect();
            if (!unapplied.empty()) {
                const int change = unapplied.front();
                unapplied.pop_front();
                apply(change, buf, size);
                continue;
            }
            // With every change applied, the holders counted now are the clients, unless one
            // more change comes meanwhile (then after it; in a flood, once at its end).
            if (recount) {
                const int held = holders(pty.path);
                if (collect()) continue;
                recount = false;
                clientChange(held - clients);
            }
            // A client that sends without reading the answers is not read from until it does.
            if (pending.size() >= kMaxPending) return;
            const std::size_t n = readable();
            if (n == 0) return;
            if (collect()) continue;  // they may be a newcomer's: its open goes first
            if (clients == 0 && !askedWhoHolds) {
                // Bytes with no client: one that was not told of may hold the terminal.
                askedWhoHolds = recount = true;
                continue;
            }
            take(std::min(n, size), buf, size);
        }
    }

    // Reads the opens and closes that have come into `unapplied`; true when there were any.
    bool collect() {
        alignas(inotify_event) char events[4096];
        bool any = false;
        ssize_t n;
        while ((n = ::read(changes, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_OPEN) unapplied.push_back(+1);
                if (e->mask & IN_CLOSE) unapplied.push_back(-1);
                if (e->mask & IN_Q_OVERFLOW) unapplied.push_back(0);  // some went untold
                any = any || (e->mask & (IN_OPEN | IN_CLOSE | IN_Q_OVERFLOW)) != 0;
            }
        }
        return any;
    }

    void apply(int change, char* buf, std::size_t size) {
        // Two clients' opens or closes that come together may come as one event, so the
        // holders are counted where it matters: when a session begins, with more than one
        // client at a close, and when opens and closes went untold (more came than inotify
        // keeps).
        if (change >= 0) {
            if (change > 0) clientChange(+1);
            recount = recount || change == 0 || clients == 1;
            return;
        }
        const int left = clients > 1 ? std::min(holders(pty.path), clients - 1) : 0;
        if (left == 0 && clients > 0) lastClientGone(buf, size);
        clientChange(left - clients);
    }

    // The last client closed the terminal. What it left for the gateway to read is its own
    // (carried out, answered to no one), unless another client opened the terminal before the
    // gateway saw this close: its first commands may be in there too, and they are not thrown
    // away.
    void lastClientGone(char* buf, std::size_t size) {
        // Nothing the client left unread waits for the next one.
        ::tcflush(pty.slave, TCIFLUSH);
        const std::size_t left = readable();
        collect();
        // An open to come, or one that may have gone untold.
        const bool newcomer =
            std::any_of(unapplied.begin(), unapplied.end(), [](int change) { return change >= 0; });
        // From here on what comes is the next client's: let it in now rather than after the
        // commands left are carried out (they may wait for the box).
        ::ioctl(pty.slave, TIOCNXCL);
        if (closeDelayMs > 0) ::usleep(static_cast<useconds_t>(closeDelayMs) * 1000);
        if (!newcomer) take(left, buf, size);
    }

    // Reads `n` bytes for the client holding the terminal; with none, they are dropped.
    void take(std::size_t n, char* buf, std::size_t size) {
        while (n > 0) {
            const ssize_t got = ::read(pty.master, buf, std::min(n, size));
            if (got <= 0) return;
            n -= static_cast<std::size_t>(got);
            if (clients > 0) {
                feed(buf, static_cast<std::size_t>(got));
            } else {
                stray += static_cast<uint64_t>(got);
            }
        }
    }

    std::size_t readable() const {
        int n = 0;
        return ::ioctl(pty.master, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Commands in `bytes`; answers go to `pending`.
    void feed(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = bytes[i];
            if (c == '\r') {
                if (garbage) {
                    pending += slcan::kError;
                } else {
                    const bool wasOpen = channel->isOpen();
                    const char kind = command.empty() ? '\0' : command[0];
                    std::string answer;
                    channel->command(command, answer);
                    // C and O start over: frames of the channel before are not for the client.
                    if ((kind == 'C' || kind == 'O' || kind == 'L') &&
                        wasOpen != channel->isOpen()) {
                        dropFrames();
                    }
                    pending += answer;
                }
                command.clear();
                garbage = false;
            } else if (c == '\n') {
                continue;  // some clients end commands with CR LF
            } else if (command.size() < kMaxCommand) {
                command += c;
            } else {
                garbage = true;
            }
        }
    }

    void frame(const can_message_t& m, int64_t micros) {
        if (pending.size() >= kMaxPending) {
            if (channel->isOpen()) {
                ++dropped;
                channel->raise(slcan::kDataOverrun);
            }
            return;
        }
        if (channel->frame(m, micros, pending)) ++forwarded;
    }

    // Takes the queued frames out (counted), keeping the answers and a frame already begun.
    void dropFrames() {
        std::string kept;
        std::size_t at = 0;
        while (at < pending.size()) {
            std::size_t end = pending.find_first_of("\r\a", at);
            end = end == std::string::npos ? pending.size() : end + 1;
            if (!isFrameItem(pending[at]) || (at == 0 && headStarted)) {
                kept.append(pending, at, end - at);
            } else {
                ++discarded;
            }
            at = end;
        }
        pending.swap(kept);
    }

    // `delta` clients opened (> 0) or closed (< 0) the terminal.
    void clientChange(int delta) {
        const int before = clients;
        clients = std::max(0, clients + delta);
        if (before == 0 && clients > 0) freshSession(true);
        if (before > 0 && clients == 0) freshSession(false);
        if (clients > std::max(before, 1)) {
            intruders += static_cast<uint64_t>(clients - std::max(before, 1));
            note(interfaceName(port) + ": a second client opened " + pty.path +
                 " while another uses it; the two would corrupt each other's traffic: close "
                 "one (only root can get past the lock)");
        }
    }

    // A client came (`exclusive`) or went. Everything left from before (what the last client
    // did not read, a command half typed) goes; the new client's first byte is the first of an
    // answer or a frame.
    void freshSession(bool exclusive) {
        channel->reset();
        dropFrames();
        pending.clear();
        headStarted = false;
        command.clear();
        garbage = false;
        ::tcflush(pty.slave, TCIFLUSH);
        // A client with the right to (root) may hang the terminal up, which kills the
        // gateway's own descriptor of it: the lock stays as it was, and only another gateway
        // on a new terminal gets it back.
        if (::ioctl(pty.slave, exclusive ? TIOCEXCL : TIOCNXCL) != 0 && !hungUp) {
            hungUp = true;
            note(interfaceName(port) + ": a client hung " + pty.path + " up: " +
                 (exclusive ? "it can no longer be kept to one client"
                            : "it stays locked to other users than root") +
                 ", and what a client leaves unread may reach the next: restart mivo slcan");
        }
    }

    // Writes what the terminal takes now.
    void flush() {
        while (!pending.empty()) {
            const ssize_t n = ::write(pty.master, pending.data(), pending.size());
            if (n <= 0) return;  // full (EAGAIN) or gone: kept for later, within the bound
            const char last = pending[static_cast<std::size_t>(n) - 1];
            headStarted = last != slcan::kOk && last != slcan::kError;
            pending.erase(0, static_cast<std::size_t>(n));
        }
    }
};

void makeLink(const std::string& link, const std::string& target) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) throw Failure("will not replace " + link + ": not a symlink");
        ::unlink(link.c_str());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        throw Failure("cannot make the link " + link + ": " + std::strerror(errno));
    }
}

struct SlcanOptions {
    ConnectionOptions link;
    std::vector<int> channels;
    std::vector<std::string> links;
    bool hostFilters = false;
    std::string group;
};

int runSlcan(const SlcanOptions& o) {
    std::vector<int> channels = o.channels.empty() ? std::vector<int>{0, 1} : o.channels;
    if (channels.size() == 2 && channels[0] == channels[1]) channels.pop_back();
    if (o.links.size() > channels.size()) throw Failure("more --link paths than channels");

    gid_t group = static_cast<gid_t>(-1);
    if (!o.group.empty() && !sim::groupOfName(o.group, group)) {
        throw BadCommandLine("--group: no such group: " + o.group);
    }

    Connection connection(o.link);
    MivoSDK& sdk = connection.sdk();
    fw_ver_t ver;
    const bool knowVersion = sdk.KV_VC_GetFWVer(ver);
    setting_info_t settings;
    const bool knowSpeeds = sdk.KV_VC_Get_Setting_Info(settings);

    ArrivalWake arrivals(sdk);
    const int wake = arrivals.fd();
    // From here on Ctrl-C ends the loop (or keeps it from starting): the links go either way.
    InterruptFlag interrupted(wake);
    // A test hook: the gateway stays this long in each close, as a slow one would.
    const char* closeDelay = std::getenv("MIVO_SLCAN_TEST_CLOSE_DELAY_MS");

    std::vector<std::unique_ptr<Served>> served;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        auto s = std::make_unique<Served>();
        s->port = static_cast<uint8_t>(channels[i]);
        enterRawCanMode(sdk, s->port);
        const uint8_t speedCode = s->port == 0 ? settings.port0_baudRate : settings.port1_baudRate;
        const auto speed = knowSpeeds ? static_cast<CAN_SPEED_E>(speedCode) : CAN_SPEED_500K;
        s->box = std::make_unique<BoxPort>(sdk, s->port, speed, !o.hostFilters);
        slcan::Identity identity;
        identity.version =
            slcan::versionDigits(knowVersion ? ver.main : 0, knowVersion ? ver.revision : 0);
        identity.software =
            slcan::softwareDigits(knowVersion ? ver.main : 0, knowVersion ? ver.revision : 0);
        identity.serial = "MV0" + std::to_string(s->port);
        s->channel = std::make_unique<slcan::Channel>(*s->box, identity);
        if (!sim::openPseudoTerminal(s->pty, group)) {
            throw Failure(std::string("cannot create a pseudo-terminal") +
                          (o.group.empty() ? "" : " of group " + o.group) + ": " +
                          std::strerror(errno));
        }
        s->watchClients();
        s->closeDelayMs = closeDelay ? std::atoi(closeDelay) : 0;
        if (i < o.links.size()) {
            makeLink(o.links[i], s->pty.path);
            s->link = o.links[i];
        }
        JsonLine record;
        record.add("interface", interfaceName(s->port))
            .add("port", s->port)
            .add("path", s->pty.path);
        if (s->link.empty()) {
            record.addNull("link");
        } else {
            record.add("link", s->link);
        }
        printRecord(o.link.json, record,
                    interfaceName(s->port) + ": " + s->pty.path +
                        (s->link.empty() ? std::string() : " (link " + s->link + ")"));
        served.push_back(std::move(s));
    }

    // The wake first, then each channel's client watch and terminal.
    std::vector<pollfd> fds(1 + 2 * served.size());
    char buf[4096];
    uint64_t libraryLost = 0;  // raw CAN frames the library dropped or rejected, seen so far
    while (!interrupted.raised()) {
        // Before each wait: a loss from before the callbacks were registered rang nothing.
        connection.checkPort();
        fds[0] = {wake, POLLIN, 0};
        for (std::size_t i = 0; i < served.size(); ++i) {
            // A client that sends without reading the answers is not read from until it does.
            const std::size_t pending = served[i]->pending.size();
            const short events = static_cast<short>((pending > 0 ? POLLOUT : 0) |
                                                    (pending < kMaxPending ? POLLIN : 0));
            fds[1 + 2 * i] = {served[i]->changes, POLLIN, 0};
            fds[2 + 2 * i] = {served[i]->pty.master, events, 0};
        }
        // Every event wakes the wait, a lost box and Ctrl-C included: it needs no bound.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            throw Failure(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents & POLLIN) {
            arrivals.clear();
            can_message_t m;
            int64_t micros = 0;
            while (sdk.KV_VC_CAN_Read(m, micros)) {
                for (auto& s : served) {
                    if (s->port == m.port) s->frame(m, micros);
                }
            }
            can_error_t e;
            while (sdk.KV_VC_CAN_Error_Read(e, micros)) {
                for (auto& s : served) {
                    if (s->port == e.port)
                        s->channel->raise(slcan::flagsOfErrorStatus(e.err_status));
                }
            }
            // Frames the library lost are a data overrun too; its counts are for both ports.
            drop_counters_t d;
            sdk.KV_VC_Get_Drop_Counters(d);
            const uint64_t lost = d.rawCan + d.rejectedFrames;
            if (lost > libraryLost) {
                libraryLost = lost;
                for (auto& s : served) {
                    if (s->channel->isOpen()) s->channel->raise(slcan::kDataOverrun);
                }
            }
        }
        for (std::size_t i = 0; i < served.size(); ++i) {
            Served& s = *served[i];
            if ((fds[1 + 2 * i].revents | fds[2 + 2 * i].revents) & POLLIN) {
                s.settle(buf, sizeof buf);
            }
            s.flush();
        }
    }
    for (auto& s : served) {
        if (s->channel->isOpen()) s->box->close();
        if (s->dropped > 0) {
            note(interfaceName(s->port) + ": " + std::to_string(s->dropped) +
                 " frames dropped: the client did not read them");
        }
        if (s->discarded > 0) {
            note(interfaceName(s->port) + ": " + std::to_string(s->discarded) +
                 " frames not sent: the client closed the channel or went away first");
        }
        if (s->stray > 0) {
            note(interfaceName(s->port) + ": " + std::to_string(s->stray) +
                 " bytes dropped: they came while no client held the terminal");
        }
        if (s->intruders > 0) {
            note(interfaceName(s->port) + ": " + std::to_string(s->intruders) +
                 " clients opened the terminal while another used it");
        }
    }
    drop_counters_t d;
    sdk.KV_VC_Get_Drop_Counters(d);
    const std::string lost = describeDrops(d);
    if (!lost.empty()) note("the library " + lost);
    return 0;
}

}  // namespace

void addSlcanCommand(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "slcan", "serve the CAN ports as slcan (LAWICEL) adapters on pseudo-terminals");
    cmd->footer(
        "Prints one pseudo-terminal per channel and serves it until Ctrl-C. slcan software\n"
        "opens it as a serial CAN adapter: slcand (SocketCAN), python-can's slcan interface,\n"
        "SavvyCAN, ... Commands: O, L (listen only), C, S4-S8 (125k-1M), t/T/r/R, F, V, v, N,\n"
        "Z0/Z1 (time stamps), M/m (acceptance code and mask). A terminal is its owner's\n"
        "alone (0600) and serves one client at a time; --group opens it to a group (0660).\n"
        "Examples:\n"
        "  mivo slcan --simulate --channel 0\n"
        "  mivo slcan --port /dev/ttyUSB0 --link ~/.mivo/can0 &\n"
        "  sudo slcand -o -c -s6 ~/.mivo/can0 can0 && candump can0");
    auto o = std::make_shared<SlcanOptions>();
    addConnectionOptions(cmd, o->link);
    cmd->add_option("--channel,-c", o->channels, "CAN port to serve, 0 or 1 (default: both)")
        ->check(wholeNumber(0, 1))
        ->expected(1, 2);
    cmd->add_option("--link", o->links,
                    "a symlink to the channel's terminal (one per channel, in order)");
    cmd->add_flag("--host-filters", o->hostFilters,
                  "apply M/m only here, leaving the box's filter banks alone");
    cmd->add_option("--group", o->group,
                    "let this group open the terminals too (mode 0660; default 0600, the owner "
                    "alone)");
    cmd->callback([&action, o] { action = [o] { return runSlcan(*o); }; });
}

}  // namespace mivo::cli
