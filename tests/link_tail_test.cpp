// An answer whose last one or two bytes come in a piece of their own is decoded without any
// further traffic, and the next request gets its own answer, in both libraries.
#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "native_support.h"
#include "support/PtyPeer.h"

namespace {

using mivo::test::Bytes;
using mivo::test::frame;

// A pseudo-terminal box that answers each version request with `main` = its turn, sending the
// last `tail` bytes only once the library has read all the rest.
class SplitAnswers {
  public:
    SplitAnswers(mivo::test::PtyPeer& peer, std::size_t tail, int answers)
        : thread_([&peer, tail, answers] {
              for (int turn = 1; turn <= answers; ++turn) {
                  const Bytes request = peer.receive(21);
                  if (request.size() != 21 || request[2] != 0x06) return;
                  const Bytes answer = frame(0xA1, {static_cast<uint8_t>(turn), 2, 3, 26, 51});
                  const auto split = answer.begin() + static_cast<std::ptrdiff_t>(21 - tail);
                  if (!peer.send(Bytes(answer.begin(), split)) || !peer.waitUntilTaken()) return;
                  if (!peer.send(Bytes(split, answer.end()))) return;
              }
          }) {}
    ~SplitAnswers() { thread_.join(); }

  private:
    std::thread thread_;
};

constexpr int kTurns = 3;

TEST(LinkTail, ClassLibraryDecodesAnAnswerWhoseTailComesAlone) {
    for (const std::size_t tail : {1u, 2u}) {
        SCOPED_TRACE(tail);
        mivo::test::PtyPeer peer;
        KorvelMivoSDK::MivoSDK sdk;
        ASSERT_TRUE(sdk.KV_VC_Init());
        ASSERT_TRUE(sdk.KV_VC_OpenPort(peer.path(), 921600));
        SplitAnswers box(peer, tail, kTurns);
        for (int turn = 1; turn <= kTurns; ++turn) {
            KorvelMivoSDK::fw_ver_t ver;
            ASSERT_TRUE(sdk.KV_VC_GetFWVer(ver)) << "turn " << turn;
            EXPECT_EQ(ver.main, turn);
            EXPECT_EQ(ver.week, 51);
        }
    }
}

TEST(LinkTail, NativeLibraryDecodesAnAnswerWhoseTailComesAlone) {
    for (const std::size_t tail : {1u, 2u}) {
        SCOPED_TRACE(tail);
        mivo::test::PtyPeer peer;
        MivoSDK_B* h = CreateKVSDKClass();
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(KV_VC_Init(h, peer.path().c_str(), 921600));
        {
            SplitAnswers box(peer, tail, kTurns);
            for (int turn = 1; turn <= kTurns; ++turn) {
                can_fw_ver_t ver{};
                EXPECT_TRUE(KV_VC_GetFWVer(h, &ver)) << "turn " << turn;
                EXPECT_EQ(ver.main, turn);
                EXPECT_EQ(ver.week, 51);
            }
        }
        DisposeKVSDKClass(h);
    }
}

}  // namespace
