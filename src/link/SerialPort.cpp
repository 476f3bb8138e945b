/*
 * Implements the serial port on Linux with termios. Open takes an exclusive advisory lock, then
 * ApplySettings sets the frame format and the bit rate, including rates with no termios constant.
 * It then drives DTR and RTS, either by hand or through the kernel's RS-485 mode. Read and Write
 * rebuild the TComTimeouts rules with poll over a non-blocking descriptor. Any I/O failure goes
 * through lost(), which closes the descriptor so Connected() turns false. linesLock_ guards Dtr,
 * Rts and rs485Driver_ because the watchdog thread changes them beside transactions. The free
 * functions list ports from sysfs and from by-id links.
 */
#include "link/SerialPort.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "link/ModbusMasterProtocol.h"

namespace kalvo {

namespace {
// Covers only the rates that have termios constants; 0 tells ApplySettings to try the rate as a
// non-standard one.
speed_t speedFor(int baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return 0;
    }
}

// The text comes from the current errno, so callers set errno (EBUSY, EINVAL) just before calling
// this when the failing call did not.
std::runtime_error portError(const std::string& port, const std::string& what) {
    return std::runtime_error(port + ": " + what + ": " + std::strerror(errno));
}

// UNIX98 pseudo-terminal slaves: they accept only 8-bit frames without parity
// and have no modem lines.
bool isPseudoTerminal(int fd) {
    struct stat st {};
    // A failed fstat counts as a real port, so the full line settings are still applied.
    if (fstat(fd, &st) != 0) return false;
    unsigned m = major(st.st_rdev);
    return S_ISCHR(st.st_mode) && m >= 136 && m <= 143;
}
} // namespace

PosixSerialPort::~PosixSerialPort() {
    if (fd_ >= 0) ::close(fd_);
}

void PosixSerialPort::Open() {
    // Cleared first so that a successful open leaves it empty.
    LastOpenError.clear();
    try {
        OpenLine();
    } catch (const std::exception& e) {
        LastOpenError = e.what();
        throw;
    }
}

void PosixSerialPort::OpenLine() {
    // Opening an open port does nothing and calls no hooks.
    if (fd_ >= 0) return;
    if (OnBeforeOpen) OnBeforeOpen();
    // O_NONBLOCK keeps open from hanging on the modem lines and lets Read and Write do all their
    // waiting in poll. O_NOCTTY keeps the port from becoming the process's controlling terminal.
    int fd = ::open(Port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw portError(Port, "cannot open");
    // Root bypasses TIOCEXCL, so the advisory lock is what tells another
    // program (or another copy of ours) holds the port.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // close may have changed errno; EBUSY gives the message a fixed reason.
        errno = EBUSY;
        throw portError(Port, "in use by another program");
    }
    // Its result is ignored; the flock above is the check that counts.
    ioctl(fd, TIOCEXCL);
    fd_ = fd;
    // Must be known before ApplySettings, which skips the frame format and the modem lines on a
    // pseudo-terminal.
    pty_ = isPseudoTerminal(fd);
    try {
        ApplySettings();
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    if (OnAfterOpen) OnAfterOpen();
}

void PosixSerialPort::Close() {
    if (fd_ < 0) return;
    if (OnBeforeClose) OnBeforeClose();
    // A zeroed serial_rs485 clears SER_RS485_ENABLED, so the kernel stops driving RTS before the
    // descriptor goes.
    if (rs485Driver_) {
        serial_rs485 rs{};
        ioctl(fd_, TIOCSRS485, &rs);
        rs485Driver_ = false;
    }
    ::close(fd_);
    fd_ = -1;
    if (OnAfterClose) OnAfterClose();
}

bool PosixSerialPort::Connected() {
    return fd_ >= 0;
}

// Closes without the hooks: OnBeforeClose and OnAfterClose do not run when the device vanishes
// mid-transfer.
void PosixSerialPort::lost() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PosixSerialPort::ApplySettings() {
    if (fd_ < 0) return;
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) throw portError(Port, "not a serial port");
    // cfmakeraw turns off echo, line editing and character translation. CLOCAL ignores carrier and
    // CREAD enables the receiver.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | PARENB | PARODD | CSTOPB);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    // With VMIN and VTIME at 0 on a non-blocking descriptor, read returns at once; Read does all
    // the timing with poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (pty_) {
        tio.c_cflag |= CS8;
    } else {
        // A DataBits value of 5, 6 or 7 selects that size; any other value gives 8.
        tio.c_cflag |= DataBits == 7 ? CS7 : DataBits == 6 ? CS6 : DataBits == 5 ? CS5 : CS8;
        if (Parity != TParity::None) tio.c_cflag |= PARENB | (Parity == TParity::Odd ? PARODD : 0);
        if (StopBits == 2) tio.c_cflag |= CSTOPB;
    }
    speed_t speed = speedFor(BaudRate);
    // The faster rates are set apart, below; the line goes at 38400 until then.
    const bool other = speed == 0 && PortBaudOf(BaudRate).has_value();
    if (speed == 0 && !other) {
        errno = EINVAL;
        throw portError(Port, "unsupported baud rate " + std::to_string(BaudRate));
    }
    cfsetispeed(&tio, other ? B38400 : speed);
    cfsetospeed(&tio, other ? B38400 : speed);
    // On a pseudo-terminal a refusal is ignored.
    if (tcsetattr(fd_, TCSANOW, &tio) != 0 && !pty_) throw portError(Port, "line settings refused");
    // A pseudo-terminal keeps whatever rate it is given, for the far side to read.
    if (other && pty_) SetOtherBitRate(fd_, BaudRate);
    if (other && !pty_) {
        const int took = SetOtherBitRate(fd_, BaudRate);
        if (took < 0)
            throw portError(Port,
                            "the driver does not take " + std::to_string(BaudRate) + " bit/s");
        // Two per cent is what a UART's divider may miss by and still be read.
        if (std::abs(took - BaudRate) * 50 > BaudRate) {
            errno = EINVAL;
            throw portError(Port, "the driver does not take " + std::to_string(BaudRate) +
                                      " bit/s (it set " + std::to_string(took) + ")");
        }
    }
    if (!pty_) {
        // tcsetattr reports success when any part applied; read back to be sure.
        termios check{};
        // Only size, parity and stop bits are compared. If the read-back itself fails, the check
        // is skipped.
        if (tcgetattr(fd_, &check) == 0 && (check.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) !=
                                               (tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB))) {
            errno = EINVAL;
            throw portError(Port, "line settings refused");
        }
    }
    // The lock is held because SetDtr and SetRts may run on the watchdog thread at the same time.
    std::lock_guard g(linesLock_);
    applyModemLines();
}

void PosixSerialPort::SetModemLines(TDtrControl dtr, TRtsControl rts) {
    std::lock_guard g(linesLock_);
    Dtr = dtr;
    Rts = rts;
    applyModemLines();
}

void PosixSerialPort::SetDtr(TDtrControl dtr) {
    std::lock_guard g(linesLock_);
    Dtr = dtr;
    if (fd_ >= 0 && !pty_) setModemLine(TIOCM_DTR, Dtr == TDtrControl::Enable);
}

void PosixSerialPort::SetRts(TRtsControl rts) {
    std::lock_guard g(linesLock_);
    Rts = rts;
    applyRts();
}

TRtsControl PosixSerialPort::RtsLevel() {
    std::lock_guard g(linesLock_);
    return Rts;
}

void PosixSerialPort::applyModemLines() {
    if (fd_ < 0 || pty_) return;
    setModemLine(TIOCM_DTR, Dtr == TDtrControl::Enable);
    applyRts();
}

void PosixSerialPort::applyRts() {
    if (fd_ < 0 || pty_) return;
    serial_rs485 rs{};
    // Toggle first asks for kernel RS-485 mode, in which the driver raises RTS while sending. If
    // the ioctl is refused, RTS is set low here and Write raises it by hand around each write.
    if (Rts == TRtsControl::Toggle) {
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        rs485Driver_ = ioctl(fd_, TIOCSRS485, &rs) == 0;
        if (!rs485Driver_) setModemLine(TIOCM_RTS, false);
    } else {
        // Leaving Toggle switches the kernel mode off, so the driver no longer overrides the level
        // set next.
        if (rs485Driver_) ioctl(fd_, TIOCSRS485, &rs);
        rs485Driver_ = false;
        setModemLine(TIOCM_RTS, Rts == TRtsControl::Enable);
    }
}

void PosixSerialPort::setModemLine(int line, bool on) {
    // A pseudo-terminal has no modem lines; ioctl errors are ignored.
    if (fd_ < 0 || pty_) return;
    ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line);
}

size_t PosixSerialPort::Read(uint8_t* buf, size_t count) {
    if (fd_ < 0 || count == 0) return 0;
    // Two limits apply: the total limit runs from this start, and once a byte has arrived the
    // interval limit runs from the last byte. The nearer one wins. Example: constant 100, interval
    // 5 → the read ends 5 ms after the last byte or 100 ms after the start, whichever comes first.
    const uint64_t start = TickMs();
    const uint64_t total =
        static_cast<uint64_t>(Timeouts.ReadTotalMultiplier) * count + Timeouts.ReadTotalConstant;
    size_t got = 0;
    uint64_t lastByte = start;
    while (got < count) {
        const uint64_t now = TickMs();
        int64_t wait = -1;
        if (total) wait = static_cast<int64_t>(start + total) - static_cast<int64_t>(now);
        if (got && Timeouts.ReadInterval) {
            int64_t interval =
                static_cast<int64_t>(lastByte + Timeouts.ReadInterval) - static_cast<int64_t>(now);
            wait = wait < 0 ? interval : std::min(wait, interval);
        }
        if (wait == -1 && !total && !Timeouts.ReadInterval)
            wait = 0; // all zero: return what is there
        // Any negative wait becomes a poll that does not block. This covers a deadline already
        // passed and, before the first byte, having no total limit at all. The loop then ends on
        // the first empty poll.
        if (wait < 0) wait = 0;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(wait));
        if (r < 0) {
            if (errno == EINTR) continue;
            lost();
            break;
        }
        // A time-out returns the bytes gathered so far; callers compare the count with what they
        // asked for.
        if (r == 0) break;
        if (p.revents & (POLLERR | POLLNVAL)) {
            lost();
            break;
        }
        // EAGAIN after POLLIN, or EINTR, just loops and polls again.
        ssize_t n = ::read(fd_, buf + got, count - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            lastByte = TickMs();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // EIO or end of file: the device went away (adapter pulled, pty closed).
            lost();
            break;
        }
    }
    return got;
}

size_t PosixSerialPort::Write(const uint8_t* buf, size_t count) {
    if (fd_ < 0) return 0;
    bool byHand;
    {
        std::lock_guard g(linesLock_);
        // RTS is raised by hand only in Toggle mode when the kernel refused RS-485 mode.
        byHand = Rts == TRtsControl::Toggle && !rs485Driver_;
    }
    if (byHand) setModemLine(TIOCM_RTS, true);
    // With WriteTotalConstant 0 the limit is 65535 ms plus the per-byte part. A stalled write
    // waits for POLLOUT in slices of at most 1 s.
    const uint64_t deadline = TickMs() +
                              (Timeouts.WriteTotalConstant ? Timeouts.WriteTotalConstant : 65535) +
                              static_cast<uint64_t>(Timeouts.WriteTotalMultiplier) * count;
    size_t done = 0;
    while (done < count && fd_ >= 0) {
        ssize_t n = ::write(fd_, buf + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            lost();
            break;
        }
        int64_t left = static_cast<int64_t>(deadline) - static_cast<int64_t>(TickMs());
        if (left <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
    if (byHand && fd_ >= 0) {
        // Waits until the last byte has left the UART before RTS drops. Dropping it earlier would
        // cut off the end of the frame on a half-duplex line.
        tcdrain(fd_);
        std::lock_guard g(linesLock_);
        setModemLine(TIOCM_RTS, false);
    }
    return done;
}

size_t PosixSerialPort::InputCount() {
    if (fd_ < 0) return 0;
    int n = 0;
    // A failed FIONREAD reads as no input waiting.
    if (ioctl(fd_, FIONREAD, &n) != 0) return 0;
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool PosixSerialPort::WaitInput(uint32_t ms) {
    if (fd_ < 0) return false;
    const uint64_t deadline = TickMs() + ms;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int64_t left = static_cast<int64_t>(deadline) - static_cast<int64_t>(TickMs());
        const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        // Events without POLLIN, such as POLLHUP alone, count as no input.
        if (r > 0) return (p.revents & POLLIN) != 0;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool PosixSerialPort::WaitInputUs(uint32_t us) {
    if (fd_ < 0) return false;
    // ppoll takes a timespec, so the wait keeps microsecond resolution where poll has only
    // milliseconds. Example: 2005 us gives {0 s, 2005000 ns}.
    const uint64_t deadline = TickUs() + us;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const uint64_t now = TickUs();
        const uint64_t left = deadline > now ? deadline - now : 0;
        const timespec wait{static_cast<time_t>(left / 1000000),
                            static_cast<long>(left % 1000000) * 1000};
        const int r = ppoll(&p, 1, &wait, nullptr);
        if (r > 0) return (p.revents & POLLIN) != 0;
        if (r == 0 || errno != EINTR) return false;
    }
}

void PosixSerialPort::PurgeInput() {
    if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

void PosixSerialPort::FlushOutput() {
    if (fd_ >= 0) tcdrain(fd_);
}

int ComPortNumber(const std::string& name) {
    size_t end = name.size(), begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(name[begin - 1]))) --begin;
    // Example: "/dev/ttyUSB10" gives 10 and "/dev/tty" gives -1. Capping the digits at 9 keeps
    // std::stoi within int range.
    if (begin == end || end - begin > 9) return -1;
    return std::stoi(name.substr(begin));
}

void EnumerateComPorts(std::vector<std::string>& target, bool Sort, const std::string& sysRoot) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(sysRoot.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.empty() || name[0] == '.') continue;
            std::string base = sysRoot + "/" + name;
            struct stat st {};
            // Only ttys backed by a device are ports; virtual consoles have none.
            if (stat((base + "/device").c_str(), &st) != 0) continue;
            // The legacy ttyS entries exist for every possible UART; keep those
            // whose driver reports a real one.
            if (name.rfind("ttyS", 0) == 0) {
                std::string type;
                if (FILE* f = fopen((base + "/type").c_str(), "r")) {
                    char buf[16] = {};
                    if (fgets(buf, sizeof buf, f)) type = buf;
                    fclose(f);
                }
                // An unreadable type, or type 0, drops the entry.
                if (type.empty() || std::atoi(type.c_str()) == 0) continue;
            }
            names.push_back("/dev/" + name);
        }
        closedir(dir);
    }
    if (Sort)
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            // Ports are ordered by the name without its trailing digits, then by number: ttyS1 and
            // ttyUSB2 come before ttyUSB10.
            auto stem = [](const std::string& s) {
                size_t e = s.size();
                while (e > 0 && std::isdigit(static_cast<unsigned char>(s[e - 1]))) --e;
                return s.substr(0, e);
            };
            std::string sa = stem(a), sb = stem(b);
            if (sa != sb) return sa < sb;
            return ComPortNumber(a) < ComPortNumber(b);
        });
    else
        std::sort(names.begin(), names.end());
    target = std::move(names);
}

void AddSerialByIdPorts(std::vector<std::string>& target, const std::string& dir) {
    // The stable names of USB adapters: links that keep naming the same
    // adapter whatever ttyUSB number it got this time.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.empty() || name[0] == '.') continue;
            const std::string path = dir + "/" + name;
            // A path already in target is skipped; only exact path matches count as duplicates.
            if (IsCharacterDevice(path) &&
                std::find(target.begin(), target.end(), path) == target.end())
                names.push_back(path);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    target.insert(target.end(), names.begin(), names.end());
}

bool IsCharacterDevice(const std::string& path) {
    struct stat st {};
    // stat follows links, so a by-id link counts when its target is a character device. An empty
    // path gives false.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

} // namespace kalvo
