// The DBC reader on any text: it loads or refuses with a ParseError, never anything else. What
// it loads, decodes any frame, and encoding the decoded raw values and decoding again gives the
// same values.
#include <MivoDbc/Dbc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace mivo::dbc;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Database db;
    try {
        db = Database::parse(text, "fuzz.dbc");
    } catch (const ParseError&) {
        return 0;
    }
    // The input's own bytes as frame data, from its end (as long as the longest message).
    std::vector<uint8_t> frame(kMaxJ1939Size);
    for (std::size_t i = 0; i < frame.size() && i < size; ++i)
        frame[i] = data[size - 1 - i];
    std::vector<SignalValue> first, second;
    for (const Message& m : db.messages) {
        if (db.find(m.name) == nullptr) std::abort();
        db.decode(m, frame.data(), m.size, first);
        std::vector<std::pair<std::string, uint64_t>> raws;
        for (const SignalValue& v : first)
            raws.push_back({v.signal->name, v.raw});
        std::vector<uint8_t> again;
        try {
            again = db.encodeRaw(m, raws);
        } catch (const EncodeError&) {
            continue;  // a signal past the message's size, or names given twice
        }
        db.decode(m, again.data(), again.size(), second);
        if (second.size() != first.size()) std::abort();
        for (std::size_t i = 0; i < first.size(); ++i) {
            if (second[i].signal != first[i].signal || second[i].raw != first[i].raw) std::abort();
        }
    }
    return 0;
}
