// The DBC reader: a tokenizer over the whole text and one function per statement. Statements
// the library has no use for (environment variables, signal groups, signal types, relations'
// attributes) are read up to their ';' and dropped.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "Layout.h"
#include "MivoDbc/Dbc.h"
#include "Text.h"

namespace mivo::dbc {

// The base is built before the members, so its message still reads the file name before the first
// member moves it away. The text has the form file:line: what, and the two members keep the same
// place for callers that want it apart from the text.
ParseError::ParseError(std::string file_, int line_, const std::string& what)
    : std::runtime_error(file_ + ":" + std::to_string(line_) + ": " + what),
      file(std::move(file_)),
      line(line_) {}

namespace {

// A token's text is a view into the parsed text, not a copy, so it stays good after later tokens
// are read but must not outlive that text. The column counts from 0 at the line start and serves
// to tell indented names from ones at the margin.
struct Token {
    enum Kind { End, Ident, Number, String, Punct } kind = End;
    std::string_view text;  // a string's text without its quotes, escapes still in
    int line = 0;
    int column = 0;
};

bool identChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Turns the text into tokens on demand, with one token of lookahead. It holds both the text and
// the file name by reference, so the caller keeps them alive for as long as the lexer is used.
class Lexer {
  public:
    Lexer(std::string_view text, const std::string& file) : s_(text), file_(file) {}

    // Scans at most once until the token is taken, so repeated peeks are cheap. The reference is
    // to the one lookahead slot, which a later scan overwrites; copy the token if it must survive
    // a take().
    const Token& peek() {
        if (!peeked_) {
            next_ = scan();
            peeked_ = true;
        }
        return next_;
    }
    // Returns a copy, since the slot is refilled by the next peek. At the end of the text it goes
    // on giving End tokens, so loops that take tokens must test for End themselves.
    Token take() {
        peek();
        peeked_ = false;
        return next_;
    }
    [[noreturn]] void fail(int line, const std::string& what) const {
        throw ParseError(file_, line, what);
    }

  private:
    Token scan() {
        // Blanks and // comments may alternate, so after a comment the blanks are tried again. A
        // comment stops in front of its newline, which leaves the line count to the blank loop.
        for (;;) {
            while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' ||
                                        s_[pos_] == '\n' || s_[pos_] == '\f' || s_[pos_] == '\v')) {
                if (s_[pos_] == '\n') {
                    ++line_;
                    lineStart_ = pos_ + 1;
                }
                ++pos_;
            }
            if (pos_ + 1 < s_.size() && s_[pos_] == '/' && s_[pos_ + 1] == '/') {
                while (pos_ < s_.size() && s_[pos_] != '\n')
                    ++pos_;
                continue;
            }
            break;
        }
        Token t;
        // The place is noted before the token is read, so a string that runs over several lines
        // reports the line it began on.
        t.line = line_;
        t.column = static_cast<int>(pos_ - lineStart_);
        if (pos_ >= s_.size()) return t;
        const char c = s_[pos_];
        if (c == '"') {
            const std::size_t begin = ++pos_;
            while (pos_ < s_.size() && s_[pos_] != '"') {
                // Steps over the backslash, so the character after it cannot end the string: in
                // "a\"b" the inner quote is passed over. The newline test comes after this step,
                // so an escaped line break still counts as a line.
                if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
                if (s_[pos_] == '\n') {
                    ++line_;
                    lineStart_ = pos_ + 1;
                }
                ++pos_;
            }
            if (pos_ >= s_.size()) fail(t.line, "expected the end of the string begun here");
            t.kind = Token::String;
            t.text = s_.substr(begin, pos_ - begin);
            ++pos_;
            return t;
        }
        if (identChar(c) || c == '.') {
            const std::size_t begin = pos_;
            // Names may begin with a digit, so a first digit or dot just allows a number; isNumber
            // decides once the whole run is read. A name such as 2nd ends up as an identifier.
            const bool decimal = digit(c) || c == '.';
            while (pos_ < s_.size()) {
                const char d = s_[pos_];
                // A sign belongs to a number just after an exponent letter: 1e-5 is one token,
                // while 1-5 is three, as multiplexor ranges need, and the sign after a byte order
                // stays apart. In hexadecimal E is a digit, so 0x1E-3 splits after 0x1E.
                if (identChar(d) || d == '.') {
                    ++pos_;
                } else if (decimal && (d == '+' || d == '-') &&
                           (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E') &&
                           s_.substr(begin, 2) != "0x" && s_.substr(begin, 2) != "0X") {
                    ++pos_;
                } else {
                    break;
                }
            }
            t.text = s_.substr(begin, pos_ - begin);
            t.kind = decimal && isNumber(t.text) ? Token::Number : Token::Ident;
            // A dot is taken into the run for the sake of decimals, but no name may have one, so
            // 1.2.3 or a.b fails here and not later as an odd name.
            if (t.kind == Token::Ident && t.text.find('.') != std::string_view::npos) {
                fail(t.line, "expected a name or a number, found '" + std::string(t.text) + "'");
            }
            return t;
        }
        if (std::strchr(":;,|@+-()[]", c)) {
            t.kind = Token::Punct;
            t.text = s_.substr(pos_++, 1);
            return t;
        }
        fail(t.line, "expected a DBC statement, found the character '" + std::string(1, c) + "'");
    }

    // The whole text has to be used up by the conversion, so 12ab is not a number. A decimal too
    // large for a double fails as well and becomes an identifier, or an error if it has a dot.
    static bool isNumber(std::string_view text) {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            return std::all_of(text.begin() + 2, text.end(), [](char c) {
                return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
        }
        double v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        return r.ec == std::errc() && r.ptr == text.data() + text.size();
    }

    std::string_view s_;
    const std::string& file_;
    std::size_t pos_ = 0;
    std::size_t lineStart_ = 0;
    int line_ = 1;
    Token next_;
    bool peeked_ = false;
};

std::string describe(const Token& t) {
    switch (t.kind) {
        case Token::End:
            return "the end of the file";
        case Token::String:
            return "a string";
        default:
            return "'" + std::string(t.text) + "'";
    }
}

// Backslash escapes of a string's text taken out.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// Keywords whose statements are dropped by skipStatement(). They count as keywords in isKeyword()
// too, so a list of names without a ';' also stops in front of one of these.
const std::set<std::string_view> kSkipped = {
    "EV_",         "ENVVAR_DATA_",    "SGTYPE_",    "SGTYPE_VAL_",      "BA_DEF_SGTYPE_",
    "BA_SGTYPE_",  "SIG_TYPE_REF_",   "SIG_GROUP_", "SIGTYPE_VALTYPE_", "CAT_DEF_",
    "CAT_",        "FILTER",          "BU_SG_REL_", "BU_EV_REL_",       "BU_BO_REL_",
    "BA_DEF_REL_", "BA_DEF_DEF_REL_", "BA_REL_",    "EV_DATA_",         "NS_DESC_",
    "ENVVAR_DATA"};
const std::set<std::string_view> kKeywords = {
    "VERSION", "NS_",        "BS_",          "BU_",         "BO_",
    "SG_",     "CM_",        "BA_DEF_",      "BA_DEF_DEF_", "BA_",
    "VAL_",    "VAL_TABLE_", "SIG_VALTYPE_", "BO_TX_BU_",   "SG_MUL_VAL_"};

// Lists such as nodes and receivers have no closing mark; they end where the next statement's
// keyword begins. A keyword handled in statement() therefore has to be in one of the two sets, or
// such a list would swallow it as a name.
bool isKeyword(const Token& t) {
    return t.kind == Token::Ident && (kKeywords.count(t.text) || kSkipped.count(t.text));
}

// An attribute as written: the object it is set on and its value's text.
struct Assigned {
    std::string name;
    std::string value;
    // Tells a quoted value from a number. For the default of an enum attribute this decides
    // whether the text is the name itself or an index into the enum's names.
    bool isString = false;
};

// One SG_MUL_VAL_ statement, kept until all statements are read and then matched by name in
// resolveMultiplexing(). The message is as written, bit 31 included, and each range takes in both
// its ends.
struct MuxValue {
    uint32_t message;
    std::string signal;
    std::string multiplexor;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    int line;
};

}  // namespace

// Reads the statements in file order into db_, then settles what depends on later ones. Statements
// that refer to a message look it up at once, so they have an effect just when its BO_ line came
// before; otherwise they leave a warning. Multiplexor ranges, J1939 sizes, defaults and long names
// wait for resolve(), since the attributes that decide them stand further on in the file.
class Parser {
  public:
    Parser(std::string_view text, const std::string& file) : lex_(text, file), file_(file) {}

    Database run() {
        while (lex_.peek().kind != Token::End)
            statement();
        // The links between signals, the attribute values and the final names are set here, so
        // index() has to come after it to see the finished database.
        resolve();
        db_.index();
        // A member is not moved out on return by itself, so without the move the whole database
        // would be copied. The parser is spent afterwards: run() is for one call.
        return std::move(db_);
    }

  private:
    // ---- tokens ------------------------------------------------------------------------------

    [[noreturn]] void expected(const std::string& what, const Token& found) {
        lex_.fail(found.line, "expected " + what + ", found " + describe(found));
    }
    bool atPunct(char c) {
        const Token& t = lex_.peek();
        return t.kind == Token::Punct && t.text[0] == c;
    }
    void punct(char c) {
        const Token t = lex_.take();
        if (t.kind != Token::Punct || t.text[0] != c) expected(std::string("'") + c + "'", t);
    }
    bool takePunct(char c) {
        if (!atPunct(c)) return false;
        lex_.take();
        return true;
    }
    // Refuses keywords, so a missing name is reported where it is missing and the next statement's
    // keyword is not taken in its place.
    std::string ident(const char* what) {
        const Token t = lex_.take();
        if (t.kind != Token::Ident || isKeyword(t)) expected(what, t);
        return std::string(t.text);
    }
    std::string string(const char* what) {
        const Token t = lex_.take();
        if (t.kind != Token::String) expected(what, t);
        return unescape(t.text);
    }
    // The lexer gives a leading sign as a token of its own, so it is read here first: -0x10 comes
    // as two tokens and gives -16. One sign at most is accepted. The result is a double, so whole
    // numbers past 2^53 may be rounded; unsignedValue() is the exact way.
    double number(const char* what) {
        bool negative = false;
        if (takePunct('-')) {
            negative = true;
        } else {
            takePunct('+');
        }
        const Token t = lex_.take();
        if (t.kind != Token::Number) expected(what, t);
        double v = 0;
        if (t.text.size() > 2 && (t.text[1] == 'x' || t.text[1] == 'X')) {
            uint64_t h = 0;
            const auto r = std::from_chars(t.text.data() + 2, t.text.data() + t.text.size(), h, 16);
            // The lexer has checked the digits, so what can fail here is the size: more than 64
            // bits of hexadecimal is refused.
            if (r.ec != std::errc()) expected(what, t);
            v = static_cast<double>(h);
        } else {
            std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        }
        return negative ? -v : v;
    }
    // A whole number within [low, high].
    int64_t integer(const char* what, double low, double high) {
        const int line = lex_.peek().line;
        const double v = number(what);
        if (!(v >= low && v <= high) || v != std::floor(v)) {
            lex_.fail(line, std::string("expected ") + what);
        }
        return static_cast<int64_t>(v);
    }
    // Reads the digits straight into 64 bits without going through a double, so identifiers and
    // multiplexor values stay exact. A sign is not accepted, and since the conversion must reach
    // the end of the token, 1.5 and 1e3 are refused.
    uint64_t unsignedValue(const char* what) {
        const Token t = lex_.take();
        uint64_t v = 0;
        const int base = t.text.size() > 2 && (t.text[1] == 'x' || t.text[1] == 'X') ? 16 : 10;
        const char* from = t.text.data() + (base == 16 ? 2 : 0);
        const auto r = std::from_chars(from, t.text.data() + t.text.size(), v, base);
        if (t.kind != Token::Number || r.ec != std::errc() ||
            r.ptr != t.text.data() + t.text.size())
            expected(what, t);
        return v;
    }
    // Up to and over the next ';' (or to the end of the file).
    void skipStatement() {
        while (lex_.peek().kind != Token::End && !atPunct(';'))
            lex_.take();
        takePunct(';');
    }
    void endStatement() {
        const Token t = lex_.take();
        if (t.kind != Token::Punct || t.text[0] != ';') expected("';'", t);
    }
    // A message identifier as DBC writes it: bit 31 marks a 29-bit identifier.
    uint32_t messageId() {
        const int line = lex_.peek().line;
        const uint64_t raw = unsignedValue("a message identifier");
        if (raw > 0xFFFFFFFFu) lex_.fail(line, "expected a message identifier of 32 bits");
        return static_cast<uint32_t>(raw);
    }

    // ---- statements --------------------------------------------------------------------------

    void statement() {
        // The keyword is taken here, so each statement function starts at the token after it.
        // Where one needs the keyword's line for its messages, it is passed along.
        const Token t = lex_.take();
        if (t.kind != Token::Ident) expected("a DBC keyword (BO_, SG_, CM_, ...)", t);
        const std::string_view k = t.text;
        if (k == "VERSION") {
            db_.version = string("the version string");
        } else if (k == "NS_") {
            takePunct(':');
            // The new symbols: names on the lines below, indented.
            while (lex_.peek().kind == Token::Ident &&
                   (lex_.peek().line == t.line || lex_.peek().column > 0))
                lex_.take();
        } else if (k == "BS_") {
            punct(':');
            // Bit timing, obsolete: "BS_: 500 : 12,34".
            while (lex_.peek().kind != Token::End && lex_.peek().line == t.line &&
                   !isKeyword(lex_.peek()))
                lex_.take();
        } else if (k == "BU_") {
            punct(':');
            // There is no ';' after the nodes, so a keyword or anything that is not a name ends
            // the list. Commas are optional, and an empty list is fine.
            while (lex_.peek().kind == Token::Ident && !isKeyword(lex_.peek())) {
                db_.nodes.emplace_back(lex_.take().text);
                takePunct(',');
            }
        } else if (k == "BO_") {
            message(t.line);
        } else if (k == "SG_") {
            signal(t.line);
        } else if (k == "CM_") {
            comment();
        } else if (k == "BA_DEF_") {
            attributeDefinition();
        } else if (k == "BA_DEF_DEF_") {
            const std::string name = string("an attribute name");
            // Kept by attribute name alone, whatever kind of object it is for. A later default for
            // the same name replaces the earlier one.
            defaults_[name] = attributeValue();
            endStatement();
        } else if (k == "BA_") {
            attribute(t.line);
        } else if (k == "VAL_TABLE_") {
            const std::string name = ident("a value table name");
            db_.valueTables[name] = labels();
            endStatement();
        } else if (k == "VAL_") {
            valueTable(t.line);
        } else if (k == "SIG_VALTYPE_") {
            valueType(t.line);
        } else if (k == "BO_TX_BU_") {
            const uint32_t id = messageId();
            punct(':');
            std::vector<std::string> senders;
            while (lex_.peek().kind == Token::Ident) {
                senders.emplace_back(lex_.take().text);
                takePunct(',');
            }
            endStatement();
            // The lookup waits until the statement is read to its end, so an unknown message costs
            // a warning but leaves the lexer at the next statement. The list replaces earlier
            // senders.
            if (Message* m = messageById(id, t.line, "BO_TX_BU_")) m->senders = senders;
        } else if (k == "SG_MUL_VAL_") {
            muxValue(t.line);
        } else if (kSkipped.count(k)) {
            skipStatement();
        } else {
            lex_.fail(t.line, "expected a DBC keyword (BO_, SG_, CM_, ...), found '" +
                                  std::string(k) + "'");
        }
    }

    // Reads a BO_ line and makes its message the current one, which the SG_ lines after it fill.
    // For a message that is not kept, skipSignals_ makes signal() read those lines and drop them.
    void message(int line) {
        Message m;
        const uint32_t raw = messageId();
        // Bit 31 marks a 29-bit identifier; one past 11 bits without it can only be 29 bits too.
        m.id = raw & 0x7FFFFFFFu;
        // For example 2566844672 is 0x98FEF100: bit 31 is set and the identifier is 0x18FEF100. A
        // raw 2048 has no bit 31 but is past 0x7FF, so it counts as extended too.
        m.extended = (raw & 0x80000000u) != 0 || m.id > 0x7FF;
        m.name = ident("a message name");
        punct(':');
        // Past 64 bytes only for a J1939 message, which the file may say only further on.
        m.size = static_cast<uint16_t>(
            integer("a message size of 0 to 64 bytes (1785 for J1939)", 0, kMaxJ1939Size));
        if (lex_.peek().kind == Token::Ident && !isKeyword(lex_.peek())) {
            m.transmitter = std::string(lex_.take().text);
        }
        // Has to come before the range test below: without bit 31 this value is 0x40000000, which
        // is past 29 bits and would be warned about as a dropped message.
        if (raw == kIndependentSignals) {
            current_ = nullptr;  // the editor's home of signals without a message: not a frame
            skipSignals_ = true;
            return;
        }
        if (m.id > 0x1FFFFFFF) {
            warn(line, "message " + m.name + " dropped: its identifier " + std::to_string(raw) +
                           " does not fit in 29 bits");
            current_ = nullptr;
            skipSignals_ = true;
            return;
        }
        skipSignals_ = false;
        // Keyed by the identifier as written, so the same number with and without bit 31 makes two
        // entries. The index stored is the one the message gets from the push below; on a repeat,
        // the entry still leads to the first message and names it.
        if (!ids_.emplace(raw, db_.messages.size()).second) {
            lex_.fail(line, "expected a new identifier, found " + std::to_string(raw) +
                                " again (message " + db_.messages[ids_[raw]].name + ")");
        }
        // Runs in step with db_.messages, so resolve() can give the BO_ line in its errors. Push
        // to both or to neither.
        messageLines_.push_back(line);
        db_.messages.push_back(std::move(m));
        // Points into the vector, which may move its elements when it grows. That is fine because
        // the pointer is set anew after each push; what must last longer uses the index.
        current_ = &db_.messages.back();
        currentIndex_ = db_.messages.size() - 1;
    }

    // Reads one SG_ line into a signal and adds it to the current message. Checks that hang on
    // J1939 or on other signals are noted in wideSignals_ and simpleMux_ for resolve().
    void signal(int line) {
        Signal s;
        s.name = ident("a signal name");
        int muxValue = -1;  // mN
        // M marks the message's multiplexor, mN a signal present at value N, and mNM one that is
        // both. For m3M the digits end at index 2, the rest is M, so the selector is 3 to 3 and
        // the signal is a multiplexor as well. A bare m stops at index 1 and is refused.
        if (lex_.peek().kind == Token::Ident) {
            const std::string mux(lex_.take().text);
            std::size_t at = 0;
            if (mux == "M") {
                s.isMultiplexor = true;
            } else if (mux.size() > 1 && mux[0] == 'm') {
                at = 1;
                uint64_t v = 0;
                const auto r = std::from_chars(mux.data() + 1, mux.data() + mux.size(), v);
                at = static_cast<std::size_t>(r.ptr - mux.data());
                if (r.ec != std::errc() || at == 1 || v > 0xFFFFFFFFu ||
                    (at != mux.size() && mux.substr(at) != "M")) {
                    lex_.fail(line,
                              "expected M, mN or mNM after the signal name, found '" + mux + "'");
                }
                muxValue = static_cast<int>(v);
                s.isMultiplexor = at != mux.size();
                s.selectors.push_back({v, v});
            } else {
                lex_.fail(line, "expected M, mN or mNM after the signal name, found '" + mux + "'");
            }
        }
        punct(':');
        s.startBit =
            static_cast<uint16_t>(integer("a start bit of 0 to 14279", 0, kMaxJ1939Size * 8 - 1));
        punct('|');
        s.length = static_cast<uint8_t>(integer("a length of 1 to 64 bits", 1, 64));
        punct('@');
        const int64_t order = integer("a byte order, 0 or 1", 0, 1);
        s.order = order == 1 ? ByteOrder::Intel : ByteOrder::Motorola;
        const Token sign = lex_.take();
        if (sign.kind != Token::Punct || (sign.text[0] != '+' && sign.text[0] != '-')) {
            expected("'+' or '-' (unsigned or signed)", sign);
        }
        s.isSigned = sign.text[0] == '-';
        punct('(');
        s.factor = number("a factor");
        punct(',');
        s.offset = number("an offset");
        punct(')');
        punct('[');
        s.minimum = number("a minimum");
        punct('|');
        s.maximum = number("a maximum");
        punct(']');
        s.unit = string("a unit string");
        // A name that is also a keyword ends the receivers, since the line has no ';' and the next
        // SG_ or BO_ follows directly.
        while (lex_.peek().kind == Token::Ident && !isKeyword(lex_.peek())) {
            s.receivers.emplace_back(lex_.take().text);
            takePunct(',');
        }
        // The return comes after the whole line is read, so the next token is a new statement. It
        // also comes before the test for a current message, which is null for a dropped one.
        if (skipSignals_) return;
        if (!current_) lex_.fail(line, "expected a BO_ line before this signal");
        // Start bit, length and byte order must be set by now, as the layout is worked out from
        // them. It allows for the J1939 maximum; the 64-byte limit is checked apart.
        if (!compileLayout(s)) {
            lex_.fail(line, "expected signal " + s.name + " to fit in 64 bytes");
        }
        // Whether the message is J1939 may depend on attributes further down, so a signal past 64
        // bytes is noted here and refused in resolve() if it is not.
        if (s.layout.end > kMaxFrameSize) wideSignals_.push_back({currentIndex_, line, s.name});
        if (current_->signal(s.name)) {
            lex_.fail(line, "expected a new signal name, found " + s.name + " twice in message " +
                                current_->name);
        }
        // Stored by message index and the name as written, before s is moved away.
        // resolveMultiplexing() looks it up by the same name, so it has to run before the long
        // names are put in.
        simpleMux_[{currentIndex_, s.name}] = muxValue;
        current_->signals.push_back(std::move(s));
    }

    void comment() {
        const Token t = lex_.peek();
        if (t.kind == Token::String) {
            db_.comment = string("a comment");
        } else {
            const std::string kind = std::string(lex_.take().text);
            // Comments on nodes and environment variables are checked for form and dropped.
            if (kind == "BU_" || kind == "EV_") {
                ident("a name");
                string("a comment");
            } else if (kind == "BO_") {
                const uint32_t id = messageId();
                const std::string text = string("a comment");
                if (Message* m = messageById(id, t.line, "CM_")) m->comment = text;
            } else if (kind == "SG_") {
                const uint32_t id = messageId();
                const std::string name = ident("a signal name");
                const std::string text = string("a comment");
                if (Signal* s = signalOf(id, name, t.line, "CM_")) s->comment = text;
            } else {
                expected("a comment string or BU_, BO_, SG_, EV_", t);
            }
        }
        endStatement();
    }

    void attributeDefinition() {
        // The kind of object is not kept, so an attribute's type and default go by its name alone.
        if (lex_.peek().kind == Token::Ident) lex_.take();  // BU_, BO_, SG_, EV_
        const std::string name = string("an attribute name");
        const Token type = lex_.take();
        if (type.kind != Token::Ident) expected("an attribute type", type);
        if (type.text == "ENUM") {
            // The order of the names matters: a value in BA_ may be given as an index into this
            // list, counted from 0.
            std::vector<std::string> values;
            while (lex_.peek().kind == Token::String) {
                values.push_back(string("an enum value"));
                if (!takePunct(',')) break;
            }
            enums_[name] = values;
        } else if (type.text == "INT" || type.text == "HEX" || type.text == "FLOAT") {
            // The limits are read to get past them and are not held against the values.
            number("a minimum");
            number("a maximum");
        } else if (type.text != "STRING") {
            expected("INT, HEX, FLOAT, STRING or ENUM", type);
        }
        endStatement();
    }

    Assigned attributeValue() {
        Assigned a;
        if (lex_.peek().kind == Token::String) {
            a.value = string("a value");
            a.isString = true;
        } else {
            const int line = lex_.peek().line;
            const double v = number("an attribute value");
            char text[40];
            // 17 significant digits bring a double back unchanged when numberOf() reads the text
            // again. Whole values stay plain, so 100 gives "100".
            std::snprintf(text, sizeof text, "%.17g", v);
            a.value = text;
            if (!std::isfinite(v)) lex_.fail(line, "expected a finite attribute value");
        }
        return a;
    }

    // Finds the map the value belongs in, then reads the value even if there is none, as for an
    // environment variable or an unknown message, so that the statement is used up. An attribute
    // set twice keeps the later value.
    void attribute(int line) {
        const std::string name = string("an attribute name");
        std::map<std::string, std::string>* target = nullptr;
        std::string dummyKey;
        if (lex_.peek().kind == Token::Ident) {
            const std::string kind(lex_.take().text);
            if (kind == "BU_") {
                // Nodes are kept by their short name and need no BU_ entry first; the entry is
                // made here. The pointer stays good, since nothing is added to these maps or to
                // the messages before it is used.
                target = &nodeAttributes_[ident("a node name")];
            } else if (kind == "EV_") {
                ident("a name");
            } else if (kind == "BO_") {
                const uint32_t id = messageId();
                if (Message* m = messageById(id, line, "BA_")) target = &m->attributes;
            } else if (kind == "SG_") {
                const uint32_t id = messageId();
                const std::string signal = ident("a signal name");
                if (Signal* s = signalOf(id, signal, line, "BA_")) target = &s->attributes;
            } else {
                lex_.fail(line, "expected BU_, BO_, SG_ or EV_ after the attribute name, found '" +
                                    kind + "'");
            }
            Assigned a = attributeValue();
            if (target) (*target)[name] = a.value;
        } else {
            global_[name] = attributeValue().value;
        }
        endStatement();
    }

    std::vector<Label> labels() {
        std::vector<Label> out;
        while (!atPunct(';') && lex_.peek().kind != Token::End) {
            // The limits stay just inside the 64-bit range, about 9.223e18, so the cast in
            // integer() is defined. Values go through a double, so those past 2^53 may be rounded.
            const int64_t raw = integer("a raw value", -9.2e18, 9.2e18);
            out.push_back({raw, string("the text of a value")});
        }
        // Sorted by raw value; labels with the same value keep the order of the file.
        std::stable_sort(out.begin(), out.end(),
                         [](const Label& a, const Label& b) { return a.raw < b.raw; });
        return out;
    }

    void valueTable(int line) {
        // The two forms of VAL_ differ in the first token: a message identifier is a number, an
        // environment variable is a name.
        if (lex_.peek().kind != Token::Number) {  // an environment variable's values
            skipStatement();
            return;
        }
        const uint32_t id = messageId();
        const std::string name = ident("a signal name");
        std::vector<Label> values = labels();
        endStatement();
        if (Signal* s = signalOf(id, name, line, "VAL_")) s->labels = std::move(values);
    }

    void valueType(int line) {
        const uint32_t id = messageId();
        const std::string name = ident("a signal name");
        takePunct(':');
        const int64_t type = integer("a value type of 0, 1 or 2", 0, 2);
        endStatement();
        Signal* s = signalOf(id, name, line, "SIG_VALTYPE_");
        if (!s) return;
        s->type = type == 1 ? ValueType::Float : type == 2 ? ValueType::Double : ValueType::Integer;
        // An IEEE value takes up the whole signal, so type 1 needs exactly 32 bits and type 2
        // exactly 64. Type 0 is for plain integers and has no such rule.
        if ((type == 1 && s->length != 32) || (type == 2 && s->length != 64)) {
            lex_.fail(line, "expected signal " + name + " to be " + (type == 1 ? "32" : "64") +
                                " bits long for its IEEE value type");
        }
    }

    // Reads a list such as "1-3, 5-5" into the ranges {1,3} and {5,5}. A single value is written
    // as a range with equal ends. Nothing is looked up yet, so the signals may be declared later
    // in the file.
    void muxValue(int line) {
        MuxValue v;
        v.line = line;
        v.message = messageId();
        v.signal = ident("a signal name");
        v.multiplexor = ident("a multiplexor name");
        for (;;) {
            const uint64_t low = unsignedValue("a range of multiplexor values");
            punct('-');
            const uint64_t high = unsignedValue("the end of the range");
            if (high < low) lex_.fail(line, "expected a range that does not end before it starts");
            v.ranges.push_back({low, high});
            if (!takePunct(',')) break;
        }
        endStatement();
        muxValues_.push_back(std::move(v));
    }

    // ---- references --------------------------------------------------------------------------

    Message* messageById(uint32_t raw, int line, const char* statement) {
        if (auto it = ids_.find(raw); it != ids_.end()) return &db_.messages[it->second];
        if (raw != kIndependentSignals) {
            warn(line, std::string(statement) + " of unknown message " + std::to_string(raw));
        }
        return nullptr;
    }
    // Compares the names as the statements write them, which works because long names come in
    // after the last statement. Gives null, with a warning where one is due, so callers just skip
    // the assignment.
    Signal* signalOf(uint32_t raw, const std::string& name, int line, const char* statement) {
        Message* m = messageById(raw, line, statement);
        if (!m) return nullptr;
        for (Signal& s : m->signals) {
            if (s.name == name) return &s;
        }
        warn(line, std::string(statement) + " of unknown signal " + name + " in " + m->name);
        return nullptr;
    }
    void warn(int line, const std::string& what) {
        warnings_.push_back(file_ + ":" + std::to_string(line) + ": " + what);
    }

    // ---- after the last statement ------------------------------------------------------------

    // The value of attribute `name` for an object: its own, else the default; the name of an
    // enum's value.
    std::optional<std::string> lookup(const std::map<std::string, std::string>& own,
                                      const std::string& name) const {
        std::string value;
        bool fromDefault = false;
        if (auto it = own.find(name); it != own.end()) {
            value = it->second;
        } else if (auto d = defaults_.find(name); d != defaults_.end()) {
            value = d->second.value;
            // A default written as a string already is the enum's name, so it is not taken as an
            // index: with the names "5" and "1", a default of "1" means the second. A default
            // written as a number is still an index.
            fromDefault = d->second.isString;
        } else {
            return std::nullopt;
        }
        auto e = enums_.find(name);
        if (e != enums_.end() && !fromDefault) {
            char* end = nullptr;
            const double index = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && *end == 0 && index >= 0 && index < e->second.size() &&
                index == static_cast<double>(static_cast<std::size_t>(index))) {
                return e->second[static_cast<std::size_t>(index)];
            }
        }
        return value;
    }
    // Gives no value for a missing or empty text or one with anything after the number, so "100
    // ms" counts as unset and not as 100.
    static std::optional<double> numberOf(const std::optional<std::string>& text) {
        if (!text) return std::nullopt;
        char* end = nullptr;
        const double v = std::strtod(text->c_str(), &end);
        if (end == text->c_str() || *end != 0) return std::nullopt;
        return v;
    }

    // Runs once after the last statement, and its order matters: the protocol type decides what is
    // J1939, that decides the size limits, and the multiplexing is matched by short names, so the
    // long names come last.
    void resolve() {
        db_.busType = lookup(global_, "BusType").value_or("");
        db_.protocolType = lookup(global_, "ProtocolType").value_or("");
        for (std::size_t mi = 0; mi < db_.messages.size(); ++mi) {
            Message& m = db_.messages[mi];
            m.cycleTime = numberOf(lookup(m.attributes, "GenMsgCycleTime"));
            m.frameFormat = lookup(m.attributes, "VFrameFormat").value_or("");
            // Either the message's own frame format or the protocol of the whole file can make it
            // J1939, but an 11-bit message does not become one.
            m.j1939 = m.extended && (m.frameFormat == "J1939PG" || db_.protocolType == "J1939");
            if (m.size > kMaxFrameSize && !m.j1939) {
                throw ParseError(file_, messageLines_[mi],
                                 "expected a message size of 0 to 64 bytes (more only for a J1939 "
                                 "message), found " +
                                     std::to_string(m.size) + " in message " + m.name);
            }
            for (Signal& s : m.signals)
                s.startValue = numberOf(lookup(s.attributes, "GenSigStartValue"));
            resolveMultiplexing(mi, m);
        }
        // Checked after the loop, when j1939 is set for all messages. The error gives the signal's
        // own SG_ line.
        for (const WideSignal& w : wideSignals_) {
            if (!db_.messages[w.message].j1939) {
                throw ParseError(file_, w.line,
                                 "expected signal " + w.signal +
                                     " to fit in 64 bytes (more only in a J1939 message)");
            }
        }
        useLongNames();
        db_.warnings = std::move(warnings_);
    }

    // Names past 32 characters live in attributes, the names in the statements cut short.
    void useLongNames() {
        auto longName = [](const std::map<std::string, std::string>& attributes,
                           const char* attribute, std::string& name) {
            const auto it = attributes.find(attribute);
            if (it != attributes.end() && !it->second.empty()) name = it->second;
        };
        // Applied wherever a node is mentioned, so that the node list, transmitters, senders and
        // receivers go on agreeing on a name.
        auto nodeName = [this, &longName](std::string& name) {
            const auto it = nodeAttributes_.find(name);
            if (it != nodeAttributes_.end()) longName(it->second, "SystemNodeLongSymbol", name);
        };
        for (std::string& node : db_.nodes)
            nodeName(node);
        for (Message& m : db_.messages) {
            longName(m.attributes, "SystemMessageLongSymbol", m.name);
            nodeName(m.transmitter);
            for (std::string& sender : m.senders)
                nodeName(sender);
            for (Signal& s : m.signals) {
                longName(s.attributes, "SystemSignalLongSymbol", s.name);
                for (std::string& receiver : s.receivers)
                    nodeName(receiver);
            }
        }
    }

    // Gives each multiplexed signal the index of its multiplexor in m.signals. SG_MUL_VAL_
    // statements go first and win; signals with a plain mN and no such statement then fall to the
    // message's M signal.
    void resolveMultiplexing(std::size_t mi, Message& m) {
        auto indexOf = [&m](const std::string& name) {
            for (std::size_t i = 0; i < m.signals.size(); ++i) {
                if (m.signals[i].name == name) return static_cast<int>(i);
            }
            return -1;
        };
        int plain = -1;  // the message's M signal
        for (std::size_t i = 0; i < m.signals.size(); ++i) {
            const Signal& s = m.signals[i];
            // A multiplexor without a value of its own is the M signal. One written mNM has its N
            // in simpleMux_ and is itself selected by another, so it is passed over.
            if (s.isMultiplexor && simpleMux_[{mi, s.name}] < 0) plain = static_cast<int>(i);
        }
        std::vector<bool> explicitMux(m.signals.size(), false);
        for (const MuxValue& v : muxValues_) {
            const bool extended = (v.message & 0x80000000u) != 0;
            if (m.id != (v.message & 0x7FFFFFFFu) || m.extended != extended) continue;
            const int child = indexOf(v.signal);
            const int parent = indexOf(v.multiplexor);
            if (child < 0 || parent < 0) {
                warn(v.line, "SG_MUL_VAL_ of unknown signal " +
                                 (child < 0 ? v.signal : v.multiplexor) + " in " + m.name);
                continue;
            }
            if (child == parent) {
                throw ParseError(file_, v.line,
                                 "expected a multiplexor other than " + v.signal + " itself");
            }
            Signal& s = m.signals[static_cast<std::size_t>(child)];
            // Several statements for one signal are fine as long as they name the same
            // multiplexor; their ranges add up.
            if (explicitMux[static_cast<std::size_t>(child)] && s.multiplexer != parent) {
                throw ParseError(file_, v.line,
                                 "expected one multiplexor for " + v.signal + ", found two");
            }
            // The first statement for a signal drops the selector from its mN, which the ranges
            // replace: m1 with a range 1-3 ends with just {1,3}. Later statements must not clear
            // again, or they would lose the ranges before them.
            if (!explicitMux[static_cast<std::size_t>(child)]) s.selectors.clear();
            explicitMux[static_cast<std::size_t>(child)] = true;
            s.multiplexer = parent;
            s.selectors.insert(s.selectors.end(), v.ranges.begin(), v.ranges.end());
            // Being named as a multiplexor is enough; the SG_ line need not have marked it with M.
            m.signals[static_cast<std::size_t>(parent)].isMultiplexor = true;
        }
        for (std::size_t i = 0; i < m.signals.size(); ++i) {
            Signal& s = m.signals[i];
            // What is left is a signal with mN and no statement of its own. With Mode M, A m0 and
            // B m1, both A and B get the index of Mode.
            if (explicitMux[i] || s.selectors.empty()) continue;
            if (plain < 0 || plain == static_cast<int>(i)) {
                throw ParseError(file_, messageLines_[mi],
                                 "expected a multiplexor (M) in message " + m.name +
                                     " for its multiplexed signal " + s.name);
            }
            s.multiplexer = plain;
        }
        std::string error;
        // Comes last because it follows the links set above, and so finds loops made by several
        // statements together. The error gives the BO_ line, as no one signal is to blame.
        if (!orderSignals(m, error)) throw ParseError(file_, messageLines_[mi], error);
    }

    static constexpr uint32_t kIndependentSignals = 0xC0000000u;

    Lexer lex_;
    const std::string& file_;
    Database db_;
    Message* current_ = nullptr;
    std::size_t currentIndex_ = 0;
    bool skipSignals_ = false;
    std::map<std::string, Assigned> defaults_;
    // Names by attribute, in the order of the definition, so that a position in the list is the
    // value in the file.
    std::map<std::string, std::vector<std::string>> enums_;
    std::map<std::string, std::string> global_;
    std::map<std::string, std::map<std::string, std::string>> nodeAttributes_;
    // The N of mN by message index and short signal name; -1 is stored for a signal without one.
    std::map<std::pair<std::size_t, std::string>, int> simpleMux_;
    std::vector<MuxValue> muxValues_;
    std::vector<std::string> warnings_;
    std::unordered_map<uint32_t, std::size_t> ids_;  // as written, bit 31 included
    std::vector<int> messageLines_;
    // Signals past 64 bytes, which only a J1939 message may have.
    struct WideSignal {
        std::size_t message;
        int line;
        std::string signal;
    };
    std::vector<WideSignal> wideSignals_;
};

// The tokens are views into the converted text, so it is held here until run() is done. The
// database has its own copies of names and texts and does not depend on it afterwards.
Database Database::parse(std::string_view text, const std::string& file) {
    const std::string utf8 = toUtf8(text);
    return Parser(utf8, file).run();
}

Database Database::load(const std::string& path) {
    // Opened as binary so the bytes reach toUtf8() unchanged on each platform; the lexer takes a
    // carriage return as a blank.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return parse(text.str(), path);
}

}  // namespace mivo::dbc
