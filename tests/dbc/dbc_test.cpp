// The DBC library on small files of its own, one per rule: bit orders, signs and IEEE values,
// multiplexing, J1939 matching, value tables in cp1252 with CRLF line ends, attributes, and the
// errors of malformed files.
#include <MivoDbc/Dbc.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace mivo::dbc;

// The name is appended to the MIVO_DBC_FIXTURES directory. A file that cannot be opened makes load
// throw, so the test ends there instead of running on an empty database.
Database fixture(const std::string& name) {
    return Database::load(std::string(MIVO_DBC_FIXTURES) + "/" + name);
}

// Takes two digits at a time and lets spaces stand between pairs: in "11 A0" the digits at 0 give
// 0x11, the space at 2 is stepped over, and the digits at 3 give 0xA0. A single digit left at the
// end is dropped, and an empty text gives an empty vector.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text[i] == ' ') {
            // With the loop's i += 2 this moves on by one character, not two. For a space at index
            // 0 the unsigned index wraps round and the addition brings it to 1.
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// name -> physical value of what `db` decodes from `bytes` as `message`.
std::map<std::string, double> values(const Database& db, const char* message,
                                     const std::vector<uint8_t>& bytes) {
    const Message* m = db.find(message);
    EXPECT_NE(m, nullptr) << message;
    std::vector<SignalValue> out;
    db.decode(*m, bytes.data(), bytes.size(), out);
    // A signal the library did not decode has no entry here, so comparing this map with an
    // expected one checks which signals were decoded as well as their values. The order of
    // decoding is lost.
    std::map<std::string, double> named;
    for (const SignalValue& v : out)
        named[v.signal->name] = v.value;
    return named;
}

// The inverse of values(), for encoding. The map hands the signals over sorted by name, so a
// multiplexed signal can come before its multiplexor ("A" before "Mux"), and encode must not
// depend on the order of the settings.
std::vector<Setting> settings(const std::map<std::string, double>& named) {
    std::vector<Setting> out;
    for (const auto& [name, value] : named)
        out.push_back({name, value, ""});
    return out;
}

TEST(DbcLayout, IntelAndMotorolaSignalsBothWays) {
    const Database db = fixture("bit_orders.dbc");
    struct Case {
        const char* message;
        std::string bytes;
        std::map<std::string, double> expected;
    };
    // In Orders, the bytes A0 05 read little-endian are 0x05A0, and dropping the low four bits
    // leaves IntelCross, 0x5A; 0A BC read big-endian holds MotoCross in its low twelve bits,
    // 0xABC. In Wide, both signals start four bits into a byte, which is why 64 bits touch nine
    // bytes.
    const Case cases[] = {
        {"Orders",
         "11A005000ABC007F",
         {{"IntelByte", 0x11}, {"IntelCross", 0x5A}, {"MotoCross", 0xABC}, {"MotoByte", 0x7F}}},
        // 64-bit signals spread over nine bytes, in a CAN FD frame of 24.
        {"Wide",
         "10DEBC9A785634120F"
         "0812345678"
         "9ABCDEF0"
         "000000000000",
         {{"IntelWide", static_cast<double>(0xF123456789ABCDE1ull)},
          {"MotoWide", static_cast<double>(0x8123456789ABCDEFull)}}},
    };
    for (const Case& c : cases) {
        // The wide values are compared as doubles here, with the expected integers rounded by the
        // same conversion, so an error in their lowest bits could go unseen. The raw comparison
        // further down covers those bits.
        EXPECT_EQ(values(db, c.message, hex(c.bytes)), c.expected) << c.message;
    }
    // Equality with the whole frame also requires the bytes between the signals, such as byte 3,
    // to come out as 0.
    EXPECT_EQ(db.encode(*db.find("Orders"), settings(cases[0].expected)), hex(cases[0].bytes));
    // The 64-bit signals' exact bits, which a double cannot carry, both ways.
    const Message& wide = *db.find("Wide");
    std::vector<SignalValue> out;
    const auto bytes = hex(cases[1].bytes);
    db.decode(wide, bytes.data(), bytes.size(), out);
    ASSERT_EQ(out.size(), 2u);
    // Doubles of this size are 2048 apart: 0xF123456789ABCDE1 would become 0xF123456789ABD000. The
    // raw member is an integer and keeps all 64 bits.
    EXPECT_EQ(out[0].raw, 0xF123456789ABCDE1ull);
    EXPECT_EQ(out[1].raw, 0x8123456789ABCDEFull);
    // encodeRaw takes the raw integers without going through factor and offset, so no rounding
    // comes in between.
    EXPECT_EQ(db.encodeRaw(wide, {{"IntelWide", out[0].raw}, {"MotoWide", out[1].raw}}), bytes);
}

TEST(DbcLayout, ShortFrameDecodesOnlyTheSignalsItHolds) {
    const Database db = fixture("bit_orders.dbc");
    // Three bytes reach to the end of IntelCross. The Motorola signals lie further on and must be
    // missing from the result, not decoded as 0.
    EXPECT_EQ(values(db, "Orders", hex("11A005")),
              (std::map<std::string, double>{{"IntelByte", 0x11}, {"IntelCross", 0x5A}}));
    // The data pointer of an empty vector may be null, so decode has to go by the size before it
    // reads.
    EXPECT_TRUE(values(db, "Orders", {}).empty());
}

TEST(DbcNumbers, SignedScaledAndIeeeValues) {
    const Database db = fixture("numbers.dbc");
    // Temp: raw -10 * 0.5 - 10; MotoSigned: 0x801 as 12 bits signed; Ratio: 1.5f; Value: -2.25
    // as a double, times 2 plus 1.
    EXPECT_EQ(values(db, "Numbers", hex("F680100F0000C03F")),
              (std::map<std::string, double>{
                  {"Temp", -15}, {"MotoSigned", -2047}, {"Counter", 15}, {"Ratio", 1.5}}));
    EXPECT_EQ(values(db, "Precise", hex("00000000000002C0")),
              (std::map<std::string, double>{{"Value", -3.5}}));
    // Encoding undoes the scaling before it stores the double: (-3.5 - 1) / 2 is -2.25.
    EXPECT_EQ(db.encode(*db.find("Precise"), {{"Value", -3.5, ""}}), hex("00000000000002C0"));
    // Counter is not given, so its byte is 00 here where the frame decoded above had 0F.
    EXPECT_EQ(db.encode(*db.find("Numbers"),
                        {{"Temp", -15, ""}, {"MotoSigned", -2047, ""}, {"Ratio", 1.5, ""}}),
              hex("F68010000000C03F"));
}

// Each case breaks one limit, and the message must name that limit. Temp's range is what raw -128
// to 127 gives with its factor 0.5 and offset -10: -74 to 53.5. Four unsigned bits end at 15,
// twelve signed ones at 2047, and 1e39 is above the largest float, about 3.4e38.
TEST(DbcNumbers, EncodeRefusesWhatTheSignalCannotHold) {
    const Database db = fixture("numbers.dbc");
    const Message& m = *db.find("Numbers");
    struct Case {
        Setting setting;
        const char* reason;
    };
    // NaN needs a check of its own, as ordered comparisons with it are false and a plain range
    // test may let it through. A setting with nullopt for its value is resolved by its label,
    // which Counter cannot do without a value table.
    const Case cases[] = {
        {{"Temp", 60, ""}, "outside its range [-74, 53.5]"},
        {{"Temp", -74.5, ""}, "outside its range"},
        {{"Counter", 16, ""}, "does not fit in 4 bits (unsigned)"},
        {{"Counter", -1, ""}, "does not fit in 4 bits"},
        {{"MotoSigned", 2048, ""}, "does not fit in 12 bits (signed)"},
        {{"Ratio", 1e39, ""}, "does not fit a float"},
        {{"Counter", NAN, ""}, "is not a number"},
        {{"Nothing", 1, ""}, "has no signal Nothing"},
        {{"Counter", std::nullopt, "High"}, "no value 'High' (it has no value table)"},
    };
    for (const Case& c : cases) {
        try {
            db.encode(m, {c.setting});
            // Reached only when encode returned, so a value that is wrongly accepted fails the
            // test too. An exception of another type is not caught below and also fails it.
            ADD_FAILURE() << c.setting.signal << " was encoded";
        } catch (const EncodeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // Both values would fit; it is the signal given twice that is refused, instead of one setting
    // silently winning.
    EXPECT_THROW(db.encode(m, {{"Counter", 1, ""}, {"Counter", 2, ""}}), EncodeError);
    // The ends of each range are accepted.
    EXPECT_NO_THROW(
        db.encode(m, {{"Temp", -74, ""}, {"Counter", 15, ""}, {"MotoSigned", -2048, ""}}));
}

TEST(DbcMultiplexing, OnlyTheSelectedSignalsAreDecoded) {
    // In Simple, byte 0 is the multiplexor, A is byte 1 and B is bytes 1 and 2 little-endian, so
    // the same bytes read as 0x11 or 0x2211. In Nested, byte 0 holds Top in its low half and Inner
    // in its high half: 21 is Top 1, Inner 2. X and Y share byte 1.
    const Database db = fixture("multiplex.dbc");
    using Values = std::map<std::string, double>;
    struct Case {
        const char* message;
        std::string bytes;
        Values expected;
    };
    // A multiplexor value that selects nothing is no error: Mux 2 leaves Mux and Always. Top 8
    // falls in the gap between 5-7 and 9, so Y is left out, and with Top 2 Inner is not decoded
    // although its bits are there.
    const Case cases[] = {
        {"Simple", "0011223344556677", {{"Mux", 0}, {"A", 0x11}, {"Always", 0x77}}},
        {"Simple", "0111223344556677", {{"Mux", 1}, {"B", 0x2211}, {"Always", 0x77}}},
        {"Simple", "0211223344556677", {{"Mux", 2}, {"Always", 0x77}}},
        // Nested: Top selects Inner (1), Inner selects X (2-3); Top selects Y (5-7, 9).
        {"Nested", "21AA", {{"Top", 1}, {"Inner", 2}, {"X", 0xAA}}},
        {"Nested", "31AA", {{"Top", 1}, {"Inner", 3}, {"X", 0xAA}}},
        {"Nested", "41AA", {{"Top", 1}, {"Inner", 4}}},
        {"Nested", "22AA", {{"Top", 2}}},
        {"Nested", "26AA", {{"Top", 6}, {"Y", 0xAA}}},
        {"Nested", "29AA", {{"Top", 9}, {"Y", 0xAA}}},
        {"Nested", "28AA", {{"Top", 8}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(values(db, c.message, hex(c.bytes)), c.expected) << c.message << " " << c.bytes;
        // The multiplexor values given select the same signals when encoding.
        EXPECT_EQ(values(db, c.message, db.encode(*db.find(c.message), settings(c.expected))),
                  c.expected)
            << c.message << " " << c.bytes;
    }
}

TEST(DbcMultiplexing, EncodeRefusesASignalTheMultiplexorLeavesOut) {
    const Database db = fixture("multiplex.dbc");
    // B belongs to Mux 1, not 0. In the nested case X fails one level up: Top 2 does not select
    // Inner, so Inner cannot select X.
    EXPECT_THROW(db.encode(*db.find("Simple"), {{"Mux", 0, ""}, {"B", 1, ""}}), EncodeError);
    EXPECT_THROW(db.encode(*db.find("Nested"), {{"Top", 2, ""}, {"X", 1, ""}}), EncodeError);
    // Top 1 and Inner 3 share the first byte as 0x31, and X fills the second.
    EXPECT_EQ(db.encode(*db.find("Nested"), {{"Top", 1, ""}, {"Inner", 3, ""}, {"X", 7, ""}}),
              hex("3107"));
}

TEST(DbcJ1939, MatchesByPgnWhateverTheAddressesAndPriority) {
    const Database db = fixture("j1939.dbc");
    struct Case {
        uint32_t id;
        bool extended;
        const char* message;  // null: none
    };
    // The top three of the 29 bits are the priority and the last byte is the source address. When
    // the third byte from the end is F0 or more, the byte after it belongs to the PGN: 0x0CF00400
    // and 0x18F00417 both carry F004. Below F0 that byte is the destination, so 0x18EF2100 and
    // 0x1CEF3342 both carry EF00. The 11-bit 0x400 has no PGN at all.
    const Case cases[] = {
        {0x0CF00400, true, "EEC1"},   // as written
        {0x18F00417, true, "EEC1"},   // other priority and source
        {0x18F00517, true, nullptr},  // another PGN
        {0x18EF2100, true, "PropA"},  // PDU1, as written
        {0x1CEF3342, true, "PropA"},  // PDU1 to another destination from another source
        {0x18EE2100, true, nullptr}, {0x400, false, nullptr},
    };
    for (const Case& c : cases) {
        const Message* m = db.find(c.id, c.extended);
        // A missing message becomes "none" on both sides, so no null is dereferenced and a failure
        // prints names.
        EXPECT_EQ(m ? m->name : "none", c.message ? c.message : "none") << std::hex << c.id;
    }
    // Bytes 3 and 4, little-endian, are 0x0960 or 2400, and 300 rpm is that times 0.125.
    const auto eec1 = hex("0000006009000000");
    Decoded d;
    // This identifier has another priority and source address than the one in the file, so
    // decoding by identifier goes through the same PGN match as find.
    ASSERT_TRUE(db.decode(0x18F00403, true, eec1.data(), eec1.size(), d));
    ASSERT_EQ(d.values.size(), 1u);
    EXPECT_EQ(d.values[0].value, 300.0);
    EXPECT_EQ(d.values[0].signal->unit, "rpm");
}

TEST(DbcJ1939, OnlyWhenTheFileSaysSo) {
    // 2364539904 is 0x8CF00400: bit 31 marks a 29-bit identifier, and the rest is 0x0CF00400, the
    // form find takes.
    const std::string message =
        "BO_ 2364539904 EEC1: 8 ECU\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" ECU\n";
    const std::string enumDef =
        "BA_DEF_ BO_ \"VFrameFormat\" ENUM \"StandardCAN\",\"ExtendedCAN\",\"J1939PG\";\n";
    struct Case {
        std::string text;
        bool byPgn;
    };
    // An ENUM value is given by its index from 0, so 2 is J1939PG and 1 is ExtendedCAN. The
    // default applies where the message has no value of its own. ProtocolType is set on the whole
    // database and needs no line for the message.
    const Case cases[] = {
        {message, false},
        {message + enumDef + "BA_ \"VFrameFormat\" BO_ 2364539904 2;\n", true},
        {message + enumDef + "BA_DEF_DEF_ \"VFrameFormat\" \"J1939PG\";\n", true},
        {message + enumDef + "BA_ \"VFrameFormat\" BO_ 2364539904 1;\n", false},
        {message + "BA_DEF_ \"ProtocolType\" STRING;\nBA_ \"ProtocolType\" \"J1939\";\n", true},
    };
    for (const Case& c : cases) {
        const Database db = Database::parse(c.text);
        // The identifier as written must be found in each case. Only the second lookup, with
        // another priority and source, tells a PGN match from an exact one.
        EXPECT_NE(db.find(0x0CF00400, true), nullptr) << c.text;
        EXPECT_EQ(db.find(0x18F00417, true) != nullptr, c.byPgn) << c.text;
    }
}

TEST(DbcValueTables, LabelsFromCp1252FileWithCrlfLines) {
    const Database db = fixture("value_tables.dbc");
    const Message& m = *db.find("Trans");
    const auto bytes = hex("0302");
    std::vector<SignalValue> out;
    db.decode(m, bytes.data(), bytes.size(), out);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_NE(out[0].label, nullptr);
    EXPECT_EQ(*out[0].label, "Drive");
    ASSERT_NE(out[1].label, nullptr);
    EXPECT_EQ(*out[1].label,
              "\xE2\x82\xAC"
              "uro");  // cp1252 0x80, the euro sign
    // Labels and comments are expected in UTF-8, so one cp1252 byte becomes two or three: ü is C3
    // BC, the euro sign E2 82 AC.
    EXPECT_EQ(*m.signals[1].labelOf(1), "Gr\xC3\xBCn");
    // The literal is split because e is a hex digit and would otherwise be read as part of the
    // \x9F escape.
    EXPECT_EQ(m.signals[1].comment,
              "Stra\xC3\x9F"
              "e");
    // A raw value without an entry in the table gives null, so callers have to check before they
    // dereference the label.
    EXPECT_EQ(m.signals[1].labelOf(3), nullptr);
    ASSERT_EQ(db.valueTables.count("GearTable"), 1u);
    EXPECT_EQ(db.valueTables.at("GearTable").size(), 4u);
    // Labels encode to their raw values.
    EXPECT_EQ(
        db.encode(m, {{"Gear", std::nullopt, "Reverse"}, {"Mode", std::nullopt, "Gr\xC3\xBCn"}}),
        hex("0101"));
    // A label that is not in the signal's table is refused, not encoded as 0.
    EXPECT_THROW(db.encode(m, {{"Gear", std::nullopt, "Sport"}}), EncodeError);
}

TEST(DbcAttributes, CycleTimesStartValuesFrameFormatsAndComments) {
    const Database db = fixture("attributes.dbc");
    const Message& status = *db.find("Status");
    const Message& plain = *db.find("Plain");
    const Message& ext = *db.find("Ext");
    EXPECT_EQ(db.busType, "CAN FD");
    EXPECT_EQ(db.comment, "the database");
    EXPECT_EQ(status.cycleTime, 20.0);
    EXPECT_EQ(plain.cycleTime, 100.0);  // the default
    EXPECT_EQ(status.frameFormat, "StandardCAN");
    EXPECT_EQ(ext.frameFormat, "J1939PG");
    EXPECT_TRUE(ext.j1939);
    // The source address AA is not part of the PGN, FEF1. The result is compared by address: find
    // returns a pointer to the database's own message, not to a copy.
    EXPECT_EQ(db.find(0x18FEF1AA, true), &ext);
    EXPECT_EQ(status.senders, (std::vector<std::string>{"ECU", "GW"}));
    // A comment may run over a line end, which is kept, and an escaped quote inside it does not
    // end the string.
    EXPECT_EQ(status.comment, "two\nlines");
    EXPECT_EQ(status.signals[0].comment, "fill \"level\"");
    EXPECT_EQ(status.signals[0].unit, "%");
    EXPECT_EQ(status.signals[0].receivers, (std::vector<std::string>{"GW"}));
    // A signal not given takes its start value, or 0.
    EXPECT_EQ(db.encode(status, {{"Flag", 1, ""}}), hex("0701000000000000"));
    // Warnings report references that were dropped, so an empty list shows that the attribute,
    // comment and sender lines found their targets.
    EXPECT_TRUE(db.warnings.empty());
}

TEST(DbcRoundTrip, EncodingWhatWasDecodedGivesBackTheSignalBits) {
    // The fixed seed gives the same frames on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (const char* file : {"bit_orders.dbc", "numbers.dbc", "multiplex.dbc", "j1939.dbc",
                             "value_tables.dbc", "attributes.dbc"}) {
        const Database db = fixture(file);
        for (const Message& m : db.messages) {
            for (int round = 0; round < 200; ++round) {
                std::vector<uint8_t> bytes(m.size);
                for (auto& b : bytes)
                    b = static_cast<uint8_t>(random());
                std::vector<SignalValue> first, second;
                db.decode(m, bytes.data(), bytes.size(), first);
                std::vector<std::pair<std::string, uint64_t>> raws;
                // Only the signals this frame's multiplexors select are in the list. Passing one
                // that is left out would make encoding fail.
                for (const SignalValue& v : first)
                    raws.push_back({v.signal->name, v.raw});
                const std::vector<uint8_t> again = db.encodeRaw(m, raws);
                // The two frames are not compared byte by byte, since bits outside the decoded
                // signals are not carried over. Comparing what both decode to leaves those bits
                // out.
                db.decode(m, again.data(), again.size(), second);
                ASSERT_EQ(first.size(), second.size()) << m.name;
                for (std::size_t i = 0; i < first.size(); ++i) {
                    EXPECT_EQ(first[i].signal, second[i].signal);
                    // Random bytes can form a NaN in an IEEE signal, and a NaN does not equal
                    // itself. The raw bits compare equal even then.
                    EXPECT_EQ(first[i].raw, second[i].raw)
                        << m.name << "." << first[i].signal->name;
                }
            }
        }
    }
}

// A J1939 message sent by the transport protocol (here 100 bytes, the largest 1785): signals
// anywhere in it, each decoded when the message holds its bytes; encoding gives them back.
TEST(DbcJ1939, MessagesPastEightBytesSentByTheTransportProtocol) {
    // 2566834688 is 0x18FECA00 with bit 31 set. The line that makes the file J1939 comes after the
    // messages, so a size above 64 can only be judged once the whole text is read. Far starts at
    // bit 784, byte 98; FarBig at 775, the top bit of byte 96; Last at 14272, byte 1784, the last
    // of 1785.
    const Database db = Database::parse(
        "BO_ 2566834688 Long: 100 E\n"
        " SG_ First : 0|8@1+ (1,0) [0|0] \"\" E\n"
        " SG_ Ninth : 64|8@1+ (1,0) [0|0] \"\" E\n"
        " SG_ Far : 784|16@1+ (0.5,0) [0|0] \"\" E\n"
        " SG_ FarBig : 775|12@0+ (1,0) [0|0] \"\" E\n"
        "BO_ 2566834944 Longest: 1785 E\n"
        " SG_ Last : 14272|8@1+ (1,0) [0|0] \"\" E\n"
        "BA_DEF_ \"ProtocolType\" STRING;\nBA_ \"ProtocolType\" \"J1939\";\n",
        "long.dbc");
    const Message* m = db.find(0x18FECA00, true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, 100);
    std::vector<uint8_t> bytes(100, 0);
    bytes[0] = 0x11;
    bytes[8] = 0x99;
    bytes[98] = 0x34;  // Far: bytes 98-99, Intel
    bytes[99] = 0x12;
    bytes[96] = 0xAB;  // FarBig: the 12 bits from byte 96's top, Motorola
    bytes[97] = 0xC0;
    Decoded d;
    ASSERT_TRUE(db.decode(0x18FECA00, true, bytes.data(), bytes.size(), d));
    std::map<std::string, double> got;
    for (const SignalValue& v : d.values)
        got[v.signal->name] = v.value;
    EXPECT_EQ(got,
              (std::map<std::string, double>{
                  {"First", 0x11}, {"Ninth", 0x99}, {"Far", 0x1234 * 0.5}, {"FarBig", 0xABC}}));
    // Its first frame's 8 bytes hold the first signal only.
    ASSERT_TRUE(db.decode(0x18FECA00, true, bytes.data(), 8, d));
    // The same Decoded held four values from the call before, so this also checks that decode
    // replaces its contents instead of adding to them.
    ASSERT_EQ(d.values.size(), 1u);
    EXPECT_EQ(d.values[0].signal->name, "First");
    // Far goes in as 2330 and has to come out as 0x1234 again, and the bytes no signal covers as
    // 0.
    EXPECT_EQ(db.encode(*m, {{"First", 0x11, ""},
                             {"Ninth", 0x99, ""},
                             {"Far", 0x1234 * 0.5, ""},
                             {"FarBig", 0xABC, ""}}),
              bytes);
    std::vector<uint8_t> longest(1785, 0);
    longest[1784] = 0x5A;
    ASSERT_TRUE(db.decode(0x18FECB00, true, longest.data(), longest.size(), d));
    ASSERT_EQ(d.values.size(), 1u);
    EXPECT_EQ(d.values[0].value, 0x5A);
}

TEST(DbcErrors, MalformedFilesNameTheLineAndWhatWasExpected) {
    const std::string bo = "BO_ 1 M: 8 E\n";
    struct Case {
        std::string text;
        int line;
        const char* expected;
    };
    // The signal at 511|64@0 starts at the top bit of byte 63 and would run on to byte 70, past
    // the 64 bytes allowed. 4294967296 is 2 to the power of 32, one more than an identifier can
    // be.
    const Case cases[] = {
        {bo + " SG_ S : 0|65@1+ (1,0) [0|0] \"\" E\n", 2, "expected a length of 1 to 64 bits"},
        {bo + " SG_ S : 0|8@2+ (1,0) [0|0] \"\" E\n", 2, "expected a byte order, 0 or 1"},
        {bo + " SG_ S : 0|8@1* (1,0) [0|0] \"\" E\n", 2, "found the character '*'"},
        {bo + " SG_ S : 0|8@1+ (1,0 [0|0] \"\" E\n", 2, "expected ')', found '['"},
        {bo + " SG_ S : 0|8@1+ (1,0) [0|0] E\n", 2, "expected a unit string, found 'E'"},
        {bo + " SG_ S x1 : 0|8@1+ (1,0) [0|0] \"\" E\n", 2, "expected M, mN or mNM"},
        {bo + "\n\n SG_ S : 511|64@0+ (1,0) [0|0] \"\" E\n", 4, "to fit in 64 bytes"},
        {" SG_ S : 0|8@1+ (1,0) [0|0] \"\" E\n", 1, "expected a BO_ line before this signal"},
        {"BO_ 1 M: 65 E\n", 1, "expected a message size of 0 to 64 bytes"},
        // Past 64 bytes only in a J1939 message, which a 29-bit identifier alone is not.
        {"BO_ 2566834688 M: 100 E\n", 1, "more only for a J1939 message"},
        {"BO_ 2566834688 M: 1786 E\n", 1, "expected a message size"},
        {"BO_ 2566834688 M: 64 E\n SG_ S : 800|8@1+ (1,0) [0|0] \"\" E\n", 2,
         "to fit in 64 bytes (more only in a J1939 message)"},
        {"BO_ 1 M 8 E\n", 1, "expected ':', found '8'"},
        {"BO_ x M: 8 E\n", 1, "expected a message identifier, found 'x'"},
        {"BO_ 4294967296 M: 8 E\n", 1, "expected a message identifier of 32 bits"},
        {bo + "BO_ 1 N: 8 E\n", 2, "found 1 again (message M)"},
        {bo + " SG_ S : 0|8@1+ (1,0) [0|0] \"\" E\n SG_ S : 8|8@1+ (1,0) [0|0] \"\" E\n", 3,
         "found S twice"},
        {"VERSION \"1.0\"\nCM_ \"never\nends;\n", 2, "expected the end of the string"},
        {"VERSION \"\"\nFOO_ 1;\n", 2, "expected a DBC keyword (BO_, SG_, CM_, ...), found 'FOO_'"},
        {bo + " SG_ A m1 : 0|8@1+ (1,0) [0|0] \"\" E\n", 1,
         "expected a multiplexor (M) in message M"},
        {bo + " SG_ A m1M : 0|8@1+ (1,0) [0|0] \"\" E\n SG_ B m1M : 8|8@1+ (1,0) [0|0] \"\" E\n"
              "SG_MUL_VAL_ 1 A B 1-1;\nSG_MUL_VAL_ 1 B A 1-1;\n",
         1, "loop"},
        {bo + " SG_ A M : 0|8@1+ (1,0) [0|0] \"\" E\nSG_MUL_VAL_ 1 A A 3-1;\n", 3,
         "does not end before it starts"},
        {bo + " SG_ A : 0|8@1+ (1,0) [0|0] \"\" E\nSIG_VALTYPE_ 1 A : 1;\n", 3,
         "to be 32 bits long"},
        {bo + " SG_ A : 0|8@1+ (1,0) [0|0] \"\" E\nVAL_ 1 A 1 \"x\" 2 ;\n", 3,
         "expected the text of a value, found ';'"},
        {bo + "BA_ \"X\" BO_ 1 1", 2, "expected ';', found the end of the file"},
        {"BA_DEF_ \"X\" LIST;", 1, "expected INT, HEX, FLOAT, STRING or ENUM"},
    };
    for (const Case& c : cases) {
        try {
            Database::parse(c.text, "bad.dbc");
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const ParseError& e) {
            EXPECT_EQ(e.file, "bad.dbc");
            EXPECT_EQ(e.line, c.line) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            // rfind with position 0 can match only at the start, so the message must begin with
            // the file and line, as in "bad.dbc:2: ".
            EXPECT_EQ(std::string(e.what()).rfind("bad.dbc:" + std::to_string(c.line) + ": ", 0),
                      0u)
                << e.what();
        }
    }
}

TEST(DbcErrors, UnknownReferencesAreDroppedWithAWarning) {
    // A reference to something that does not exist is no parse error: reading goes on, and each
    // dropped line leaves one warning, in file order and with its line number.
    const Database db = Database::parse(
        "BO_ 1 M: 8 E\n SG_ A : 0|8@1+ (1,0) [0|0] \"\" E\nVAL_ 2 A 1 \"x\";\n"
        "CM_ SG_ 1 B \"no such signal\";\n",
        "refs.dbc");
    EXPECT_EQ(db.warnings, (std::vector<std::string>{"refs.dbc:3: VAL_ of unknown message 2",
                                                     "refs.dbc:4: CM_ of unknown signal B in M"}));
    // A file that cannot be opened throws; it does not give an empty database with a warning.
    EXPECT_THROW(Database::load("/nonexistent/file.dbc"), std::runtime_error);
}

}  // namespace
