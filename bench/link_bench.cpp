// The link as a caller sees it, each figure beside its plain pseudo-terminal baseline measured
// in the same run: an answered version request against a plain echo, and frames received per
// second against a plain reader of the same bytes.
#include <benchmark/benchmark.h>

#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>

#include <memory>
#include <string>
#include <thread>

#include "QuietStdout.h"
#include "RawPty.h"
#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace {

using mivo::bench::Bytes;
using mivo::bench::QuietStdout;

constexpr int kBaselineRounds = 2000;
// Frames per receive round: below every stream queue's capacity (1000), so that none is dropped
// while the reader waits to be scheduled; the pseudo-terminal carries them a hundred times
// faster than the box's line.
constexpr int kBatch = 500;

Bytes versionAnswer(const Bytes&) {
    return mivo::test::frame(0xA1, {1, 2, 3, 26, 51});
}

// The library opened quietly on `peer`; skips the benchmark and gives null when it cannot.
std::unique_ptr<KorvelMivoSDK::MivoSDK> openClassLibrary(benchmark::State& state,
                                                         const mivo::test::PtyPeer& peer) {
    auto sdk = std::make_unique<KorvelMivoSDK::MivoSDK>();
    if (sdk->KV_VC_Init() && sdk->KV_VC_OpenPort(peer.path(), 921600)) return sdk;
    state.SkipWithError("cannot open the pseudo-terminal");
    return nullptr;
}

MivoSDK_B* openNativeLibrary(benchmark::State& state, const mivo::test::PtyPeer& peer) {
    MivoSDK_B* h = CreateKVSDKClass();
    if (h && KV_VC_Init(h, peer.path().c_str(), 921600)) return h;
    DisposeKVSDKClass(h);
    state.SkipWithError("cannot open the pseudo-terminal");
    return nullptr;
}

template <class Request>
void roundTrip(benchmark::State& state, Request&& request) {
    const auto start = mivo::bench::Clock::now();
    for (auto _ : state) {
        if (!request()) {
            state.SkipWithError("no answer");
            return;
        }
    }
    const double us =
        std::chrono::duration<double, std::micro>(mivo::bench::Clock::now() - start).count() /
        static_cast<double>(state.iterations());
    mivo::bench::reportBeside(state, us, mivo::bench::plainEchoMicros(kBaselineRounds), "us");
}

void BM_ClassLibraryVersionRoundTrip(benchmark::State& state) {
    mivo::test::PtyPeer peer;
    mivo::bench::Answerer box(peer.masterFd(), versionAnswer);
    QuietStdout quiet;
    const auto sdk = openClassLibrary(state, peer);
    if (!sdk) return;
    roundTrip(state, [&] {
        KorvelMivoSDK::fw_ver_t ver;
        return sdk->KV_VC_GetFWVer(ver);
    });
}
BENCHMARK(BM_ClassLibraryVersionRoundTrip)->UseRealTime()->Iterations(200);

void BM_NativeLibraryVersionRoundTrip(benchmark::State& state) {
    mivo::test::PtyPeer peer;
    mivo::bench::Answerer box(peer.masterFd(), versionAnswer);
    QuietStdout quiet;
    MivoSDK_B* h = openNativeLibrary(state, peer);
    if (!h) return;
    roundTrip(state, [&] {
        can_fw_ver_t ver{};
        return KV_VC_GetFWVer(h, &ver);
    });
    DisposeKVSDKClass(h);
}
BENCHMARK(BM_NativeLibraryVersionRoundTrip)->UseRealTime()->Iterations(200);

template <class Counters>
std::string describe(const Counters& d) {
    return "dropped at capacity " + std::to_string(d.rawCan) + ", other " +
           std::to_string(d.other) + ", bytes rejected " + std::to_string(d.rejectedBytes);
}

Bytes rawCanBatch(int frames) {
    Bytes out;
    for (int i = 0; i < frames; ++i) {
        const Bytes f = mivo::test::frame(
            0x81, {0x00, 0x18, 0xFE, 0xF1, 0x00, 1, 0, 8, static_cast<uint8_t>(i), 2, 3, 4});
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Writes a batch of state.range(0) frames from the box's side at once and takes frames with
// `readAll` until every one is in; `drops()` says where the missing ones went when some never
// come. Each round is followed by a round of the plain reader on a pseudo-terminal of its own,
// so that both meet the same machine: figures here swing twofold from minute to minute. A
// batch is over within a few hundred microseconds, so one thread wake more or less shows; so
// is shown how long one thread takes here to wake another that sleeps on a condition variable
// (the library hands frames from its receive thread to the reader's: one wake at least a
// batch that the plain reader does not have).
template <class ReadAll, class Drops>
void receive(benchmark::State& state, mivo::test::PtyPeer& peer, ReadAll&& readAll, Drops&& drops) {
    const int kBatch = static_cast<int>(state.range(0));
    const Bytes batch = rawCanBatch(kBatch);
    mivo::bench::RawPty plain;
    double librarySeconds = 0;
    double plainSeconds = 0;
    for (auto _ : state) {
        const auto start = mivo::bench::Clock::now();
        std::thread writer(
            [&] { mivo::bench::writeAll(peer.masterFd(), batch.data(), batch.size()); });
        int taken = 0;
        const auto deadline = start + std::chrono::seconds(3);
        while (taken < kBatch && mivo::bench::Clock::now() < deadline)
            taken += readAll();
        writer.join();
        librarySeconds += std::chrono::duration<double>(mivo::bench::Clock::now() - start).count();
        if (taken < kBatch) {
            static std::string why;
            why = std::to_string(kBatch - taken) + " of " + std::to_string(kBatch) +
                  " frames were lost (" + drops() + ")";
            state.SkipWithError(why.c_str());
            return;
        }
        const double p = plain.ok() ? mivo::bench::plainReadSeconds(plain, batch) : -1;
        if (p < 0) {
            state.SkipWithError("the plain reader failed");
            return;
        }
        plainSeconds += p;
    }
    const double bytes =
        static_cast<double>(batch.size()) * static_cast<double>(state.iterations());
    mivo::bench::reportBeside(state, bytes / librarySeconds / 1e6, bytes / plainSeconds / 1e6,
                              "MBps");
    state.counters["wake_us"] = mivo::bench::threadWakeMicros(200);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ClassLibraryReceive(benchmark::State& state) {
    mivo::test::PtyPeer peer;
    QuietStdout quiet;
    const auto sdk = openClassLibrary(state, peer);
    if (!sdk) return;
    receive(
        state, peer,
        [&] {
            int n = 0;
            KorvelMivoSDK::can_message_t m;
            int64_t at = 0;
            if (!sdk->KV_VC_CAN_Read_Wait(m, at, 100)) return 0;  // sleeps until frames come
            for (n = 1; sdk->KV_VC_CAN_Read(m, at);)
                ++n;
            return n;
        },
        [&] {
            KorvelMivoSDK::drop_counters_t d;
            sdk->KV_VC_Get_Drop_Counters(d);
            return describe(d);
        });
}
BENCHMARK(BM_ClassLibraryReceive)->Arg(kBatch)->UseRealTime()->Iterations(200);

void BM_NativeLibraryReceive(benchmark::State& state) {
    mivo::test::PtyPeer peer;
    QuietStdout quiet;
    MivoSDK_B* h = openNativeLibrary(state, peer);
    if (!h) return;
    receive(
        state, peer,
        [&] {
            int n = 0;
            can_message_t m{};
            uint32_t dw = 0;
            uint64_t at = 0;
            if (!KV_VC_CAN_Read_Wait(h, &m, &at, 100)) return 0;  // sleeps until frames come
            for (n = 1; KV_VC_CAN_Read_At(h, &m, &dw, &at);)
                ++n;
            return n;
        },
        [&] {
            drop_counters_t d{};
            KV_VC_Get_Drop_Counters(h, &d);
            return describe(d);
        });
    DisposeKVSDKClass(h);
}
BENCHMARK(BM_NativeLibraryReceive)->Arg(kBatch)->UseRealTime()->Iterations(200);

}  // namespace
