#include "output/Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/CanLog.h"

namespace mivo::cli {

namespace {

std::string reason(int error) {
    return error ? std::strerror(error) : "write error";
}

// One locked write: a trace line from another thread cannot land inside it. False, with errno
// set, when the stream did not take all of it.
bool writeWhole(std::FILE* stream, const std::string& text) {
    flockfile(stream);
    errno = 0;
    const bool ok =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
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
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::clearerr(stdout);
        throw Failure("cannot write to standard output: " + reason(error));
    }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    // Never through a symlink: in a shared directory another user could plant one that points
    // at a file of ours, which opening would truncate.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int error = errno;
        struct stat st {};
        if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw Failure("cannot write " + path +
                          ": it is a symlink, and logs are not written through one (name the "
                          "file itself)");
        }
        throw Failure("cannot write " + path + ": " + reason(error));
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::writeLine(const std::string& line) {
    const std::string text = line + '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : ENOSPC;
        std::string what = "cannot write " + path_ + ": " + reason(error);
        if (done > 0) {
            // A torn last line would read as a frame that never was: it is taken out again.
            const std::string number = std::to_string(lines_ + 1);
            what += ::ftruncate(fd_, size_) == 0
                        ? " (line " + number + " did not fit and was taken out)"
                        : " (line " + number + " is cut short)";
        }
        throw Failure(what);
    }
    size_ += static_cast<off_t>(done);
    ++lines_;
}

int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

JsonLine& addCanFrame(JsonLine& line, const KorvelMivoSDK::can_message_t& m) {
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
