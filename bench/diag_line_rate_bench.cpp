// What reassembly costs a receiving process at the box's line rate. A stand-in box in a child
// process writes 21-byte answers to a pseudo-terminal at 921600 baud (92 160 bytes, 4 389
// frames a second, a write every millisecond); two such terminals carry the same traffic to two
// receiving processes at once, so that the machine's load weighs on both alike. In each window
// one of them reassembles and the other does not, turn about. Each receiver is the class
// library with a callback that reads every record and looks at it; reassembling, it also hands
// each one to the ISO-TP channels or the J1939 transport. The process CPU time of each (every
// thread counted, from its CPU clock) is reported side by side (lib_ reassembling, plain_ not)
// with the ratio of the sums (x_plain) and the median ratio of the windows (x_plain_median).
// The frames the layers send (flow control, CTS) go out through the library or, in the rows
// with fc_sent / sent 0, are counted and dropped; us_per_send is the CPU one send took.
// `messages` counts the wholes handed over, `failures` the sessions that a change of windows
// broke off.
// The same for `mivo j1939 dump`, whose reassembly only --tp-frames turns off: in the quiet
// rows (printed 0) a --pgn that matches nothing keeps both silent, so that only reassembly
// differs; in the others each prints to /dev/null, the wholes one line a message and
// --tp-frames every piece.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MivoDiag/IsoTp.h"
#include "MivoDiag/J1939Tp.h"
#include "MivoDiag/SdkBus.h"
#include "RawPty.h"
#include "core/messages/can/CanFrames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/protocol/RxStateMachine.h"
#include "core/protocol/Version.h"
#include "support/DiagSinks.h"
#include "support/PtyPeer.h"

extern char** environ;

namespace {

using namespace mivo::diag;
using mivo::bench::Bytes;
using Clock = std::chrono::steady_clock;

constexpr double kLineBytesPerSecond = 921600 / 10.0;  // 8 data bits, start and stop bit
constexpr std::size_t kFrameBytes = mivo::kShortFrame;
constexpr auto kWindow = std::chrono::milliseconds(1000);
constexpr auto kSettle = std::chrono::milliseconds(300);

void append(Bytes& stream, const mivo::Frame& f) {
    stream.insert(stream.end(), f.data(), f.data() + f.length());
}

// ---- Traffic ------------------------------------------------------------------------------

void appendCan(Bytes& stream, uint32_t id, std::array<uint8_t, 8> data) {
    KorvelMivoSDK::can_message_t m;
    m.id = id;
    m.dlc = 8;
    m.data = data;
    append(stream, mivo::can::encodeMessageAnswer(m, mivo::kShortFrame));
}

// The frames of one ISO-TP message of `size` bytes from `id`: a first frame, then consecutive
// frames, all 8 bytes long.
std::vector<std::array<uint8_t, 8>> isoTpFrames(std::size_t size) {
    std::vector<std::array<uint8_t, 8>> frames;
    frames.push_back(
        {static_cast<uint8_t>(0x10 | (size >> 8)), static_cast<uint8_t>(size), 1, 2, 3, 4, 5, 6});
    for (std::size_t seq = 1, left = size - 6; left > 0;
         ++seq, left -= std::min<std::size_t>(7, left))
        frames.push_back({static_cast<uint8_t>(0x20 | (seq & 0xF)), 1, 2, 3, 4, 5, 6, 7});
    return frames;
}

// Two controllers answering at once, frame for frame: 0x7E8 a 4095-byte message (585 frames),
// 0x7E9 messages of `size` bytes meanwhile (4095: one; 62: 65 of 9 frames). 1170 frames.
Bytes isoTpCycle(std::size_t size) {
    const auto big = isoTpFrames(4095);
    const auto small = isoTpFrames(size);
    Bytes stream;
    for (std::size_t i = 0; i < big.size(); ++i) {
        appendCan(stream, 0x7E8, big[i]);
        appendCan(stream, 0x7E9, small[i % small.size()]);
    }
    return stream;
}

void appendJ1939(Bytes& stream, uint32_t pgn, uint8_t sa, uint8_t da, std::array<uint8_t, 8> data) {
    J1939Packet p;
    p.priority = 7;
    p.pgn = pgn;
    p.sa = sa;
    p.da = da;
    KorvelMivoSDK::J1939_message_t m;
    m.id = idOfPacket(p);
    m.p = 7;
    m.pgn = (m.id >> 8) & 0x3FFFF;
    m.sa = sa;
    m.dlc = 8;
    m.data = data;
    append(stream, mivo::j1939::encodeMessageAnswer(m, mivo::kShortFrame));
}

std::array<uint8_t, 8> tpCm(uint8_t control, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
                            uint32_t pgn) {
    return {control,
            b1,
            b2,
            b3,
            b4,
            static_cast<uint8_t>(pgn),
            static_cast<uint8_t>(pgn >> 8),
            static_cast<uint8_t>(pgn >> 16)};
}

// Three 1785-byte sessions at once, their packets taken in turn: a BAM from 0x00, an RTS/CTS
// from 0x03 to us (0xF9: the transport sends the CTS and the acknowledgement) and one from 0x0B
// to 0x21 that the transport follows, 0x21's CTS every 16 packets and its acknowledgement in
// the stream. 785 frames.
Bytes j1939Cycle() {
    constexpr uint8_t kPackets = 255;
    Bytes stream;
    appendJ1939(stream, kPgnTpCm, 0x00, kGlobal, tpCm(32, 0xF9, 0x06, kPackets, 0xFF, 0xFECA));
    appendJ1939(stream, kPgnTpCm, 0x03, 0xF9, tpCm(16, 0xF9, 0x06, kPackets, 0xFF, 0xFECB));
    appendJ1939(stream, kPgnTpCm, 0x0B, 0x21, tpCm(16, 0xF9, 0x06, kPackets, 0xFF, 0xFECA));
    for (int seq = 1; seq <= kPackets; ++seq) {
        if (seq % 16 == 1) {
            const uint8_t n = static_cast<uint8_t>(std::min(16, kPackets - seq + 1));
            appendJ1939(stream, kPgnTpCm, 0x21, 0x0B,
                        tpCm(17, n, static_cast<uint8_t>(seq), 0xFF, 0xFF, 0xFECA));
        }
        const std::array<uint8_t, 8> dt{static_cast<uint8_t>(seq), 1, 2, 3, 4, 5, 6, 7};
        appendJ1939(stream, kPgnTpDt, 0x00, kGlobal, dt);
        appendJ1939(stream, kPgnTpDt, 0x03, 0xF9, dt);
        appendJ1939(stream, kPgnTpDt, 0x0B, 0x21, dt);
    }
    appendJ1939(stream, kPgnTpCm, 0x21, 0x0B, tpCm(19, 0xF9, 0x06, kPackets, 0xFF, 0xFECA));
    return stream;
}

// ---- Processes ------------------------------------------------------------------------------

// A child process running `body(shared)` until this is destroyed, with a `Shared` in memory
// both see; the child dies with the bench. Made while the bench has no other thread.
template <class Shared>
class Child {
  public:
    template <class Body>
    explicit Child(Body&& body) {
        void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        shared_ = new (memory) Shared;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() == parent) body(*shared_);
            ::_exit(0);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (shared_) {
            shared_->~Shared();
            ::munmap(shared_, sizeof(Shared));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    Shared& shared() const { return *shared_; }

  private:
    Shared* shared_ = nullptr;
    pid_t pid_ = -1;
};

// CPU seconds that process `pid` has spent, every thread counted; -1 when it is gone.
double cpuSecondsOf(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- The box stand-in -----------------------------------------------------------------------

struct FeedCounters {
    std::atomic<uint64_t> frames{0};   // traffic frames handed to the terminal
    std::atomic<uint64_t> skipped{0};  // frames not sent because the reader fell behind
};

// A box in a child process on the master side of `peer`: it answers the version request and
// acknowledges the mode and configuration commands, and from the first mode command on sends
// `cycle` again and again at the line rate. When the reader falls more than 50 ms behind, the
// frames due meanwhile are skipped and counted rather than sent late in a burst.
class LineFeeder {
  public:
    LineFeeder(const mivo::test::PtyPeer& peer, const Bytes& cycle)
        : child_([&](FeedCounters& counters) { run(peer.masterFd(), cycle, counters); }) {}

    bool ok() const { return child_.ok(); }
    uint64_t frames() const { return child_.shared().frames.load(); }
    uint64_t skipped() const { return child_.shared().skipped.load(); }

  private:
    static void answer(uint8_t code, Bytes& out) {
        if (code == 0x06) {
            KorvelMivoSDK::fw_ver_t v;
            v.main = 1;
            append(out, mivo::encodeVersionAnswer(v, mivo::kShortFrame));
        } else if ((code >= 0x02 && code <= 0x05) || code == 0x11) {
            append(out, mivo::encodeAck(0, mivo::kShortFrame));
        }
    }

    [[noreturn]] static void run(int master, const Bytes& cycle, FeedCounters& counters) {
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        const uint64_t cycleFrames = cycle.size() / kFrameBytes;
        const std::size_t behind = static_cast<std::size_t>(kLineBytesPerSecond / 20);
        mivo::RxStateMachine rx;
        Bytes out;
        out.reserve(1 << 16);
        uint8_t in[512];
        bool sending = false;
        Clock::time_point start;
        uint64_t queued = 0;  // traffic frames due so far, sent or skipped
        auto tick = Clock::now();
        for (;;) {
            tick += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(tick);
            for (ssize_t n; (n = ::read(master, in, sizeof in)) > 0;) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (rx.feed(in[i]) == 0) continue;
                    const uint8_t code = rx.store()[0];
                    answer(code, out);
                    if (code == 0x11 && !sending) {
                        sending = true;
                        start = Clock::now();
                    }
                }
            }
            if (sending) {
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                const auto due = static_cast<uint64_t>(seconds * kLineBytesPerSecond / kFrameBytes);
                for (; queued < due; ++queued) {
                    if (out.size() > behind) {
                        counters.skipped.fetch_add(1);
                        continue;
                    }
                    const auto at = cycle.begin() + static_cast<std::ptrdiff_t>(
                                                        (queued % cycleFrames) * kFrameBytes);
                    out.insert(out.end(), at, at + static_cast<std::ptrdiff_t>(kFrameBytes));
                    counters.frames.fetch_add(1);
                }
            }
            if (out.empty()) continue;
            const ssize_t w = ::write(master, out.data(), out.size());
            if (w > 0) out.erase(out.begin(), out.begin() + w);
        }
    }

    Child<FeedCounters> child_;
};

// ---- Two receivers at once ----------------------------------------------------------------------

struct Window {
    double cpu = 0;      // seconds
    double seconds = 0;  // wall time
    uint64_t frames = 0;
    uint64_t skipped = 0;  // by the box stand-in, the reader having fallen behind
};

struct Totals {
    Window plain, with;
    std::vector<double> ratios;  // of each window's two receivers
    void add(bool reassembling, const Window& w) {
        Window& t = reassembling ? with : plain;
        t.cpu += w.cpu;
        t.seconds += w.seconds;
        t.frames += w.frames;
        t.skipped += w.skipped;
    }
    void report(benchmark::State& state) const {
        const double plainRate = plain.cpu / plain.seconds * 1e3;
        const double withRate = with.cpu / with.seconds * 1e3;
        mivo::bench::reportBeside(state, withRate, plainRate, "cpu_ms_per_s");
        if (plain.frames && with.frames) {
            state.counters["plain_us_per_frame"] =
                plain.cpu / static_cast<double>(plain.frames) * 1e6;
            state.counters["lib_us_per_frame"] = with.cpu / static_cast<double>(with.frames) * 1e6;
        }
        state.counters["frames_per_s"] =
            static_cast<double>(plain.frames + with.frames) / (plain.seconds + with.seconds);
        state.counters["skipped"] = static_cast<double>(plain.skipped + with.skipped);
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        if (!sorted.empty()) state.counters["x_plain_median"] = sorted[sorted.size() / 2];
    }
};

// Two pseudo-terminals, each with a box stand-in sending `cycle`. `start(i, peer, on)` readies
// receiver `i` on `peer` for a window (`on`: it reassembles) and gives its process, which is
// measured from `settle` later; `stop(i)` ends the window for it. Each iteration is one window
// in which both receive at once, the same load of the machine weighing on both; which of them
// reassembles alternates from window to window.
template <class Start, class Stop>
void sideBySide(benchmark::State& state, const Bytes& cycle, std::chrono::milliseconds settle,
                Start&& start, Stop&& stop) {
    mivo::test::PtyPeer peers[2];
    LineFeeder feeders[2] = {{peers[0], cycle}, {peers[1], cycle}};
    if (!feeders[0].ok() || !feeders[1].ok()) {
        state.SkipWithError("cannot start the box stand-ins");
        return;
    }
    Totals totals;
    int window = 0;
    for (auto _ : state) {
        const int on = window % 2;
        pid_t pids[2];
        for (int i = 0; i < 2; ++i)
            pids[i] = start(i, peers[i], i == on);
        if (pids[0] <= 0 || pids[1] <= 0) {
            state.SkipWithError("a receiver did not start");
            return;
        }
        std::this_thread::sleep_for(settle);
        Window w[2];
        double cpu0[2];
        uint64_t frames0[2], skipped0[2];
        for (int i = 0; i < 2; ++i) {
            cpu0[i] = cpuSecondsOf(pids[i]);
            frames0[i] = feeders[i].frames();
            skipped0[i] = feeders[i].skipped();
        }
        const auto begin = Clock::now();
        std::this_thread::sleep_for(kWindow);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        for (int i = 0; i < 2; ++i) {
            const double cpu1 = cpuSecondsOf(pids[i]);
            if (cpu0[i] < 0 || cpu1 < 0) {
                state.SkipWithError("a receiver ended early");
                return;
            }
            w[i].cpu = cpu1 - cpu0[i];
            w[i].seconds = seconds;
            w[i].frames = feeders[i].frames() - frames0[i];
            w[i].skipped = feeders[i].skipped() - skipped0[i];
            totals.add(i == on, w[i]);
            stop(i);
        }
        if (w[1 - on].cpu > 0) totals.ratios.push_back(w[on].cpu / w[1 - on].cpu);
        ++window;
    }
    totals.report(state);
}

// ---- The class library ------------------------------------------------------------------------

// What every reader of a frame pays: its fields and its time.
uint64_t look(const KorvelMivoSDK::can_message_t& m, int64_t at) {
    uint64_t data;
    std::memcpy(&data, m.data.data(), 8);
    return data ^ m.id ^ m.dlc ^ m.mode ^ static_cast<uint64_t>(at);
}
uint64_t look(const KorvelMivoSDK::J1939_message_t& m, int64_t at) {
    uint64_t data;
    std::memcpy(&data, m.data.data(), 8);
    return data ^ m.id ^ m.dlc ^ static_cast<uint64_t>(at);
}

bool readOne(KorvelMivoSDK::MivoSDK& sdk, KorvelMivoSDK::can_message_t& m, int64_t& at) {
    return sdk.KV_VC_CAN_Read(m, at);
}
bool readOne(KorvelMivoSDK::MivoSDK& sdk, KorvelMivoSDK::J1939_message_t& m, int64_t& at) {
    return sdk.KV_VC_J1939_Read(m, at);
}

// What a receiving process tells the bench.
struct Receiving {
    std::atomic<int> state{0};  // 1 once the mode is set, -1 when the open or the mode failed
    std::atomic<bool> reassembling{false};
    std::atomic<uint64_t> messages{0}, failures{0}, sends{0}, sendNanos{0};
};

struct Outcome : IsoTpListener, J1939TpListener {
    explicit Outcome(Receiving& r) : r(r) {}
    void received(const uint8_t*, std::size_t) override { r.messages.fetch_add(1); }
    void failed(bool, IsoTpError) override { r.failures.fetch_add(1); }
    void received(uint32_t, uint8_t, uint8_t, const uint8_t*, std::size_t) override {
        r.messages.fetch_add(1);
    }
    void failed(bool, uint32_t, uint8_t, uint8_t, TpFailure, uint8_t) override {
        r.failures.fetch_add(1);
    }
    Receiving& r;
};

// A sink handing every frame to `to` (the library), keeping count of the frames and of the CPU
// time the sends took on the calling thread.
template <class Sink, class Sent>
struct TimedSink : Sink {
    TimedSink(Sink& to, Receiving& r) : to(to), r(r) {}
    bool send(const Sent& s) override {
        timespec a{}, b{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        const bool ok = to.send(s);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        r.sendNanos.fetch_add(
            static_cast<uint64_t>((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec)));
        r.sends.fetch_add(1);
        return ok;
    }
    Sink& to;
    Receiving& r;
};

// Where a reassembler's frames go: through the library, each send timed, or, when `sends` is
// false, counted and dropped (what a listener beside the talking nodes would pay).
template <class Library, class Sink, class Sent>
struct Sending {
    Sending(KorvelMivoSDK::MivoSDK& sdk, bool sends, Receiving& r)
        : outcome(r), library(sdk, 0), timed(library, r), sends(sends) {}
    Sink& sink() { return sends ? static_cast<Sink&>(timed) : counted; }
    Outcome outcome;
    Library library;
    TimedSink<Sink, Sent> timed;
    mivo::test::CountingSinkOf<Sink, Sent> counted;
    bool sends;
};

// The engine's and the transmission's answers (0x7E8, 0x7E9) reassembled, with our flow
// control.
struct IsoTpPair : Sending<SdkCanSink, CanSink, CanFrame> {
    static constexpr uint8_t kMode = KorvelMivoSDK::ACT_MOD_RAW_CAN;
    static constexpr KorvelMivoSDK::MIVOSDK_CAN_EVENT_E kEvent = KorvelMivoSDK::SDK_EVENT_RAWCAN;
    using Record = KorvelMivoSDK::can_message_t;
    IsoTpPair(KorvelMivoSDK::MivoSDK& sdk, bool sends, Receiving& r)
        : Sending(sdk, sends, r),
          engine(mivo::test::isoTpIds(0x7E0, 0x7E8), sink(), outcome),
          transmission(mivo::test::isoTpIds(0x7E1, 0x7E9), sink(), outcome) {}
    void take(const Record& m, int64_t at) {
        const CanFrame f = frameOf(m);
        engine.onFrame(f, at);
        transmission.onFrame(f, at);
    }
    void poll(int64_t at) {
        if (at < std::min(engine.nextDeadline(), transmission.nextDeadline())) return;
        engine.poll(at);
        transmission.poll(at);
    }
    IsoTpChannel engine, transmission;
};

// The J1939 transport as node 0xF9, with its CTS and acknowledgements.
struct J1939Session : Sending<SdkJ1939Sink, J1939Sink, J1939Packet> {
    static constexpr uint8_t kMode = KorvelMivoSDK::ACT_MOD_J1939;
    static constexpr KorvelMivoSDK::MIVOSDK_CAN_EVENT_E kEvent = KorvelMivoSDK::SDK_EVENT_J1939;
    using Record = KorvelMivoSDK::J1939_message_t;
    J1939Session(KorvelMivoSDK::MivoSDK& sdk, bool sends, Receiving& r)
        : Sending(sdk, sends, r), tp({}, sink(), outcome) {}
    void take(const Record& m, int64_t at) { tp.onPacket(packetOf(m), at); }
    void poll(int64_t at) {
        if (at >= tp.nextDeadline()) tp.poll(at);
    }
    J1939Transport tp;
};

// A receiving process: the library on `path` in the reassembler's mode; its callback reads
// every record of the reassembler's event and, while `r.reassembling`, gives each with its
// arrival time to the reassembler, which then polls once a callback. Returns when the open or
// the mode failed; otherwise it receives until it is killed.
template <class Reassembler>
void receive(const std::string& path, bool sends, Receiving& r) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 1);  // the library's trace lines
    KorvelMivoSDK::MivoSDK sdk;
    if (!sdk.KV_VC_Init() || !sdk.KV_VC_OpenPort(path, 921600)) {
        r.state = -1;
        return;
    }
    Reassembler reassembler(sdk, sends, r);
    uint64_t seen = 0;
    sdk.pCanE->add_CanEvent([&](KorvelMivoSDK::MIVOSDK_CAN_EVENT_E type, int) {
        if (type != Reassembler::kEvent) return 0;
        const bool on = r.reassembling.load(std::memory_order_relaxed);
        typename Reassembler::Record m;
        int64_t at = 0;
        bool any = false;
        while (readOne(sdk, m, at)) {
            seen += look(m, at);
            any = true;
            if (on) reassembler.take(m, at);
        }
        if (on && any) reassembler.poll(at);
        benchmark::DoNotOptimize(seen);
        return 0;
    });
    if (!sdk.KV_VC_ModeActive(0, Reassembler::kMode)) {
        r.state = -1;
        return;
    }
    r.state = 1;
    for (;;)
        ::pause();
}

// The baseline of a send: the thread CPU of a plain write() of one 21-byte frame to the slave
// side of a raw pseudo-terminal, a millisecond after the last, as the sends come; mean
// microseconds of `rounds`, or -1.
double plainWriteMicros(int rounds) {
    mivo::bench::RawPty pty;
    if (!pty.ok()) return -1;
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        uint8_t in[4096];
        while (!stop.load()) {
            pollfd p{pty.master(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::read(pty.master(), in, sizeof in) < 0) return;
        }
    });
    const Bytes frame = [] {
        Bytes f;
        append(f, mivo::encodeAck(0, mivo::kShortFrame));
        return f;
    }();
    timespec a{}, b{};
    double cpu = 0;
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        ok = mivo::bench::writeAll(pty.slave(), frame.data(), frame.size());
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        cpu += static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 +
               static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e3;
    }
    stop = true;
    drain.join();
    return ok ? cpu / rounds : -1;
}

// The library in two processes, each reassembling every other window.
template <class Reassembler>
void receiveSideBySide(benchmark::State& state, const Bytes& cycle, bool sends) {
    std::unique_ptr<Child<Receiving>> receivers[2];
    sideBySide(
        state, cycle, std::chrono::milliseconds(20),
        [&](int i, const mivo::test::PtyPeer& peer, bool on) -> pid_t {
            if (!receivers[i]) {
                receivers[i] = std::make_unique<Child<Receiving>>(
                    [&](Receiving& r) { receive<Reassembler>(peer.path(), sends, r); });
                const auto deadline = Clock::now() + std::chrono::seconds(5);
                while (receivers[i]->ok() && receivers[i]->shared().state == 0 &&
                       Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (receivers[i]->shared().state != 1) return -1;
                std::this_thread::sleep_for(kSettle);
            }
            receivers[i]->shared().reassembling = on;
            return receivers[i]->pid();
        },
        [](int) {});
    uint64_t messages = 0, failures = 0, sends_ = 0, nanos = 0;
    for (const auto& r : receivers) {
        if (!r) continue;
        messages += r->shared().messages;
        failures += r->shared().failures;
        sends_ += r->shared().sends;
        nanos += r->shared().sendNanos;
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["failures"] = static_cast<double>(failures);
    // The frames the layers sent through the library, and the CPU each send took.
    state.counters["sends"] = static_cast<double>(sends_);
    if (sends_) {
        state.counters["us_per_send"] = static_cast<double>(nanos) / 1e3 / sends_;
        state.counters["plain_us_per_write"] = plainWriteMicros(300);
    }
}

// Args: the size of 0x7E9's messages, and whether the flow control goes out (1) or is only
// counted (0).
void BM_IsoTpAtLineRate(benchmark::State& state) {
    receiveSideBySide<IsoTpPair>(state, isoTpCycle(static_cast<std::size_t>(state.range(0))),
                                 state.range(1) != 0);
}
BENCHMARK(BM_IsoTpAtLineRate)
    ->ArgNames({"size", "fc_sent"})
    ->Args({4095, 1})
    ->Args({62, 1})
    ->Args({62, 0})
    ->Iterations(16)
    ->Unit(benchmark::kMillisecond);

// Arg: whether the transport's CTS and acknowledgements go out (1) or are only counted (0).
void BM_J1939TpAtLineRate(benchmark::State& state) {
    receiveSideBySide<J1939Session>(state, j1939Cycle(), state.range(0) != 0);
}
BENCHMARK(BM_J1939TpAtLineRate)
    ->ArgName("sent")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(16)
    ->Unit(benchmark::kMillisecond);

// ---- The tool -------------------------------------------------------------------------------

// Interrupts the tool as Ctrl-C does, and kills it when it has not ended within 3 s.
void end(pid_t pid) {
    ::kill(pid, SIGINT);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// `mivo j1939 dump` of port 0, its output to /dev/null: two at once, a run of their own each
// window, the plain one with --tp-frames; their first kSettle (open, mode, configuration) is
// not counted. With state.range(0) 0 both have a --pgn that matches nothing.
void BM_J1939DumpAtLineRate(benchmark::State& state) {
#ifdef MIVO_TOOL
    const bool quiet = state.range(0) == 0;
    pid_t tools[2] = {-1, -1};
    sideBySide(
        state, j1939Cycle(), kSettle,
        [&](int i, const mivo::test::PtyPeer& peer, bool reassembling) -> pid_t {
            std::vector<std::string> args = {MIVO_TOOL, "j1939",     "dump",
                                             "--port",  peer.path(), "--baud",
                                             "921600",  "--channel", "0"};
            if (quiet) args.insert(args.end(), {"--pgn", "1FFFF"});
            if (!reassembling) args.push_back("--tp-frames");
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t io;
            posix_spawn_file_actions_init(&io);
            posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
            if (::posix_spawn(&tools[i], argv[0], &io, nullptr, argv.data(), environ) != 0)
                tools[i] = -1;
            posix_spawn_file_actions_destroy(&io);
            return tools[i];
        },
        [&](int i) { end(tools[i]); });
    for (pid_t pid : tools)
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) end(pid);
#else
    state.SkipWithError("built without the tool");
#endif
}
BENCHMARK(BM_J1939DumpAtLineRate)
    ->ArgName("printed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
