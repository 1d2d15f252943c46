/*
 * Keeps messages in numbered files under one directory and gives them back oldest first. The
 * constructor scans what is there and fills segments_ and the totals; push appends to the last
 * segment through tailFd_, while front, readNext and pop read the first through headFd_, and the
 * two may be the same file. bytes_, messages_ and records_ follow each change to segments_, so the
 * bound is checked without asking the disk. pop moves only a position in memory: until compactHead
 * rewrites the file or the segment is removed, a taken line is still on the disk.
 */
#include "Outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/Output.h"

namespace mivo::cli::bridge {

uint32_t fnv1a(std::string_view bytes) {
    uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which
        // would give another checksum for the same line. The product wraps modulo 2^32, as the
        // hash needs.
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return hash;
}

namespace {

// The first segment's number when there is none; those put in front count down from it.
constexpr uint64_t kFirstNumber = uint64_t{1} << 40;
// The longest line read back; longer ones are not the bridge's.
constexpr std::size_t kLineLimit = std::size_t{16} << 20;
// Files are read through stack buffers of this size, so a segment's length does not set the memory
// used.
constexpr std::size_t kChunk = 64 * 1024;
constexpr const char* kMagic = "mivo-outbox 1 ";

std::string systemError() {
    return std::strerror(errno);
}

// `outbox-<number>.log` -> number; 0 for any other name.
uint64_t segmentNumber(const char* name) {
    unsigned long long number = 0;
    int used = 0;
    // %n is stored only once ".log" has matched, so `used` stays 0 for other names and the end
    // check fails. "outbox-5.log" gives 5 with used 12; "outbox-5.log.bad" goes on after 12 and is
    // refused. The test of name[7] keeps out the blank or sign that %llu would accept before the
    // digits.
    if (std::sscanf(name, "outbox-%20llu.log%n", &number, &used) != 1 || name[used] != '\0' ||
        std::strncmp(name, "outbox-", 7) != 0 || name[7] < '0' || name[7] > '9') {
        return 0;
    }
    return number;
}

// One line without its line end: the message, or none when it does not read back.
std::optional<Kept> parseLine(std::string_view l) {
    // Eight digits and a space take 9 bytes, so at least 5 are left for the body and body[0] and
    // body[1] below are in range.
    if (l.size() < 14 || l[8] != ' ') return std::nullopt;
    uint32_t sum = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = l[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        // Eight digits of four bits fill the 32 bits exactly: "0000001f" gives 31. Capitals are
        // refused, since line() writes small letters.
        sum = sum << 4 | static_cast<uint32_t>(digit);
    }
    const std::string_view body = l.substr(9);
    if (fnv1a(body) != sum) return std::nullopt;
    Kept m;
    if ((body[0] != '1' && body[0] != '2') || body[1] != ' ') return std::nullopt;
    m.qos = body[0] - '0';
    std::size_t i = 2;
    // Stops after 20 digits (i from 2 to 21); a 21st then stands where the space must be and the
    // line is refused.
    while (i < body.size() && body[i] >= '0' && body[i] <= '9' && i < 22) {
        m.records = m.records * 10 + static_cast<std::size_t>(body[i] - '0');
        ++i;
    }
    if (i == 2 || i >= body.size() || body[i] != ' ') return std::nullopt;
    // The first tab ends the topic, so a payload may hold tabs itself. In "1 12 a/b\thi" the
    // digits end at i = 4 and the tab is at 8, so the topic is the 3 bytes from 5 on. An empty
    // topic is refused, an empty payload is not.
    const std::size_t tab = body.find('\t', i + 1);
    if (tab == std::string_view::npos || tab == i + 1) return std::nullopt;
    m.topic = std::string(body.substr(i + 1, tab - i - 1));
    m.payload = std::string(body.substr(tab + 1));
    return m;
}

}  // namespace

// A segment is an eighth of the bound, so dropping one loses only a part of what is kept; the
// floor of 1024 holds for small bounds (4000 / 8 = 500 becomes 1024). Each failure after the open
// closes dirFd_ by hand, because the destructor does not run when a constructor throws. No tail is
// opened here: the first push does that.
Outbox::Outbox(const std::string& dir, std::size_t maxBytes, const std::string& clientId)
    : dir_(dir),
      maxBytes_(maxBytes),
      segmentBytes_(std::max<std::size_t>(maxBytes / 8, 1024)),
      clientId_(clientId),
      header_(kMagic + clientId + "\n") {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Failure("cannot create the outbox " + dir + ": " + systemError());
    }
    // The files are later opened, renamed and removed relative to this descriptor, so they stay in
    // the directory checked here even if its path comes to name another.
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ < 0) {
        throw Failure(
            "cannot use the outbox " + dir + ": " +
            (errno == ELOOP || errno == ENOTDIR ? "not a directory (a symlink?)" : systemError()));
    }
    // Asks the open descriptor, not the path, so that what is checked is what is used.
    struct stat st {};
    if (::fstat(dirFd_, &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(dirFd_);
        throw Failure("the outbox " + dir +
                      " must be a directory of this user that others cannot write to");
    }
    std::vector<uint64_t> numbers;
    // closedir also closes the descriptor given to fdopendir; the duplicate keeps dirFd_ open.
    if (DIR* d = ::fdopendir(::dup(dirFd_))) {
        while (const dirent* e = ::readdir(d)) {
            if (const uint64_t n = segmentNumber(e->d_name)) numbers.push_back(n);
            // A rewrite a crash cut short: the file it was to replace is still there.
            const std::string name = e->d_name;
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".log.new") == 0) {
                ::unlinkat(dirFd_, name.c_str(), 0);
            }
        }
        ::closedir(d);
    }
    // readdir promises no order, and segments_ must run from the oldest. Sorting numbers rather
    // than names puts 9 before 10.
    std::sort(numbers.begin(), numbers.end());
    try {
        for (const uint64_t n : numbers) {
            Segment s;
            s.number = n;
            scan(s);
            if (s.messages == 0) {
                ::unlinkat(dirFd_, fileName(n).c_str(), 0);  // all taken, or nothing readable
                continue;
            }
            segments_.push_back(s);
            bytes_ += s.bytes;
            messages_ += s.messages;
            records_ += s.records;
        }
    } catch (...) {
        ::close(dirFd_);
        throw;
    }
    if (bytes_ > maxBytes_) {
        // A lower bound than the last run's: whole segments first, then the oldest lines of
        // the first one left, which is written again without them.
        while (bytes_ > maxBytes_ && segments_.size() > 1)
            droppedAtOpen_ += dropFront();
        // Lines popped from the first segment still count in bytes_ until compactHead. With a
        // header of 30 bytes, bufferStart_ 30 and readPos_ 200, 200 bytes are already passed and
        // are taken off here.
        const auto left = [this] {
            return headFd_ < 0 ? bytes_ : bytes_ - (bufferStart_ + readPos_ - header_.size());
        };
        // front() must come before the body, as it fills the front_ read there. pop() may take the
        // last message and its segment with it, which ends the loop.
        while (!segments_.empty() && left() > maxBytes_ && front()) {
            droppedAtOpen_ += front_->records;
            pop();
        }
        // Makes the drop real in the file and brings bytes_ back in line with it; without this a
        // restart would read the dropped lines again.
        compactHead();
        note("the outbox " + dir_ + " held more than --outbox-max: its oldest " +
             std::to_string(droppedAtOpen_) + " records went");
    }
}

Outbox::~Outbox() {
    if (headFd_ >= 0) ::close(headFd_);
    if (tailFd_ >= 0) ::close(tailFd_);
    if (dirFd_ >= 0) ::close(dirFd_);
}

std::string Outbox::fileName(uint64_t number) const {
    return "outbox-" + std::to_string(number) + ".log";
}

// Counts the messages a segment holds and the lines of it that do not read back.
void Outbox::scan(Segment& s) {
    const std::string name = fileName(s.number);
    const int fd = ::openat(dirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        ++corrupt_;
        note("skipped " + dir_ + "/" + name + ": not a file that can be read");
        return;
    }
    std::string lineText;
    bool first = true, overlong = false;
    char chunk[kChunk];
    ssize_t n = 0;
    // Handles the line gathered so far: the first is held against the header, later ones are
    // parsed and counted. `whole` is false for a last line without its line end, which counts as
    // corrupt even if the rest of it would parse. fd is closed before either throw, since the
    // handler below does not close it.
    const auto take = [&](bool whole) {
        if (first) {
            first = false;
            if (lineText + "\n" == header_) return;
            const bool another = lineText.rfind(kMagic, 0) == 0;
            ::close(fd);
            if (another) {
                throw Failure("the outbox " + dir_ + " holds records of the client " +
                              lineText.substr(std::strlen(kMagic)) +
                              "; give that client's --session or --client-id, or another "
                              "--outbox");
            }
            throw std::invalid_argument("no outbox header");
        }
        if (!whole || overlong) {
            ++corrupt_;
        } else if (const auto m = parseLine(lineText)) {
            ++s.messages;
            s.records += m->records;
        } else {
            ++corrupt_;
        }
    };
    try {
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
            s.bytes += static_cast<std::size_t>(n);
            for (ssize_t i = 0; i < n; ++i) {
                if (chunk[i] == '\n') {
                    take(true);
                    lineText.clear();
                    // Past the limit bytes are dropped and only the flag remembers them, so a file
                    // without line ends cannot fill the memory.
                    overlong = false;
                } else if (lineText.size() < kLineLimit) {
                    lineText += chunk[i];
                } else {
                    overlong = true;
                }
            }
        }
        // `first` sends an empty file through the header check too, so it is set aside like one
        // with a wrong first line.
        if (!lineText.empty() || first) take(false);  // cut short, or an empty file
    } catch (const std::invalid_argument&) {
        ++corrupt_;
        const std::string bad = name + ".bad";
        ::renameat(dirFd_, name.c_str(), dirFd_, bad.c_str());
        note("set aside " + dir_ + "/" + bad + ": not an outbox file of the bridge");
        // Forgets the bytes counted so far; with no messages the constructor leaves the segment
        // out of the totals.
        s = Segment{s.number};
        return;
    }
    ::close(fd);
}

// The inverse of parseLine, with the checksum over the body without its line end. QoS 1, 3
// records, topic a/b and payload hi make a body of 10 bytes and a line of 9 + 10 + 1 = 20. The
// zero padding of %08x keeps the separating space at index 8, where parseLine looks for it.
std::string Outbox::line(const Kept& m) const {
    std::string body =
        std::to_string(m.qos) + ' ' + std::to_string(m.records) + ' ' + m.topic + '\t' + m.payload;
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x ", fnv1a(body));
    return sum + body + '\n';
}

bool Outbox::write(int fd, const std::string& text, const std::string& name) {
    // The length to cut back to if the write fails half way; otherwise the next line would be
    // joined to the broken part and both would be lost.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // One note for a run of failures: failing_ stays set until a write or create succeeds.
            if (!failing_) {
                note("cannot write to " + dir_ + "/" + name + ": " + systemError() +
                     "; records that do not fit in memory are dropped, counted");
            }
            failing_ = true;
            if (before >= 0 && ::ftruncate(fd, before) != 0) {
                note("cannot take a part-written line out of " + dir_ + "/" + name);
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (failing_) note("the outbox " + dir_ + " takes records again");
    failing_ = false;
    return true;
}

// A new segment file, only ours to read and write; -1, with a note, when it cannot be made.
int Outbox::create(const std::string& name) {
    // O_EXCL makes a name already in use an error, so a new segment cannot overwrite an old one.
    const int fd = ::openat(dirFd_, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && !failing_) note("cannot create " + dir_ + "/" + name + ": " + systemError());
    failing_ = fd < 0;
    return fd;
}

// Success shows only in tailFd_, which is -1 after a failure. The segment is listed once its
// header is written, and the header's bytes count towards the bound.
void Outbox::openTail(uint64_t number) {
    if (tailFd_ >= 0) ::close(tailFd_);
    tailFd_ = -1;
    const std::string name = fileName(number);
    const int fd = create(name);
    if (fd < 0) return;
    if (!write(fd, header_, name)) {
        ::close(fd);
        ::unlinkat(dirFd_, name.c_str(), 0);
        return;
    }
    tailFd_ = fd;
    Segment s;
    s.number = number;
    s.bytes = header_.size();
    segments_.push_back(s);
    bytes_ += s.bytes;
}

// Closes whichever descriptors point into the segment before its file goes; a lone segment may
// have both. The number is taken by value because callers pass it out of the very element that is
// erased here.
void Outbox::removeSegment(uint64_t number) {
    const auto it = std::find_if(segments_.begin(), segments_.end(),
                                 [&](const Segment& s) { return s.number == number; });
    if (it == segments_.end()) return;
    if (it == segments_.begin() && headFd_ >= 0) {
        ::close(headFd_);
        headFd_ = -1;
        readBuffer_.clear();
        readPos_ = 0;
        front_.reset();
    }
    if (std::next(it) == segments_.end() && tailFd_ >= 0) {
        ::close(tailFd_);
        tailFd_ = -1;
    }
    ::unlinkat(dirFd_, fileName(number).c_str(), 0);
    bytes_ -= it->bytes;
    messages_ -= it->messages;
    records_ -= it->records;
    segments_.erase(it);
}

std::size_t Outbox::dropFront() {
    if (segments_.empty()) return 0;
    // Must be read before the removal, which erases the element. Messages already popped are no
    // longer in this count.
    const std::size_t records = segments_.front().records;
    removeSegment(segments_.front().number);
    return records;
}

// Frees whole segments, so it may drop far more than `needed`, and may even drop the one being
// written to; push therefore looks at tailFd_ again afterwards.
std::size_t Outbox::makeRoom(std::size_t needed) {
    std::size_t dropped = 0;
    while (bytes_ + needed > maxBytes_ && !segments_.empty()) {
        // The segment written to stays while it is empty: it is where the message goes.
        if (segments_.size() == 1 && segments_.front().messages == 0 && tailFd_ >= 0) break;
        dropped += dropFront();
    }
    return dropped;
}

std::size_t Outbox::push(const Kept& m) {
    const std::string text = line(m);
    // A line end in the payload would split the line when read back. The last test makes sure the
    // message fits next to a header alone, so the loop below can end: with all else dropped there
    // is room.
    if (m.payload.find('\n') != std::string::npos || text.size() > kLineLimit ||
        text.size() + header_.size() > maxBytes_) {
        return m.records;  // cannot be kept as a line of its own
    }
    std::size_t dropped = 0;
    while (true) {
        // After a restart tailFd_ is -1, so writing starts in a new file and not behind a line
        // that a crash may have cut short. The size is tested before the append: with a limit of
        // 1024, a segment of 1000 bytes still takes a line of 300 and the next push opens another.
        if (tailFd_ < 0 || segments_.back().bytes >= segmentBytes_) {
            openTail(segments_.empty() ? kFirstNumber : segments_.back().number + 1);
            if (tailFd_ < 0) return dropped + m.records;
        }
        // Tested after openTail, whose header has just added to bytes_.
        if (bytes_ + text.size() <= maxBytes_) break;
        dropped += makeRoom(text.size());
    }
    Segment& s = segments_.back();
    if (!write(tailFd_, text, fileName(s.number))) return dropped + m.records;
    s.bytes += text.size();
    ++s.messages;
    s.records += m.records;
    bytes_ += text.size();
    ++messages_;
    records_ += m.records;
    return dropped;
}

std::size_t Outbox::pushFront(const std::vector<Kept>& messages) {
    if (messages.empty()) return 0;
    if (segments_.empty()) {
        std::size_t dropped = 0;
        for (const Kept& m : messages)
            dropped += push(m);
        return dropped;
    }
    // The open reader belongs to the present first segment. It has to be closed, and its taken
    // lines removed, before another segment goes in front.
    compactHead();
    // One below the first, so that the sort at the next start puts these messages first again.
    const uint64_t number = segments_.front().number - 1;
    const std::string name = fileName(number);
    std::size_t all = 0;
    for (const Kept& m : messages)
        all += m.records;
    const int fd = create(name);
    if (fd < 0) return all;
    std::string text = header_;
    Segment s;
    s.number = number;
    for (const Kept& m : messages) {
        // Left out of the file, and so counted as dropped through `all - s.records`.
        if (m.payload.find('\n') != std::string::npos) continue;
        text += line(m);
        ++s.messages;
        s.records += m.records;
    }
    // The file is listed only once it is on the disk; otherwise it is removed and all its records
    // are reported as dropped.
    const bool written = write(fd, text, name) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlinkat(dirFd_, name.c_str(), 0);
        return all;
    }
    s.bytes = text.size();
    segments_.push_front(s);
    bytes_ += s.bytes;
    messages_ += s.messages;
    records_ += s.records;
    std::size_t dropped = all - s.records;
    // Drops from the front, so the segment just written is the first to go when the bound is
    // passed.
    while (bytes_ > maxBytes_ && !segments_.empty())
        dropped += dropFront();
    return dropped;
}

// Rewrites the first segment without the lines already taken, so that a restart does not
// send them again.
void Outbox::compactHead() {
    if (headFd_ < 0 || segments_.empty()) return;
    Segment& s = segments_.front();
    // The offset of the first line not taken. A message front() has shown but pop() has not
    // removed lies at or after it and is kept.
    const std::size_t start = bufferStart_ + readPos_;
    if (start > header_.size()) {
        const std::string name = fileName(s.number);
        const std::string temporary = name + ".new";
        const int fd = ::openat(dirFd_, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && write(fd, header_, temporary);
        std::size_t size = header_.size();
        char chunk[kChunk];
        // Copies the rest byte for byte, including lines appended through tailFd_. With a header
        // of 30, start 500 and a file of 1000 bytes, the new file has 530 and bytes_ falls by 470.
        for (off_t at = static_cast<off_t>(start); ok;) {
            const ssize_t n = ::pread(headFd_, chunk, sizeof chunk, at);
            if (n <= 0) break;
            ok = write(fd, std::string(chunk, static_cast<std::size_t>(n)), temporary);
            at += n;
            size += static_cast<std::size_t>(n);
        }
        // Synced before the rename, so a crash leaves the old file or the full new one under the
        // name.
        ok = ok && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (ok && ::renameat(dirFd_, temporary.c_str(), dirFd_, name.c_str()) == 0) {
            bytes_ = bytes_ - s.bytes + size;
            s.bytes = size;
            // A lone segment is also the one written to, and tailFd_ still points at the replaced
            // file; lines appended there would vanish with it. If the reopening fails, tailFd_ is
            // -1 and push starts a new segment.
            if (segments_.size() == 1 && tailFd_ >= 0) {
                ::close(tailFd_);
                tailFd_ =
                    ::openat(dirFd_, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            }
        } else {
            ::unlinkat(dirFd_, temporary.c_str(), 0);
            note("cannot rewrite " + dir_ + "/" + name +
                 "; records already sent will be sent again");
        }
    }
    ::close(headFd_);
    headFd_ = -1;
    readBuffer_.clear();
    readPos_ = 0;
    bufferStart_ = 0;
    // The next front() opens the file and parses the message again; a pointer got from front()
    // earlier is no longer valid.
    front_.reset();
}

bool Outbox::sync() {
    // Comes first because it may replace the tail's file, and with it the descriptor synced below.
    compactHead();
    if (tailFd_ >= 0 && ::fsync(tailFd_) != 0) {
        note("cannot write the outbox " + dir_ + " to the disk: " + systemError());
        return false;
    }
    return true;
}

bool Outbox::readNext() {
    // Goes on over bad lines and finished segments until a line parses. Stopping at no messages
    // keeps a tail that holds only its header from being read to its end and removed.
    while (messages_ > 0 && !segments_.empty()) {
        if (headFd_ < 0) {
            headFd_ = ::openat(dirFd_, fileName(segments_.front().number).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (headFd_ < 0) {
                note("cannot read " + dir_ + "/" + fileName(segments_.front().number) + ": " +
                     systemError() + "; its records are lost");
                dropFront();
                continue;
            }
            // Reading starts behind the header, which scan has checked or openTail and pushFront
            // have written.
            bufferStart_ = header_.size();
            readBuffer_.clear();
            readPos_ = 0;
            skipping_ = false;
        }
        const std::size_t end = readBuffer_.find('\n', readPos_);
        if (end == std::string::npos) {
            // Keep the part of a line not yet complete, and read on.
            readBuffer_.erase(0, readPos_);
            // Moves with the erased bytes, so bufferStart_ plus the buffer's size stays the next
            // offset to read. From 30, with 65536 bytes buffered and readPos_ 65000, 536 bytes
            // stay, bufferStart_ is 65030 and reading goes on at 65566.
            bufferStart_ += readPos_;
            readPos_ = 0;
            if (readBuffer_.size() > kLineLimit) {
                bufferStart_ += readBuffer_.size();
                readBuffer_.clear();
                // The start of the line is gone, so what comes up to its line end must be passed
                // over and not parsed.
                skipping_ = true;
            }
            char chunk[kChunk];
            const ssize_t n = ::pread(headFd_, chunk, sizeof chunk,
                                      static_cast<off_t>(bufferStart_ + readBuffer_.size()));
            if (n > 0) {
                readBuffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            // The end of the file: what is left of it was counted as it was opened.
            removeSegment(segments_.front().number);
            continue;
        }
        const std::string_view text(readBuffer_.data() + readPos_, end - readPos_);
        const std::size_t length = end + 1 - readPos_;
        if (skipping_) {
            skipping_ = false;
            readPos_ += length;
            continue;
        }
        if (auto m = parseLine(text)) {
            front_ = std::move(*m);
            // readPos_ stays at the start of the line; pop() adds this length, so an unpopped
            // message is not lost to compactHead.
            frontLength_ = length;
            return true;
        }
        readPos_ += length;  // counted as the outbox was opened
    }
    return false;
}

// Gives the same message until pop() takes it. The pointer leads into front_, so pop, sync,
// pushFront, or a push that drops the first segment ends its use.
const Kept* Outbox::front() {
    if (!front_ && !readNext()) return nullptr;
    return &*front_;
}

// Does nothing unless front() has loaded a message, so each pop needs a front() before it.
void Outbox::pop() {
    if (!front_ || segments_.empty()) return;
    Segment& s = segments_.front();
    --s.messages;
    // The counts are unsigned; the minimum keeps them from wrapping below zero.
    s.records -= std::min(s.records, front_->records);
    --messages_;
    records_ -= std::min(records_, front_->records);
    readPos_ += frontLength_;
    front_.reset();
    // Also removes the segment being written to once it is drained; the next push then opens a new
    // one.
    if (s.messages == 0) removeSegment(s.number);
}

}  // namespace mivo::cli::bridge
