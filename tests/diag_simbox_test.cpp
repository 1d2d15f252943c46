// The diagnostics library through the class library against the simulated box's controllers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "MivoDiag/J1939Diag.h"
#include "MivoDiag/SdkBus.h"
#include "support/SimBoxFixture.h"

using namespace KorvelMivoSDK;
using namespace mivo::diag;

namespace {

// Requests go through the real class library to the simulated box, and the answers of its
// controllers are decoded and compared with the data those controllers are expected to hold. The
// fixture first puts a port into raw CAN or J1939 mode, which a test must do before it talks.
// OBD-II tests then send a request and collect the answers per controller; the J1939 test sends
// its requests, runs the transport for a fixed time and looks through everything collected.
// Controller state, such as cleared codes, carries over between the requests of one test.
class DiagSim : public mivo::test::WithSimBox {
  protected:
    void raw(uint8_t port = 0) { ASSERT_TRUE(sdk.KV_VC_ModeActive(port, ACT_MOD_RAW_CAN)); }
    // The port is configured only after its mode has been switched to J1939.
    void j1939(uint8_t port = 0) {
        ASSERT_TRUE(sdk.KV_VC_ModeActive(port, ACT_MOD_J1939));
        ASSERT_TRUE(sdk.KV_VC_J1939Port_Config(port));
    }
    // An ecu of -1 asks every controller with a functional request; 0 or more addresses a single
    // one. The flag starts as true, so a run that never reports success also fails the check.
    std::vector<Obd2Answer> ask(std::vector<uint8_t> req, bool extended = false, int ecu = -1) {
        Obd2Target t;
        t.extended = extended;
        t.ecu = ecu;
        bool failed = true;
        auto answers = runObd2(sdk, 0, t, req, &failed);
        EXPECT_FALSE(failed);
        return answers;
    }
    // value() throws when the answer is no code list, so a malformed answer fails the test instead
    // of passing as "no codes".
    static std::vector<std::string> codes(const Obd2Answer& a) {
        std::vector<std::string> out;
        const auto decoded = decodeDtcs(a.data);
        for (uint16_t c : decoded.value())
            out.push_back(dtcText(c));
        return out;
    }
};

TEST_F(DiagSim, VinAndNamesFromEveryControllerIn11And29BitAddressing) {
    raw();
    for (const bool extended : {false, true}) {
        const auto vin = ask({0x09, 0x02}, extended);
        ASSERT_EQ(vin.size(), 1u) << "only the engine controller has a VIN";
        // In the 29-bit form the last byte is the controller's own address, 0x10, and 0xF1 before
        // it is the tester.
        EXPECT_EQ(vin[0].id, extended ? 0x18DAF110u : 0x7E8u);
        const auto decoded = decodeVin(vin[0].data);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->text, "1M8GDM9AXKP042788");
        EXPECT_TRUE(decoded->valid);
        EXPECT_TRUE(decoded->checkDigit);

        std::map<uint32_t, std::string> names;
        for (const auto& a : ask({0x09, 0x0A}, extended))
            names[a.id] = *decodeEcuName(a.data);
        EXPECT_EQ(names.size(), 2u);
        EXPECT_EQ(names[extended ? 0x18DAF110u : 0x7E8u], "ECM-EngineControl");
        EXPECT_EQ(names[extended ? 0x18DAF118u : 0x7E9u], "TCM-Transmission");
    }
}

TEST_F(DiagSim, TroubleCodesPendingAnswersAndClear) {
    raw();
    const auto stored = ask({0x03});
    ASSERT_EQ(stored.size(), 2u);
    std::map<uint32_t, std::vector<std::string>> byId;
    // Answers may come in either order, so they are sorted by identifier before being compared.
    for (const auto& a : stored)
        byId[a.id] = codes(a);
    EXPECT_EQ(byId[0x7E8], (std::vector<std::string>{"P0301", "P0420"}));
    EXPECT_TRUE(byId[0x7E9].empty());
    for (const auto& a : stored)
        EXPECT_FALSE(a.pendingSeen);

    // The third answer of each controller comes after a "response pending".
    ask({0x07});
    // The requests 0x03 and 0x07 above were the first two answers of each controller. Adding or
    // removing a request before this one shifts which answer is the delayed one.
    const auto third = ask({0x0A});
    ASSERT_EQ(third.size(), 2u);
    for (const auto& a : third)
        EXPECT_TRUE(a.pendingSeen) << std::hex << a.id;

    // Only controller 0 is cleared. A positive answer is the service plus 0x40, here 0x44 with no
    // data.
    const auto cleared = ask({0x04}, false, 0);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].data, std::vector<uint8_t>{0x44});
    EXPECT_TRUE(codes(ask({0x03}, false, 0)[0]).empty());
    EXPECT_EQ(codes(ask({0x0A}, false, 0)[0]), (std::vector<std::string>{"P0301", "P0420"}))
        << "permanent codes survive a clear";

    // Service 0x22 is unknown to the controller, which says so with code 0x11 when addressed
    // directly.
    const auto refused = ask({0x22, 0xF1, 0x90}, false, 0);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].nrc, 0x11);
    EXPECT_TRUE(ask({0x22, 0xF1, 0x90}).empty()) << "functional requests get no refusal";
}

// Collects what arrives on a J1939 port for a while: whole messages from the transport and
// single packets.
struct J1939Collector : J1939TpListener {
    std::vector<J1939Message> messages;
    std::vector<std::string> failures;
    // The transport callback carries no priority, so 6 is filled in. The bytes are copied, as the
    // messages are examined after the run.
    void received(uint32_t pgn, uint8_t sa, uint8_t da, const uint8_t* d, std::size_t n) override {
        messages.push_back({6, pgn, sa, da, std::vector<uint8_t>(d, d + n)});
    }
    void failed(bool, uint32_t, uint8_t, uint8_t, TpFailure f, uint8_t) override {
        failures.push_back(describe(f));
    }
    // Keeps only the first dlc bytes, so a short packet brings no stale padding into the decoders.
    void add(const J1939Packet& p) {
        messages.push_back({p.priority, p.pgn, p.sa, p.da,
                            std::vector<uint8_t>(p.data.begin(), p.data.begin() + p.dlc)});
    }
};

TEST_F(DiagSim, J1939ClaimsDm1ByBamAndDm2ByRtsCts) {
    j1939();
    // The transport sends its flow control through the sink and hands whole messages to the
    // collector, so both are declared before it.
    SdkJ1939Sink sink(sdk, 0);
    J1939Collector got;
    J1939Transport tp({}, sink, got);  // we are 0xF9
    ASSERT_TRUE(sink.send(requestPacket(kPgnAddressClaim, 0xF9, kGlobal)));
    ASSERT_TRUE(sink.send(requestPacket(kPgnDm2, 0xF9, 0x00)));
    // Runs for the full 1.5 s. Single packets come through the lambda and reassembled messages
    // through the collector's received(), so both end up in one list.
    runJ1939(sdk, 0, tp, steadyMicros() + 1500 * kMs,
             [&](const J1939Packet& p, Micros) { got.add(p); });
    EXPECT_TRUE(got.failures.empty());

    std::set<uint8_t> claimed;
    std::map<uint8_t, DmMessage> dm1;
    // Points into got.messages, which no longer grows once the run is over.
    const J1939Message* dm2 = nullptr;
    for (const auto& m : got.messages) {
        if (m.pgn == kPgnAddressClaim) {
            claimed.insert(m.sa);
            if (m.sa == 0x03) {
                EXPECT_EQ(decodeName(nameOfBytes(m.data.data())).function, 3);
            }
        }
        // DM1 is repeated, so a later message from the same source replaces the earlier one.
        if (m.pgn == kPgnDm1) dm1[m.sa] = *decodeDm(m.data.data(), m.data.size());
        if (m.pgn == kPgnDm2 && m.sa == 0x00) dm2 = &m;
    }
    EXPECT_EQ(claimed, (std::set<uint8_t>{0x00, 0x03, 0x0B}));
    // Checked with count() first, since dm1[0x00] would itself insert an empty entry.
    ASSERT_EQ(dm1.count(0x00), 1u) << "the engine's DM1 came by BAM";
    ASSERT_EQ(dm1[0x00].dtcs.size(), 2u);
    EXPECT_EQ(dm1[0x00].dtcs[0].spn, 110u);
    EXPECT_EQ(dm1[0x00].lamps.mil.status, 1);
    EXPECT_EQ(dm1[0x0B].dtcs.size(), 1u);
    EXPECT_TRUE(dm1[0x03].dtcs.empty());
    ASSERT_TRUE(dm2) << "DM2 came to us by RTS/CTS";
    EXPECT_EQ(dm2->da, 0xF9);
    // Three codes make 2 + 3 * 4 = 14 bytes, too many for one frame; as the request named a single
    // destination, the reply uses a connection instead of a broadcast.
    EXPECT_EQ(decodeDm(dm2->data.data(), dm2->data.size())->dtcs.size(), 3u);
}

}  // namespace
