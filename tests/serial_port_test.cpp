// The serial port against a pseudo-terminal whose master stands in for the box. Only the
// kernel's termios2 is used here, since <termios.h> cannot share a file with <asm/termbits.h>.
#include "core/serial/SerialPort.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using mivo::serial::listPorts;
using mivo::serial::SerialPort;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Every wait in this file is bounded by this, so a fault fails the test instead of hanging it.
constexpr auto kPatience = 5s;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Thread count before a port is opened; a throwaway thread first lets a sanitizer start its
// helper threads so that they don't show up later as ours. A joined thread stays listed until
// the kernel has reaped it, which under load comes a while after the join returns.
int baselineThreads() {
    pid_t tid = 0;
    std::thread([&tid] { tid = ::gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    EXPECT_TRUE(waitUntil([&] { return ::access(task.c_str(), F_OK) != 0; }));
    return threadCount();
}

termios2 lineOf(int fd) {
    termios2 t{};
    EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
    return t;
}

// A pseudo-terminal: the test keeps the master as the far end, and a second descriptor on the
// slave (opened before the port takes it exclusively) to inspect and spoil line settings.
class Pty {
  public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
        side_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (side_ >= 0) ::close(side_);
        closeMaster();
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && side_ >= 0; }
    const std::string& path() const { return path_; }
    int side() const { return side_; }

    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    bool send(const Bytes& b) const {
        return ::write(master_, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    }
    // Up to `n` bytes the port wrote, fewer if they stop coming.
    Bytes receive(std::size_t n) const {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[4096];
            const std::size_t want = std::min(sizeof buf, n - out.size());
            const ssize_t got = ::read(master_, buf, want);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    bool masterReadable() const {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // Leaves the slave in the state a previous user might have: cooked, 7E2, flow control.
    void spoilLine() const {
        termios2 t = lineOf(side_);
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
        t.c_iflag |= IXON | IXOFF | ICRNL | INLCR;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
        EXPECT_EQ(::ioctl(side_, TCSETS2, &t), 0);
    }

  private:
    int master_ = -1;
    int side_ = -1;
    std::string path_;
};

// What a handler saw: every call reads all that waits, as the engine's handler does.
struct Inbox {
    std::mutex mutex;
    Bytes bytes;
    int calls = 0;

    SerialPort::ReceiveHandler handler() {
        return [this](SerialPort& port) { take(port); };
    }
    void take(SerialPort& port) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
        }
        // Reading outside the lock keeps a stuck read from also stalling the test's waits.
        uint8_t buf[512];
        for (int got; (got = port.read(buf, sizeof buf)) > 0;) {
            std::lock_guard<std::mutex> lock(mutex);
            bytes.insert(bytes.end(), buf, buf + got);
        }
    }
    Bytes seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    int callCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    bool waitFor(std::size_t n) {
        return waitUntil([&] { return seen().size() >= n; });
    }
};

// ---------------------------------------------------------------------------------------------
// Port list

// A sysfs-like tree: class/tty/<name> links to devices/<name>, whose `device` links to a
// hardware node. `drivers` binds that node and its parents, innermost first: {"ftdi_sio"} as
// USB serial has it, {"serial8250"} for a UART on older kernels, {"port", "ctrl", "serial8250"}
// on kernels with serial-core port devices.
class SysfsTree {
  public:
    SysfsTree() {
        char tmpl[] = "/tmp/serial-sysfs-XXXXXX";
        root_ = ::mkdtemp(tmpl) ? tmpl : "";
        std::filesystem::create_directories(classDir());
    }
    ~SysfsTree() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    std::string classDir() const { return root_ + "/class/tty"; }

    void virtualTty(const std::string& name) const {
        std::filesystem::create_directories(root_ + "/devices/virtual/" + name);
        std::filesystem::create_directory_symlink("../../devices/virtual/" + name,
                                                  classDir() + "/" + name);
    }
    // `type` < 0 leaves the attribute out, as USB serial drivers do.
    void port(const std::string& name, const std::vector<std::string>& drivers,
              int type = -1) const {
        namespace fs = std::filesystem;
        const std::string node = root_ + "/devices/" + name;
        fs::create_directories(node);
        std::string hw = root_ + "/hw/" + name;
        std::vector<std::string> levels;
        for (std::size_t i = drivers.size(); i-- > 0;) {
            hw += "/level" + std::to_string(i);
            levels.insert(levels.begin(), hw);
        }
        fs::create_directories(hw);
        for (std::size_t i = 0; i < drivers.size(); ++i) {
            fs::create_directories(root_ + "/drivers/" + drivers[i]);
            fs::create_directory_symlink(root_ + "/drivers/" + drivers[i], levels[i] + "/driver");
        }
        fs::create_directory_symlink(hw, node + "/device");
        if (type >= 0) std::ofstream(node + "/type") << type << "\n";
        fs::create_directory_symlink("../../devices/" + name, classDir() + "/" + name);
    }

  private:
    std::string root_;
};

TEST(ListPorts, KeepsHardwareAndLeavesOutVirtualTtysAndEmptyUartSlots) {
    SysfsTree sys;
    for (const char* v : {"tty", "tty0", "tty1", "console", "ptmx", "ttyprintk"})
        sys.virtualTty(v);
    sys.port("ttyUSB0", {"ftdi_sio", "usb"});
    sys.port("ttyACM0", {"cdc_acm", "usb"});
    sys.port("ttyAMA0", {"uart-pl011"}, 0);  // type 0 only means "empty" under the 8250 driver
    sys.port("ttyS0", {"serial8250"}, 4);    // a 16550A that answered
    sys.port("ttyS1", {"serial8250"}, 0);    // a slot without a UART
    sys.port("ttyS3", {"serial8250"}, 0);
    sys.port("ttyS4", {"port", "ctrl", "serial"}, 0);  // PNP-probed: not the 8250 platform driver
    sys.port("ttyS5", {"port", "ctrl", "serial8250"}, 4);
    sys.port("ttyS6", {"port", "ctrl", "serial8250"}, 0);

    EXPECT_EQ(listPorts(sys.classDir(), "/dev"),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyAMA0", "/dev/ttyS0", "/dev/ttyS4",
                                        "/dev/ttyS5", "/dev/ttyUSB0"}));
}

TEST(ListPorts, SortsNumbersByValue) {
    SysfsTree sys;
    for (const char* n : {"ttyUSB10", "ttyS10", "ttyUSB2", "ttyS2", "ttyS1", "ttyACM1", "ttyUSB02"})
        sys.port(n, {"some_driver"});

    EXPECT_EQ(
        listPorts(sys.classDir(), "/x/dev"),
        (std::vector<std::string>{"/x/dev/ttyACM1", "/x/dev/ttyS1", "/x/dev/ttyS2", "/x/dev/ttyS10",
                                  "/x/dev/ttyUSB02", "/x/dev/ttyUSB2", "/x/dev/ttyUSB10"}));
}

TEST(ListPorts, UnreadableSysfsIsAFailureNotAnEmptyList) {
    EXPECT_THROW(listPorts("/nonexistent/sys/class/tty", "/dev"), std::system_error);
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(SerialPortOpen, SetsTheExactRateAndARawLine) {
    // 512000 and 250000 have no Bxxx constant and only come out right through BOTHER.
    for (const int baud : {921600, 512000, 250000, 115200, 9600}) {
        SCOPED_TRACE(baud);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        pty.spoilLine();
        auto port = std::make_shared<SerialPort>();
        ASSERT_TRUE(port->open(pty.path(), baud));

        const termios2 t = lineOf(pty.side());
        EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(baud));
        EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(baud));
        EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST(SerialPortOpen, PassesEveryByteValueUnchangedBothWays) {
    // CR, LF, ^C, ^D, ^Z, XON, XOFF, DEL, NUL, 0xFF: each one some cooked setting acts on.
    const Bytes awkward{0x0D, 0x0A, 0x03, 0x04, 0x1A, 0x11, 0x13, 0x7F, 0x00, 0xFF, 0x1C, 0x0D};
    Pty pty;
    ASSERT_TRUE(pty.ok());
    pty.spoilLine();
    Inbox inbox;
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler(inbox.handler());
    ASSERT_TRUE(port->open(pty.path(), 921600));

    ASSERT_TRUE(pty.send(awkward));
    ASSERT_TRUE(inbox.waitFor(awkward.size()));
    EXPECT_EQ(inbox.seen(), awkward);

    ASSERT_TRUE(port->write(awkward.data(), awkward.size()));
    EXPECT_EQ(pty.receive(awkward.size()), awkward);  // an added CR would shift the rest
}

TEST(SerialPortOpen, RefusesPathsAndRatesItCannotUse) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const struct {
        const char* what;
        std::string path;
        int baud;
    } cases[] = {
        {"missing path", "/dev/does-not-exist-serial", 115200},
        {"not a terminal", "/dev/null", 115200},
        {"zero rate", pty.path(), 0},
        {"negative rate", pty.path(), -9600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto port = std::make_shared<SerialPort>();
        EXPECT_FALSE(port->open(c.path, c.baud));
        EXPECT_FALSE(port->isOpen());
        EXPECT_FALSE(port->write(reinterpret_cast<const uint8_t*>("abc"), 3));
    }
    // Nothing above may have left the pty locked.
    auto port = std::make_shared<SerialPort>();
    EXPECT_TRUE(port->open(pty.path(), 115200));
}

TEST(SerialPortOpen, AnotherHolderKeepsThePortUntilItLetsGo) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    auto first = std::make_shared<SerialPort>();
    auto second = std::make_shared<SerialPort>();
    ASSERT_TRUE(first->open(pty.path(), 115200));
    EXPECT_FALSE(second->open(pty.path(), 115200));
    EXPECT_FALSE(second->isOpen());

    // The refused open must not have disturbed the holder.
    const Bytes ping{1, 2, 3};
    EXPECT_TRUE(first->write(ping.data(), ping.size()));
    EXPECT_EQ(pty.receive(ping.size()), ping);
    EXPECT_EQ(lineOf(pty.side()).c_ospeed, 115200u);

    first->close();
    EXPECT_TRUE(second->open(pty.path(), 115200));

    // A lock held by another program counts the same.
    second->close();
    ASSERT_EQ(::flock(pty.side(), LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(first->open(pty.path(), 115200));
    ASSERT_EQ(::flock(pty.side(), LOCK_UN), 0);
    EXPECT_TRUE(first->open(pty.path(), 115200));
}

TEST(SerialPortOpen, SecondOpenOnOneObjectIsRefusedAndTheFirstStays) {
    Pty pty, other;
    ASSERT_TRUE(pty.ok() && other.ok());
    Inbox inbox;
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler(inbox.handler());
    ASSERT_TRUE(port->open(pty.path(), 921600));
    EXPECT_FALSE(port->open(pty.path(), 115200));
    EXPECT_FALSE(port->open(other.path(), 115200));

    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(port->name(), pty.path());
    EXPECT_EQ(lineOf(pty.side()).c_ospeed, 921600u);
    ASSERT_TRUE(pty.send({7, 8, 9}));
    ASSERT_TRUE(inbox.waitFor(3));
    EXPECT_EQ(inbox.callCount(), 1);  // a second notification thread would show up here
    const Bytes out{4, 5, 6};
    EXPECT_TRUE(port->write(out.data(), out.size()));
    EXPECT_EQ(pty.receive(3), out);
    // The other pty was never touched.
    EXPECT_EQ(::flock(other.side(), LOCK_EX | LOCK_NB), 0);
}

TEST(SerialPortOpen, ObjectNotOwnedBySharedPtrIsRefused) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialPort loose;
    EXPECT_FALSE(loose.open(pty.path(), 115200));
    EXPECT_FALSE(loose.isOpen());
}

// ---------------------------------------------------------------------------------------------
// Receiving

TEST(SerialPortReceive, OneOrTwoBytesAloneAreHandedOverWithoutMoreTraffic) {
    for (const Bytes& tail : {Bytes{0xA1}, Bytes{0xA1, 0xA2}}) {
        SCOPED_TRACE(tail.size());
        Pty pty;
        ASSERT_TRUE(pty.ok());
        Inbox inbox;
        auto port = std::make_shared<SerialPort>();
        port->setReceiveHandler(inbox.handler());
        ASSERT_TRUE(port->open(pty.path(), 921600));

        ASSERT_TRUE(pty.send({1, 2, 3, 4}));
        ASSERT_TRUE(inbox.waitFor(4));
        ASSERT_TRUE(pty.send(tail));
        ASSERT_TRUE(inbox.waitFor(4 + tail.size()));
        ASSERT_TRUE(pty.send({5, 6, 7}));
        ASSERT_TRUE(inbox.waitFor(7 + tail.size()));
        Bytes all{1, 2, 3, 4};
        all.insert(all.end(), tail.begin(), tail.end());
        all.insert(all.end(), {5, 6, 7});
        EXPECT_EQ(inbox.seen(), all);
    }
}

TEST(SerialPortReceive, HandlerIsTakenAtOpen) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Inbox before, after;
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler(before.handler());
    ASSERT_TRUE(port->open(pty.path(), 115200));
    port->setReceiveHandler(after.handler());

    ASSERT_TRUE(pty.send({1, 2, 3}));
    ASSERT_TRUE(before.waitFor(3));
    port->close();
    ASSERT_TRUE(port->open(pty.path(), 115200));
    ASSERT_TRUE(pty.send({4, 5, 6}));
    ASSERT_TRUE(after.waitFor(3));
    EXPECT_EQ(before.seen(), (Bytes{1, 2, 3}));
    EXPECT_EQ(after.seen(), (Bytes{4, 5, 6}));
}

TEST(SerialPortReceive, ThrowingHandlerDoesNotEndDelivery) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Inbox inbox;
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler([&inbox](SerialPort& p) {
        inbox.take(p);
        throw std::runtime_error("handler failed");
    });
    ASSERT_TRUE(port->open(pty.path(), 115200));

    ASSERT_TRUE(pty.send({1, 2, 3}));
    ASSERT_TRUE(inbox.waitFor(3));
    ASSERT_TRUE(pty.send({4, 5, 6}));
    ASSERT_TRUE(inbox.waitFor(6));
    EXPECT_EQ(inbox.seen(), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(port->lost());
}

TEST(SerialPortReceive, ReadingIsNotHeldUpByABlockedWrite) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Inbox inbox;
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler(inbox.handler());
    ASSERT_TRUE(port->open(pty.path(), 921600));
    port->setWriteStall(std::chrono::minutes(1));  // the close of the master ends it

    // Far more than the pty buffers while the master reads nothing: the write blocks.
    const Bytes big(4 << 20, 0x55);
    std::atomic<bool> writeDone{false};
    std::thread writer([&] {
        port->write(big.data(), big.size());
        writeDone = true;
    });
    ASSERT_TRUE(waitUntil([&] { return pty.masterReadable(); }));

    ASSERT_TRUE(pty.send({1, 2, 3}));
    EXPECT_TRUE(inbox.waitFor(3));
    EXPECT_FALSE(writeDone.load());  // else the write was not in the way at all

    pty.closeMaster();  // ends the write
    writer.join();
    EXPECT_EQ(inbox.seen(), (Bytes{1, 2, 3}));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(SerialPortWrite, LargeWriteArrivesWholeAndInOrder) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    auto port = std::make_shared<SerialPort>();
    ASSERT_TRUE(port->open(pty.path(), 921600));

    Bytes data(256 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::atomic<bool> ok{false};
    std::thread writer([&] { ok = port->write(data.data(), data.size()); });
    const Bytes got = pty.receive(data.size());
    if (got.size() < data.size()) pty.closeMaster();  // unblock a stuck write before joining
    writer.join();
    EXPECT_TRUE(ok.load());
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
}

// A program that sends its last frames and closes at once (a one-shot command line tool) must
// not lose them: what the far end has not read yet when the port closes still reaches it.
TEST(SerialPortWrite, BytesWrittenJustBeforeACloseStillArrive) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    auto port = std::make_shared<SerialPort>();
    ASSERT_TRUE(port->open(pty.path(), 921600));
    Bytes data(4096);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13);
    ASSERT_TRUE(port->write(data.data(), data.size()));
    port->close();
    const Bytes got = pty.receive(data.size());
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
}

TEST(SerialPortWrite, ClosedPortDoesNoIo) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    auto port = std::make_shared<SerialPort>();
    const uint8_t byte = 0x42;
    uint8_t buf[8];
    EXPECT_FALSE(port->write(&byte, 1));
    EXPECT_EQ(port->read(buf, sizeof buf), 0);
    EXPECT_EQ(port->bytesToRead(), 0);

    ASSERT_TRUE(port->open(pty.path(), 115200));
    ASSERT_TRUE(pty.send({1, 2}));
    ASSERT_TRUE(waitUntil([&] { return port->bytesToRead() == 2; }));
    port->close();
    EXPECT_FALSE(port->isOpen());
    EXPECT_FALSE(port->write(&byte, 1));
    EXPECT_EQ(port->read(buf, sizeof buf), 0);
    EXPECT_EQ(port->bytesToRead(), 0);
    EXPECT_FALSE(pty.masterReadable());
}

// ---------------------------------------------------------------------------------------------
// Losing the far end, closing, and owners going away

TEST(SerialPortLifetime, FarEndGoneEndsTheThreadAndFailsWrites) {
    // Without a handler the thread watches for hang-up alone; it must still notice.
    for (const bool withHandler : {true, false}) {
        SCOPED_TRACE(withHandler ? "with handler" : "without handler");
        Pty pty;
        ASSERT_TRUE(pty.ok());
        Inbox inbox;
        const int threads = baselineThreads();
        auto port = std::make_shared<SerialPort>();
        if (withHandler) port->setReceiveHandler(inbox.handler());
        ASSERT_TRUE(port->open(pty.path(), 115200));
        EXPECT_EQ(threadCount(), threads + 1);

        pty.closeMaster();
        ASSERT_TRUE(waitUntil([&] { return port->lost(); }));
        // A thread still alive here would be one spinning on the hang-up.
        EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }));
        EXPECT_TRUE(port->isOpen());
        const Bytes out{1, 2, 3};
        EXPECT_FALSE(port->write(out.data(), out.size()));
        // The handler's one last call at the loss, to read what is left.
        EXPECT_EQ(inbox.callCount(), withHandler ? 1 : 0);

        port->close();
        EXPECT_FALSE(port->isOpen());
        EXPECT_FALSE(port->write(out.data(), out.size()));
        EXPECT_EQ(::flock(pty.side(), LOCK_EX | LOCK_NB), 0);  // the lock went with the close
    }
}

TEST(SerialPortLifetime, CloseWaitsForARunningHandler) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    std::atomic<bool> inHandler{false}, closing{false};
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler([&](SerialPort& p) {
        inHandler = true;
        waitUntil([&] { return closing.load(); });
        std::this_thread::sleep_for(20ms);
        uint8_t buf[8];
        p.read(buf, sizeof buf);
        inHandler = false;
    });
    ASSERT_TRUE(port->open(pty.path(), 115200));
    ASSERT_TRUE(pty.send({1, 2, 3}));
    ASSERT_TRUE(waitUntil([&] { return inHandler.load(); }));

    closing = true;
    port->close();
    EXPECT_FALSE(inHandler.load());
}

TEST(SerialPortLifetime, CloseFromInsideTheHandler) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int threads = baselineThreads();
    std::atomic<int> calls{0};
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler([&](SerialPort& p) {
        ++calls;
        p.close();
        EXPECT_FALSE(p.isOpen());
        uint8_t buf[8];
        EXPECT_EQ(p.read(buf, sizeof buf), 0);
    });
    ASSERT_TRUE(port->open(pty.path(), 115200));
    ASSERT_TRUE(pty.send({1, 2, 3, 4, 5, 6}));

    ASSERT_TRUE(waitUntil([&] { return !port->isOpen(); }));
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }));
    EXPECT_EQ(calls.load(), 1);
    port->close();  // a second close is harmless
    auto next = std::make_shared<SerialPort>();
    EXPECT_TRUE(next->open(pty.path(), 115200));
}

TEST(SerialPortLifetime, ReopenFromInsideTheHandler) {
    // The new descriptor may get the old number; the old thread must leave it alone.
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int threads = baselineThreads();
    Inbox inbox;
    std::atomic<bool> reopening{false}, reopened{false};
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler([&](SerialPort& p) {
        inbox.take(p);
        if (reopening.exchange(true)) return;
        p.close();
        EXPECT_TRUE(p.open(pty.path(), 115200));
        reopened = true;
    });
    ASSERT_TRUE(port->open(pty.path(), 921600));
    ASSERT_TRUE(pty.send({1, 2, 3}));
    // Only then the next bytes: the open discards what came before it.
    ASSERT_TRUE(waitUntil([&] { return reopened.load(); }));

    ASSERT_TRUE(pty.send({4, 5, 6}));
    ASSERT_TRUE(inbox.waitFor(6));
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(lineOf(pty.side()).c_ospeed, 115200u);
    EXPECT_EQ(inbox.seen(), (Bytes{1, 2, 3, 4, 5, 6}));
    const Bytes out{9, 9, 9};
    EXPECT_TRUE(port->write(out.data(), out.size()));
    EXPECT_EQ(pty.receive(3), out);
    port->close();
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }));  // the old thread too
}

TEST(SerialPortLifetime, OwnerDroppingItInsideTheHandler) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int threads = baselineThreads();
    std::mutex ownerMutex;
    auto owner = std::make_shared<SerialPort>();
    std::atomic<int> afterDrop{-1};
    owner->setReceiveHandler([&](SerialPort& p) {
        {
            std::lock_guard<std::mutex> lock(ownerMutex);
            owner.reset();
        }
        // Still alive for the rest of the call; the sanitizers catch it otherwise.
        afterDrop = p.bytesToRead();
        uint8_t buf[8];
        p.read(buf, sizeof buf);
    });
    ASSERT_TRUE(owner->open(pty.path(), 115200));
    ASSERT_TRUE(pty.send({1, 2, 3}));

    ASSERT_TRUE(waitUntil([&] { return afterDrop.load() >= 0; }));
    EXPECT_EQ(afterDrop.load(), 3);
    // With no owner left the port closes itself: the device is free and the thread gone.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }));
    auto next = std::make_shared<SerialPort>();
    EXPECT_TRUE(waitUntil([&] { return next->open(pty.path(), 115200); }));
}

TEST(SerialPortLifetime, DroppingTheLastOwnerClosesThePort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int threads = baselineThreads();
    Inbox inbox;
    auto port = std::make_shared<SerialPort>();
    port->setReceiveHandler(inbox.handler());
    ASSERT_TRUE(port->open(pty.path(), 115200));
    port.reset();

    auto next = std::make_shared<SerialPort>();
    EXPECT_TRUE(next->open(pty.path(), 115200));
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threads + 1; }));  // only next's
}

}  // namespace
