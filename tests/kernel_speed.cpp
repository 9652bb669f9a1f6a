// The kernel's own termios2, which <termios.h> cannot be included beside.
#include "kernel_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int kernel_speeds(int fd, unsigned *input, unsigned *output)
{
    termios2 tty{};
    if (ioctl(fd, TCGETS2, &tty) == -1)
        return -1;
    *input = tty.c_ispeed;
    *output = tty.c_ospeed;
    return 0;
}

int set_kernel_input_speed(int fd, unsigned input)
{
    termios2 tty{};
    if (ioctl(fd, TCGETS2, &tty) == -1)
        return -1;
    // BOTHER in CIBAUD: the input speed is c_ispeed, in baud.
    tty.c_cflag =
        (tty.c_cflag & ~static_cast<tcflag_t>(CIBAUD)) | (static_cast<tcflag_t>(BOTHER) << IBSHIFT);
    tty.c_ispeed = input;
    return ioctl(fd, TCSETS2, &tty);
}
