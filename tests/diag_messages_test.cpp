// The diagnostic messages decoded from their bytes: DM1/DM2, NAME, requests; OBD-II answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MivoDiag/Bus.h"
#include "MivoDiag/J1939Diag.h"
#include "MivoDiag/Obd2.h"
#include "core/messages/j1939/PgnTable.h"

using namespace mivo::diag;

namespace {

// Hand-built byte sequences go through the decoders of the diagnostics library, and the fields
// that come out are compared with values worked out by hand. Where an encoder exists, the result
// is also turned back into bytes, so both directions must agree on one layout. No bus or box takes
// part: each test stands alone and shares no state. The J1939 tests cover trouble messages, NAMEs,
// identifiers and PGN names; the OBD-II tests feed whole answers, starting at the service byte,
// built by the small byte and text helpers.
TEST(Dm, LampsAndCodesOfASingleFrameAndAMultiPacketMessage) {
    // MIL on, amber warning on and flashing fast; SPN 110 FMI 0 OC 3; SPN 100 FMI 1 OC 127.
    const std::vector<uint8_t> two = {0x44, 0x04, 0x6E, 0x00, 0x00, 0x03, 0x64, 0x00, 0x01, 0x7F};
    // The first two bytes are lamps, two bits each: 0x44 is 01 00 01 00, so MIL 1, red stop 0,
    // amber 1, protect 0. The second byte holds the flash bits in the same order, and 0x04 sets
    // only amber. Four bytes per code follow, so two codes make 10 bytes, more than one frame
    // carries.
    const auto dm = decodeDm(two.data(), two.size());
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->lamps.mil.status, 1);
    EXPECT_EQ(dm->lamps.redStop.status, 0);
    EXPECT_EQ(dm->lamps.amberWarning.status, 1);
    EXPECT_EQ(dm->lamps.amberWarning.flash, 1);
    EXPECT_EQ(dm->lamps.protect.status, 0);
    ASSERT_EQ(dm->dtcs.size(), 2u);
    EXPECT_EQ((std::tuple(dm->dtcs[0].spn, dm->dtcs[0].fmi, dm->dtcs[0].occurrences)),
              std::tuple(110u, 0, 3));
    EXPECT_EQ((std::tuple(dm->dtcs[1].spn, dm->dtcs[1].fmi, dm->dtcs[1].occurrences)),
              std::tuple(100u, 1, 127));
    // Encoding gives the same bytes back.
    EXPECT_EQ(encodeDm(*dm), two);

    // One code in a single frame with 0xFF padding; the "no code" frame.
    const uint8_t one[] = {0x00, 0xFF, 0xD3, 0x0C, 0xE4, 0x05, 0xFF, 0xFF};  // SPN 0x70CD3
    // The SPN has 19 bits: 0xD3 is the low byte, 0x0C the middle one, and the top three bits of
    // 0xE4 give 7, hence 0x70CD3. The low five bits of 0xE4 are FMI 4. The two 0xFF bytes left
    // over are too few for another code.
    const auto single = decodeDm(one, 8);
    ASSERT_EQ(single->dtcs.size(), 1u);
    EXPECT_EQ(single->dtcs[0].spn, 0x70CD3u);
    EXPECT_EQ(single->dtcs[0].fmi, 4);
    const uint8_t none[] = {0x00, 0x00, 0, 0, 0, 0, 0xFF, 0xFF};
    EXPECT_TRUE(decodeDm(none, 8)->dtcs.empty());
    // One byte cannot hold both lamp bytes, so there is no message at all, unlike a message
    // without codes.
    EXPECT_FALSE(decodeDm(none, 1));
    EXPECT_TRUE(decodeDm(none, 5)->dtcs.empty()) << "a short tail is no code";
}

TEST(Dm, SpnConversionMethods) {
    // SPN 0x4D2B5 = 0b100 1101 0010 1011 0101, FMI 3, OC 9, in each layout.
    struct Case {
        const char* name;
        uint8_t bytes[4];
        SpnMethod older;
    } cases[] = {
        {"version 4 (bit 0)", {0xB5, 0xD2, 0x83, 0x09}, SpnMethod::Version1},
        {"version 1", {0x9A, 0x56, 0xA3, 0x89}, SpnMethod::Version1},
        {"version 2", {0x56, 0x9A, 0xA3, 0x89}, SpnMethod::Version2},
        {"version 3", {0xB5, 0xD2, 0x83, 0x89}, SpnMethod::Version3},
    };
    for (const Case& c : cases) {
        // The top bit of the fourth byte decides whether the older method counts. In the first
        // case it is clear (0x09), so the version 4 layout applies although Version1 is passed; in
        // the others 0x89 sets it, leaving 9 in the low seven bits. Version 1 runs from the most
        // significant bit: 0x9A56 << 3 | 0xA3 >> 5 = 0x4D2B5. Version 2 swaps the first two bytes,
        // and version 3 is laid out like version 4.
        const Dtc d = decodeDtc(c.bytes, c.older);
        EXPECT_EQ(d.spn, 0x4D2B5u) << c.name;
        EXPECT_EQ(d.fmi, 3) << c.name;
        EXPECT_EQ(d.occurrences, 9) << c.name;
    }
}

TEST(J1939Names, FieldsBothWays) {
    J1939Name n;
    // The values differ from field to field, so a swapped or shifted field shows up. The
    // manufacturer fills all its 11 bits, which would expose a spill into its neighbours.
    n.identity = 0x1ABCDE;
    n.manufacturer = 0x7FF;
    n.ecuInstance = 5;
    n.functionInstance = 0x11;
    n.function = 3;
    n.vehicleSystem = 0x55;
    n.vehicleSystemInstance = 0xA;
    n.industryGroup = 1;
    n.arbitraryAddress = true;
    const uint64_t v = encodeName(n);
    const J1939Packet claim = addressClaimPacket(0x03, v);
    EXPECT_EQ(claim.pgn, kPgnAddressClaim);
    EXPECT_EQ(claim.da, kGlobal);
    // The NAME is read back from the claim's data bytes, not from v, so the byte order of the
    // packet is tested along with the bit fields.
    const J1939Name back = decodeName(nameOfBytes(claim.data.data()));
    EXPECT_EQ(back.identity, n.identity);
    EXPECT_EQ(back.manufacturer, n.manufacturer);
    EXPECT_EQ(back.ecuInstance, n.ecuInstance);
    EXPECT_EQ(back.functionInstance, n.functionInstance);
    EXPECT_EQ(back.function, n.function);
    EXPECT_EQ(back.vehicleSystem, n.vehicleSystem);
    EXPECT_EQ(back.vehicleSystemInstance, n.vehicleSystemInstance);
    EXPECT_EQ(back.industryGroup, n.industryGroup);
    EXPECT_TRUE(back.arbitraryAddress);
    // Byte order on the wire: identity first, least significant byte first; the
    // arbitrary-address bit is the top bit of the last byte.
    EXPECT_EQ(claim.data[0], 0xDE);
    EXPECT_EQ(claim.data[7] & 0x80, 0x80);
}

TEST(J1939Packets, IdentifiersAndRequests) {
    // PDU1: the destination travels in PS; PDU2: PS is part of the PGN.
    const J1939Packet req = requestPacket(kPgnDm2, 0xF9, 0x00);
    // 0x18 is priority 6 shifted left by two, 0xEA00 the request PGN, 0x00 the destination and
    // 0xF9 the source. The wanted PGN travels in the three data bytes.
    EXPECT_EQ(idOfPacket(req), 0x18EA00F9u);
    EXPECT_EQ(requestedPgn(req), kPgnDm2);
    const J1939Packet back = packetOfId(0x18EA17F9, req.data.data(), 3);
    EXPECT_EQ(back.pgn, kPgnRequest);
    EXPECT_EQ(back.da, 0x17);
    EXPECT_EQ(back.sa, 0xF9);
    // 0xFE is 0xF0 or above, so 0xCA belongs to the PGN and the packet has no destination of its
    // own: it reads as global.
    const J1939Packet dm1 = packetOfId(0x18FECA00, nullptr, 8);
    EXPECT_EQ(dm1.pgn, kPgnDm1);
    EXPECT_EQ(dm1.da, kGlobal);
    EXPECT_EQ(dm1.priority, 6);
    // 0xEC is below 0xF0, so 0xFF is the destination and must not stay in the PGN.
    EXPECT_EQ(packetOfId(0x1CECFF00, nullptr, 8).pgn, 0xEC00u);
    EXPECT_FALSE(requestedPgn(dm1));
}

// Takes ints so that the lists in the tests need no casts; each value is cut to its low eight
// bits.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Appends the characters without a terminating zero. The head is taken by value, so the caller's
// vector stays as it was.
std::vector<uint8_t> text(std::vector<uint8_t> head, const std::string& t) {
    head.insert(head.end(), t.begin(), t.end());
    return head;
}

TEST(Obd2Answers, VinIsCheckedForLengthCharactersAndCheckDigit) {
    struct Case {
        std::vector<uint8_t> answer;
        std::string text;
        bool valid, check;
    } cases[] = {
        {text(bytes({0x49, 0x02, 0x01}), "1HGCM82633A004352"), "1HGCM82633A004352", true, true},
        {text(bytes({0x49, 0x02, 0x01}), "1HGCM82643A004352"), "1HGCM82643A004352", true, false},
        {text(bytes({0x49, 0x02}), "WVWZZZ1JZXW000001"), "WVWZZZ1JZXW000001", true, false},
        {text(bytes({0x49, 0x02, 0x01, 0, 0}), "1HGCM82633A00435"), "1HGCM82633A00435", false,
         false},
        {text(bytes({0x49, 0x02, 0x01}), "1HGCM8263IA004352"), "1HGCM8263IA004352", false, false},
    };
    // Validity and check digit are judged apart. The second VIN differs from the first only in its
    // ninth character, 4 for 3, so it stays valid but fails the check. The third answer lacks the
    // count byte after 0x02 and must still decode. The fourth has only 16 characters after its
    // zero padding, and the fifth contains an I, which a VIN may not; both still return their
    // text.
    for (const Case& c : cases) {
        const auto vin = decodeVin(c.answer);
        ASSERT_TRUE(vin) << c.text;
        EXPECT_EQ(vin->text, c.text);
        EXPECT_EQ(vin->valid, c.valid) << c.text;
        EXPECT_EQ(vin->checkDigit, c.check) << c.text;
    }
    EXPECT_FALSE(decodeVin(bytes({0x49, 0x04, 0x01, 0x41})));
}

TEST(Obd2Answers, EcuNameSupportedPidsAndCodes) {
    std::vector<uint8_t> name = text(bytes({0x49, 0x0A, 0x01}), "ECM");
    name.push_back(0);
    name = text(name, "-EngineControl");
    // Pads the name field to 20 bytes after the three header bytes. The zero inside the name and
    // those at its end must both vanish from the decoded text.
    name.resize(23, 0);
    EXPECT_EQ(decodeEcuName(name), "ECM-EngineControl");

    uint8_t next = 0;
    // The bits count from the most significant one of the first byte, starting at PID 0x01: 0x98
    // gives 0x01, 0x04 and 0x05. The last bit stands for PID 0x20, which is also the next range to
    // ask for.
    const auto pids = decodeSupportedPids(bytes({0x41, 0x00, 0x98, 0x3B, 0x00, 0x11}), next);
    ASSERT_TRUE(pids);
    EXPECT_EQ(*pids, bytes({0x01, 0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x0F, 0x10, 0x1C, 0x20}));
    EXPECT_EQ(next, 0x20);
    decodeSupportedPids(bytes({0x41, 0x40, 0x40, 0x00, 0x00, 0x00}), next);
    EXPECT_EQ(next, 0) << "bit 0x60 not set";
    // PID 0x0C is no range of supported PIDs, so the answer is refused despite its fitting length.
    EXPECT_FALSE(decodeSupportedPids(bytes({0x41, 0x0C, 0, 0, 0, 0}), next));

    // The second byte counts the codes. The top two bits of a code choose the letter P, C, B or U:
    // 0x4420 starts with 01, so it is C0420.
    const auto codes = decodeDtcs(bytes({0x43, 0x03, 0x03, 0x01, 0x44, 0x20, 0xC1, 0x00}));
    ASSERT_TRUE(codes);
    std::vector<std::string> shown;
    for (uint16_t c : *codes)
        shown.push_back(dtcText(c));
    EXPECT_EQ(shown, (std::vector<std::string>{"P0301", "C0420", "U0100"}));
    EXPECT_TRUE(decodeDtcs(bytes({0x47, 0x00}))->empty());
    // Two codes are announced but only one follows, so nothing is returned rather than a partial
    // list.
    EXPECT_FALSE(decodeDtcs(bytes({0x4A, 0x02, 0x01, 0x02})));
    EXPECT_EQ(dtcText(0x8123), "B0123");
}

TEST(Obd2Answers, TroubleCodeText) {
    const std::pair<const char*, int> table[] = {
        {"P0301", 0x0301}, {"p0420", 0x0420}, {"U0100", 0xC100}, {"B1A2F", 0x9A2F},
        {"P4301", -1},     {"X0301", -1},     {"P030", -1},      {"P03G1", -1}};
    for (const auto& [t, code] : table) {
        // A negative table value means the text must be refused. P4301 fails because the first
        // digit has only two bits, 0 to 3; lower case is accepted.
        const auto parsed = parseDtc(t);
        if (code < 0) {
            EXPECT_FALSE(parsed) << t;
        } else {
            EXPECT_EQ(parsed, code) << t;
        }
    }
}

// Names by halving: the table must be ascending, and each name a PGN the box's table knows.
TEST(PgnNames, AscendingAndEachAPgnOfTheBoxsTable) {
    std::size_t count = 0;
    const PgnName* names = pgnNames(count);
    // Keeps the loop from passing on an empty or nearly empty table.
    ASSERT_GT(count, 50u);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            EXPECT_LT(names[i - 1].pgn, names[i].pgn) << names[i].acronym;
        }
        EXPECT_EQ(mivo::j1939::pgnOfRow(mivo::j1939::rowOfPgn(names[i].pgn)), names[i].pgn)
            << names[i].acronym;
        // Compares addresses, so the search must land on this very row.
        ASSERT_EQ(pgnName(names[i].pgn), &names[i]) << names[i].acronym;
    }
}

TEST(PgnNames, PduOneWithAnyDestinationAndTheProprietaryRange) {
    struct Case {
        uint32_t pgn;
        const char* acronym;  // null: no name
    };
    // Below 0xF000 the low byte is a destination, so 0xEA17 finds the name of 0xEA00. From 0xFF00
    // to 0xFFFF one name serves the range. The page bits count too: 0x1F004 is not 0xF004.
    const Case cases[] = {
        {0xF004, "EEC1"},   {0xFECA, "DM1"},     {0xEA00, "RQST"},  {0xEAFF, "RQST"},
        {0xEA17, "RQST"},   {0xECFF, "TP.CM"},   {0xEB00, "TP.DT"}, {0xEEFF, "AC"},
        {0xFF00, "PropB"},  {0xFF7A, "PropB"},   {0xFFFF, "PropB"}, {0x00000, "TSC1"},
        {0x0001, "TSC1"},   {0xF007, nullptr},   {0xFEFE, "AWPP"},  {0x2F004, nullptr},
        {0x1F004, nullptr}, {0x1EF42, "PropA2"},
    };
    for (const Case& c : cases) {
        const PgnName* n = pgnName(c.pgn);
        if (!c.acronym) {
            EXPECT_EQ(n, nullptr) << std::hex << c.pgn;
        } else {
            ASSERT_NE(n, nullptr) << std::hex << c.pgn;
            EXPECT_STREQ(n->acronym, c.acronym) << std::hex << c.pgn;
        }
    }
}

}  // namespace
