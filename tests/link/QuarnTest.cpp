// The power-line module's set-up command: its bytes and port settings on a
// recording port, the drain before the close, a pseudo-terminal as the real
// line, and the bounded wait of ConfigureQuarn.
#include "link/Quarn.h"

#include "FakeSerialPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kalvo {
namespace {

// Records the order of the port operations and the settings at open.
class RecordingPort : public test::FakeSerialPort {
public:
    std::vector<std::string> calls;
    int baudAtOpen = 0, bitsAtOpen = 0, stopAtOpen = 0;
    TParity parityAtOpen = TParity::Even;
    TDtrControl dtrAtOpen = TDtrControl::Disable;
    TRtsControl rtsAtOpen = TRtsControl::Enable;
    bool failOpen = false;
    void Open() override {
        calls.push_back("open");
        if (failOpen) throw std::runtime_error("cannot open");
        baudAtOpen = BaudRate;
        bitsAtOpen = DataBits;
        stopAtOpen = StopBits;
        parityAtOpen = Parity;
        dtrAtOpen = Dtr;
        rtsAtOpen = Rts;
        FakeSerialPort::Open();
    }
    size_t Write(const uint8_t* buf, size_t count) override {
        calls.push_back("write");
        return FakeSerialPort::Write(buf, count);
    }
    void PurgeInput() override { calls.push_back("purge"); }
    void FlushOutput() override { calls.push_back("drain"); }
    void Close() override {
        calls.push_back("close");
        FakeSerialPort::Close();
    }
};

TEST(Quarn, CommandBytesAndPortSettings) {
    struct Case {
        uint8_t reg, value;
        bool sent;
        std::vector<uint8_t> bytes;
    };
    for (Case c : {Case{0, 120, true, {0x05, 0x78}}, Case{1, 0x33, true, {0x15, 0x33}},
                   Case{2, 120, false, {}}, Case{255, 1, false, {}}}) {
        SCOPED_TRACE(static_cast<int>(c.reg));
        auto owned = std::make_unique<RecordingPort>();
        RecordingPort& port = *owned;
        tQuarn q("/dev/ttyFAKE", c.reg, c.value, std::move(owned));
        ASSERT_TRUE(q.WaitFor(10000));
        EXPECT_EQ(q.ReturnValue(), c.sent ? 0 : 1);
        EXPECT_EQ(port.Port, "/dev/ttyFAKE");
        if (!c.sent) {
            EXPECT_TRUE(port.calls.empty()); // not even opened
            continue;
        }
        EXPECT_EQ(port.calls,
                  (std::vector<std::string>{"open", "purge", "write", "drain", "close"}));
        ASSERT_EQ(port.writes.size(), 1u);
        EXPECT_EQ(port.writes[0].bytes, c.bytes);
        EXPECT_EQ(port.baudAtOpen, 19200);
        EXPECT_EQ(port.bitsAtOpen, 8);
        EXPECT_EQ(port.parityAtOpen, TParity::None);
        EXPECT_EQ(port.stopAtOpen, 1);
        EXPECT_EQ(port.dtrAtOpen, TDtrControl::Enable);
        EXPECT_EQ(port.rtsAtOpen, TRtsControl::Disable);
    }
}

TEST(Quarn, PortThatCannotOpenGivesFalse) {
    auto port = std::make_unique<RecordingPort>();
    port->failOpen = true;
    EXPECT_FALSE(ConfigureQuarn("/dev/ttyFAKE", 0, 120, std::move(port)));

    auto countFds = [] {
        size_t n = 0;
        DIR* d = opendir("/proc/self/fd");
        while (readdir(d)) ++n;
        closedir(d);
        return n;
    };
    const size_t before = countFds();
    EXPECT_FALSE(ConfigureQuarn("/dev/kalvo-no-such-port", 0, 120));
    EXPECT_EQ(countFds(), before);
}

// The real port class on a pseudo-terminal: both bytes reach the other end.
TEST(Quarn, BytesReachTheLine) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    EXPECT_TRUE(ConfigureQuarn(slave, 0, 120));
    std::vector<uint8_t> got;
    pollfd p{master, POLLIN, 0};
    while (got.size() < 2 && poll(&p, 1, 5000) == 1) {
        uint8_t buf[8];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0x05, 0x78}));
    close(master);
}

// A port that hangs in the write does not hang the caller: after the wait
// the set-up counts as failed, and the thread finishes on its own later.
TEST(Quarn, ConfigureWaitsAtMostTheLimit) {
    struct HangingPort : RecordingPort {
        std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
        size_t Write(const uint8_t* buf, size_t count) override {
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return RecordingPort::Write(buf, count);
        }
    };
    auto port = std::make_unique<HangingPort>();
    auto release = port->release;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConfigureQuarn("/dev/ttyFAKE", 0, 120, std::move(port)));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(30));
    *release = true;
}

} // namespace
} // namespace kalvo
