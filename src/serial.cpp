#include "serial.h"

#include <cstdio>
#include <termios.h>

#include "journal.h"

namespace {

// 8N1, no RTS/CTS: the stopwatch has no handshake lines. CLOCAL keeps a missing carrier on a
// three-wire cable from blocking the open or hanging up the port.
// CIBAUD is an input speed of the port's own, which another program may have left: cleared, the
// receiver takes the output's 1200 baud, which cfsetispeed alone does not change.
constexpr tcflag_t control_cleared = PARENB | CSTOPB | CSIZE | CRTSCTS | CIBAUD;
constexpr tcflag_t control_set = CS8 | CREAD | CLOCAL;

// Bytes as they arrive, nothing echoed back to the device, and a stray ^C or ^Z from the line
// is data, not a signal.
constexpr tcflag_t local_cleared = ICANON | ECHO | ECHOE | ECHONL | ISIG;

// The carriage return ends every line, so it must arrive as 0x0d; a break arrives as 0x00.
constexpr tcflag_t input_cleared =
    IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL;
constexpr tcflag_t output_cleared = OPOST | ONLCR;

// Whether the port holds every setting asked for in `want`.
bool kept_line_settings(const termios &want, const termios &got)
{
    constexpr tcflag_t control = control_cleared | control_set;
    return (got.c_cflag & control) == (want.c_cflag & control) &&
           (got.c_lflag & local_cleared) == (want.c_lflag & local_cleared) &&
           (got.c_iflag & input_cleared) == (want.c_iflag & input_cleared) &&
           (got.c_oflag & output_cleared) == (want.c_oflag & output_cleared) &&
           cfgetospeed(&got) == cfgetospeed(&want) && cfgetispeed(&got) == cfgetispeed(&want) &&
           got.c_cc[VMIN] == want.c_cc[VMIN] && got.c_cc[VTIME] == want.c_cc[VTIME];
}

} // namespace

int set_terminal_attributes(int fd)
{
    termios tty;
    if (tcgetattr(fd, &tty) == -1) {
        report_error(PRIORITY_ERR, "tcgetattr");
        return -1;
    }

    tty.c_cflag &= ~control_cleared;
    tty.c_cflag |= control_set;
    tty.c_lflag &= ~local_cleared;
    tty.c_iflag &= ~input_cleared;
    tty.c_oflag &= ~output_cleared;

    // With O_NONBLOCK this makes an empty read fail with EAGAIN, which ends each drain.
    tty.c_cc[VTIME] = 0;
    tty.c_cc[VMIN] = 1;

    cfsetospeed(&tty, B1200);
    cfsetispeed(&tty, B1200);

    if (tcsetattr(fd, TCSANOW, &tty) == -1) {
        report_error(PRIORITY_ERR, "tcsetattr");
        return -1;
    }
    // tcsetattr succeeds when any one of the changes took effect: a USB adapter's driver may
    // keep its own word size or speed, and the stopwatch's lines would then arrive garbled.
    termios kept;
    if (tcgetattr(fd, &kept) == -1) {
        report_error(PRIORITY_ERR, "tcgetattr");
        return -1;
    }
    if (!kept_line_settings(tty, kept)) {
        std::fprintf(stderr, "%stcsetattr: the port kept other line settings\n",
                     priority_prefix(stderr, PRIORITY_ERR));
        return -1;
    }
    return 0;
}
