#include "serial.h"

#include <cstdio>
#include <termios.h>

#include "journal.h"

int set_terminal_attributes(int fd)
{
    termios tty;
    if (tcgetattr(fd, &tty) == -1) {
        report_error(PRIORITY_ERR, "tcgetattr");
        return -1;
    }

    // 8N1, no RTS/CTS: the stopwatch has no handshake lines. CLOCAL keeps a missing carrier
    // on a three-wire cable from blocking the open or hanging up the port.
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;

    // Bytes as they arrive, nothing echoed back to the device, and a stray ^C or ^Z from the
    // line is data, not a signal.
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);

    // The carriage return ends every line, so it must arrive as 0x0d; a break arrives as 0x00.
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP |
                                          INLCR | IGNCR | ICRNL);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);

    // With O_NONBLOCK this makes an empty read fail with EAGAIN, which ends each drain.
    tty.c_cc[VTIME] = 0;
    tty.c_cc[VMIN] = 1;

    cfsetospeed(&tty, B1200);
    cfsetispeed(&tty, B1200);

    if (tcsetattr(fd, TCSANOW, &tty) == -1) {
        report_error(PRIORITY_ERR, "tcsetattr");
        return -1;
    }
    return 0;
}
