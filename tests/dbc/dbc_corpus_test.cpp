// Every message of every file of the DBC corpus in ../shared/dbc, decoded from random frames by
// the library and by the reference decoder (canmatrix), signal by signal. Skips when the folder
// or canmatrix is missing: a user's clone has neither.
#include <MivoDbc/Dbc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace mivo::dbc;
namespace fs = std::filesystem;

const fs::path kShared = fs::path(MIVO_SOURCE_DIR) / ".." / "shared" / "dbc";
constexpr int kFramesPerMessage = 40;

std::vector<std::string> corpusFiles() {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kShared / "cantools-tests", error)) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (ext == ".dbc") files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) files.push_back("");  // one case, which skips
    return files;
}

bool referenceUsable() {
    static const bool usable =
        fs::exists(kShared / "reference-decode") &&
        std::system("/usr/bin/python3 -c 'import canmatrix' >/dev/null 2>&1") == 0;
    return usable;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

std::string logLine(const Message& m, const std::vector<uint8_t>& bytes) {
    char id[16];
    std::snprintf(id, sizeof id, m.extended ? "%08X" : "%03X", m.id);
    std::string line = "(1700000000.000000) can0 " + std::string(id) + (m.size > 8 ? "##0" : "#");
    for (const uint8_t b : bytes) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", b);
        line += byte;
    }
    return line;
}

// The library's difference to the reference is that of binary against decimal arithmetic: a
// few units in the last place of the largest term, raw times factor or the offset.
bool close(double kit, double reference, double offset) {
    const double scale = std::max({std::fabs(kit), std::fabs(reference), std::fabs(offset)});
    return std::fabs(kit - reference) <= 1e-9 * scale;
}

struct Frame {
    const Message* message;
    std::vector<uint8_t> bytes;
};

class DbcCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(DbcCorpus, DecodesAsTheReferenceDoes) {
    if (GetParam().empty()) GTEST_SKIP() << "no corpus at " << kShared;
    if (!referenceUsable()) GTEST_SKIP() << "the reference decoder or canmatrix is missing";
    const fs::path file = kShared / "cantools-tests" / GetParam();
    const Database db = Database::load(file.string());
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();

    // The identifiers as the file writes them on its BO_ and SG_MUL_VAL_ lines.
    auto idsAfter = [&text](const char* keyword) {
        std::set<uint32_t> ids;
        const std::string all = text.str();
        const std::regex line(std::string("(^|\\n)") + keyword + " (\\d+) ");
        for (auto it = std::sregex_iterator(all.begin(), all.end(), line);
             it != std::sregex_iterator(); ++it)
            ids.insert(static_cast<uint32_t>(std::stoul((*it)[2])));
        return ids;
    };
    const std::set<uint32_t> written = idsAfter("BO_");
    const std::set<uint32_t> withMuxValues = idsAfter("SG_MUL_VAL_");

    std::mt19937_64 random(std::hash<std::string>()(GetParam()));
    std::vector<Frame> frames;
    for (const Message& m : db.messages) {
        // A signal past the message's size: the reference cannot decode the frame at all (the
        // library leaves the signal out; its own tests cover that).
        const bool fits = std::all_of(m.signals.begin(), m.signals.end(),
                                      [&m](const Signal& s) { return s.layout.end <= m.size; });
        // An identifier past 11 bits written without bit 31: the library reads it as the 29-bit
        // identifier it must be, the reference keeps it as an 11-bit one no frame can carry.
        const bool unmarked = m.extended && written.count(m.id);
        if (!fits || unmarked) continue;
        for (int k = 0; k < kFramesPerMessage; ++k) {
            std::vector<uint8_t> bytes(m.size);
            std::vector<SignalValue> values;
            // IEEE values that are not numbers have no JSON form; draw again.
            for (int attempt = 0; attempt < 100; ++attempt) {
                for (auto& b : bytes)
                    b = static_cast<uint8_t>(random());
                db.decode(m, bytes.data(), bytes.size(), values);
                if (std::all_of(values.begin(), values.end(),
                                [](const SignalValue& v) { return std::isfinite(v.value); }))
                    break;
            }
            frames.push_back({&m, bytes});
        }
    }
    if (frames.empty()) GTEST_SKIP() << "no message to compare";

    char logPath[] = "/tmp/dbc_corpus_XXXXXX";
    const int fd = ::mkstemp(logPath);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream log(logPath);
        for (const Frame& f : frames)
            log << logLine(*f.message, f.bytes) << "\n";
    }
    const std::string out =
        run("'" + (kShared / "reference-decode").string() + "' '" + file.string() + "' " + logPath);
    ::unlink(logPath);

    std::istringstream lines(out);
    std::string line;
    std::size_t at = 0;
    std::vector<SignalValue> values;
    while (std::getline(lines, line)) {
        ASSERT_LT(at, frames.size());
        const Frame& f = frames[at++];
        const Message& m = *f.message;
        const auto ref = nlohmann::json::parse(line);
        ASSERT_EQ(ref["message"], m.name) << line;
        db.decode(m, f.bytes.data(), f.bytes.size(), values);
        const bool extendedMux = withMuxValues.count(m.id | (m.extended ? 0x80000000u : 0)) != 0;
        std::size_t matched = 0;
        for (const SignalValue& v : values) {
            const std::string& name = v.signal->name;
            const auto it = ref["signals"].find(name);
            if (it == ref["signals"].end()) {
                // The reference's known gap: in a message with SG_MUL_VAL_ lines it drops the
                // multiplexed signals and multiplexors those lines do not name.
                EXPECT_TRUE(extendedMux && (v.signal->multiplexer >= 0 || v.signal->isMultiplexor))
                    << m.name << "." << name << " only decoded by the library: " << line;
                continue;
            }
            ++matched;
            EXPECT_TRUE(close(v.value, it->get<double>(), v.signal->offset))
                << m.name << "." << name << ": " << v.value << " against " << *it << " in " << line;
            const auto label = ref["labels"].find(name);
            if (label != ref["labels"].end()) {
                EXPECT_TRUE(v.label && *v.label == label->get<std::string>())
                    << m.name << "." << name << ": label " << (v.label ? *v.label : "none")
                    << " against " << *label;
            } else {
                EXPECT_EQ(v.label, nullptr) << m.name << "." << name << ": " << *v.label;
            }
        }
        EXPECT_EQ(matched, ref["signals"].size()) << "the reference decodes more: " << line;
    }
    EXPECT_EQ(at, frames.size());
}

INSTANTIATE_TEST_SUITE_P(Files, DbcCorpus, ::testing::ValuesIn(corpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.empty() ? "none" : info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Where the reference is known to fall short (extended multiplexing), the expectations by hand.
TEST(DbcCorpusByHand, ExtendedMultiplexingWithSeveralValues) {
    const fs::path file = kShared / "cantools-tests" / "issue_184_extended_mux_multiple_values.dbc";
    if (!fs::exists(file)) GTEST_SKIP() << "no corpus at " << kShared;
    const Database db = Database::load(file.string());
    const Message* m = db.find(1, true);
    ASSERT_NE(m, nullptr);
    struct Case {
        uint8_t mux;
        std::vector<std::string> signals;
    };
    const Case cases[] = {{0, {"muxed_0_3_4_5", "MUX"}},
                          {1, {"muxed_1", "MUX"}},
                          {2, {"muxed_2", "MUX"}},
                          {4, {"muxed_0_3_4_5", "MUX"}},
                          {6, {"MUX"}}};
    for (const Case& c : cases) {
        const uint8_t bytes[8] = {c.mux, 0xFE};
        std::vector<SignalValue> values;
        db.decode(*m, bytes, sizeof bytes, values);
        std::vector<std::string> names;
        for (const SignalValue& v : values) {
            names.push_back(v.signal->name);
            if (v.signal->name != "MUX") {
                EXPECT_EQ(v.value, -2);
            }
        }
        EXPECT_EQ(names, c.signals) << int(c.mux);
    }
}

}  // namespace
