// The bridge's outbox on disk: messages of records at QoS 1 or 2 that the broker has not
// taken, kept in files under a directory of the user's so that they outlive the broker's
// absence beyond the memory buffer and a restart of the bridge.
//
// The files are segments, `outbox-<number>.log`, written in order and read from the oldest;
// each starts with a line naming the client whose records it holds, then one line a message:
// `<checksum> <qos> <records> <topic>\t<payload>`. A line that does not read back (a bad
// checksum, a line cut short by a crash) is skipped and counted; a segment without the first
// line is set aside as `.bad`. The bound is on the bytes of all segments: beyond it the oldest
// segment goes, its records counted as dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::cli::bridge {

// FNV-1a, 32 bits: a cheap hash of bytes (client ids, the outbox's line checksums).
uint32_t fnv1a(std::string_view bytes);

// One message of records as the outbox keeps it.
struct Kept {
    std::string topic;
    std::string payload;
    int qos = 1;
    std::size_t records = 0;
};

class Outbox {
  public:
    // Opens `dir` (created 0700; a symlink, a directory of another user or one others may
    // write to is refused) and reads what an earlier run kept there for `clientId`. Throws
    // Failure when it cannot be used, or holds records of another client.
    Outbox(const std::string& dir, std::size_t maxBytes, const std::string& clientId);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Appends a message after the others; makes room by dropping the oldest segments. Returns
    // the records dropped for it (this one's too when it cannot fit at all).
    std::size_t push(const Kept& m);
    // Puts messages before all the others (ones handed to the broker and not confirmed when
    // the bridge stops); the records dropped to keep the bound.
    std::size_t pushFront(const std::vector<Kept>& messages);
    // The oldest message kept, or none; pop() takes it out.
    const Kept* front();
    void pop();
    bool empty() const { return messages_ == 0; }
    // Writes what is kept to the disk; false, with a note, when the disk did not take it.
    bool sync();

    std::size_t messages() const { return messages_; }
    std::size_t records() const { return records_; }
    std::size_t bytes() const { return bytes_; }
    // Lines that did not read back when the outbox was opened, skipped.
    std::size_t corrupt() const { return corrupt_; }
    // Records dropped as it was opened, to keep a bound lower than the last run's.
    std::size_t droppedAtOpen() const { return droppedAtOpen_; }
    const std::string& dir() const { return dir_; }

  private:
    struct Segment {
        uint64_t number = 0;
        std::size_t bytes = 0;     // the file's size
        std::size_t messages = 0;  // messages in it not yet taken
        std::size_t records = 0;
    };
    std::string fileName(uint64_t number) const;
    void scan(Segment& s);
    std::size_t dropFront();
    std::size_t makeRoom(std::size_t needed);
    int create(const std::string& name);
    void openTail(uint64_t number);
    bool write(int fd, const std::string& line, const std::string& name);
    std::string line(const Kept& m) const;
    void removeSegment(uint64_t number);
    void compactHead();
    bool readNext();

    std::string dir_;
    int dirFd_ = -1;
    std::size_t maxBytes_ = 0;
    std::size_t segmentBytes_ = 0;  // a segment is closed once it holds this many
    std::string clientId_;
    std::string header_;
    std::deque<Segment> segments_;  // oldest first; the last one is written to
    int tailFd_ = -1;               // the last segment, open for appending
    int headFd_ = -1;               // the first segment, open for reading
    std::string readBuffer_;        // read from the first segment
    std::size_t bufferStart_ = 0;   // the offset in the file of its first byte
    std::size_t readPos_ = 0;       // where in it the first line not taken starts
    bool skipping_ = false;         // in a line too long to be one of ours
    bool failing_ = false;          // the last write or create failed: noted once
    std::optional<Kept> front_;
    std::size_t frontLength_ = 0;  // the bytes of the front line, with its line end
    std::size_t messages_ = 0, records_ = 0, bytes_ = 0, corrupt_ = 0, droppedAtOpen_ = 0;
};

}  // namespace mivo::cli::bridge
