/*
 * Turns C stdio writes into either complete lines or exceptions. printRecord feeds printLine,
 * which shares the locked writer writeWhole with note, while OutputFile keeps its own stream and
 * frees it in its destructor. Errors travel through errno from the failing call to reason, which
 * supplies the text of the thrown Failure. finishOutput belongs at the end of a command, after its
 * last write.
 */
#include "Output.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "CanLog.h"

namespace mivo::cli {

namespace {

// Zero means the stream failed without setting errno, so a general text stands in for strerror's.
std::string reason(int error) {
    return error ? std::strerror(error) : "write error";
}

// One locked write: a trace line from another thread cannot land inside it. False, with errno
// set, when the stream did not take all of it.
bool writeWhole(std::FILE* stream, const std::string& text) {
    flockfile(stream);
    // Cleared first, so that a value left by an earlier call is not reported as the cause of this
    // failure.
    errno = 0;
    const bool ok =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    // Kept across funlockfile, which may change errno before the caller reads it.
    const int error = errno;
    funlockfile(stream);
    errno = error;
    return ok;
}

}  // namespace

void printLine(const std::string& line) {
    if (!writeWhole(stdout, line + '\n')) {
        throw Failure("cannot write to standard output: " + reason(errno));
    }
}

void printRecord(bool json, const JsonLine& record, const std::string& text) {
    printLine(json ? record.str() : text);
}

void note(const std::string& text) {
    writeWhole(stderr, "mivo: " + text + '\n');  // nowhere left to tell a failure
}

void finishOutput() {
    errno = 0;
    // The error flag of a stream stays set after a failed write, so this also catches an earlier
    // loss when the flush itself succeeds. errno is then 0 and the message ends in "write error".
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::clearerr(stdout);
        throw Failure("cannot write to standard output: " + reason(error));
    }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) throw Failure("cannot write " + path + ": " + reason(errno));
}

OutputFile::~OutputFile() {
    if (file_) std::fclose(file_);
}

void OutputFile::writeLine(const std::string& line) {
    errno = 0;
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF ||
        std::fflush(file_) != 0) {
        throw Failure("cannot write " + path_ + ": " + reason(errno));
    }
}

int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

JsonLine& addCanFrame(JsonLine& line, const KorvelMivoSDK::can_message_t& m) {
    // The length of the data is capped at the 8 bytes of a classic frame, while "dlc" reports the
    // field as it came: a dlc of 12 prints as 12 with 8 bytes.
    const std::size_t shown = m.dlc > 8 ? 8 : m.dlc;
    return line.add("interface", interfaceName(m.port))
        .add("port", m.port)
        .add("id", m.mode == 0 ? m.id & 0x7FF : m.id & 0x1FFFFFFF)
        .add("extended", m.mode != 0)
        .add("rtr", m.rtr != 0)
        .add("dlc", m.dlc)
        .addHex("data", m.data.data(), m.rtr ? 0 : shown);
}

}  // namespace mivo::cli
