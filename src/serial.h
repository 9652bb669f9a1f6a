// Line settings of the stopwatch's serial port.
#pragma once

// Puts the open port into raw 1200 baud 8N1: no echo, no signals, no flow control, no CR/LF
// translation, reads return whatever has arrived. Leaves every other setting as the port had
// it. Returns 0, or -1 after perror("tcgetattr") or perror("tcsetattr"), or after the line
// "tcsetattr: the port kept other line settings" when the settings read back after the change
// are not all the ones asked for.
[[nodiscard]] int set_terminal_attributes(int fd);
