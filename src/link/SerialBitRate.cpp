// Bit rates outside the termios table go through termios2 and BOTHER. This
// file keeps the kernel's termios apart from the C library's: the two
// headers declare the same names and cannot meet in one file.
#include "link/SerialPort.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace kalvo {

int SetOtherBitRate(int fd, int baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return -1;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) return -1;
    // A driver may round to what its clock divides into, or keep its old rate.
    struct termios2 check {};
    if (ioctl(fd, TCGETS2, &check) != 0) return -1;
    return static_cast<int>(check.c_ospeed);
}

int LineBitRate(int fd) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return -1;
    return static_cast<int>(tio.c_ospeed);
}

} // namespace kalvo
