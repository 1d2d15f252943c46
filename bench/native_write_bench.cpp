// Cost of one raw CAN frame from KV_VC_CAN_Write to the wire: queueing, the transmit thread's
// wake-up and the serial write, until the far end of a pseudo-terminal has read all 21 bytes.
#include <benchmark/benchmark.h>

#include <MivoSDK_New/MivoSDK_New.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "support/PtyPeer.h"

namespace {

// Keeps the library's trace lines out of the report while it lives.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 1);
            ::close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, 1);
            ::close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_ = -1;
};

void BM_NativeCanWriteToWire(benchmark::State& state) {
    mivo::test::PtyPeer peer;
    MivoSDK_B* h = nullptr;
    bool open = false;
    {
        QuietStdout quiet;
        h = CreateKVSDKClass();
        open = h && KV_VC_Init(h, peer.path().c_str(), 921600);
    }
    if (!open) {
        QuietStdout quiet;
        DisposeKVSDKClass(h);
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    can_message_t m{};
    m.port = 0;
    m.id = 0x18FEF100;
    m.mode = 1;
    m.dlc = 8;
    for (auto _ : state) {
        m.data[0] = static_cast<uint8_t>(m.data[0] + 1);
        if (!KV_VC_CAN_Write(h, m) || peer.receive(21).size() != 21) {
            state.SkipWithError("frame did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 21);
    QuietStdout quiet;
    DisposeKVSDKClass(h);
}
BENCHMARK(BM_NativeCanWriteToWire)->UseRealTime();

}  // namespace
