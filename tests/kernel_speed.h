// A terminal's line speeds as the kernel keeps them (TCGETS2 and TCSETS2), whatever the C
// library makes of them: glibc 2.42 and later read CIBAUD back from an input speed of their
// own, and earlier ones keep one speed for both directions.
#pragma once

// The input and output speeds of terminal fd, in baud. Returns 0, or -1 with errno set when the
// kernel, or an emulator between it and the test, does not answer.
int kernel_speeds(int fd, unsigned *input, unsigned *output);

// Gives terminal fd an input speed of its own, `input` baud, and leaves everything else as it
// is. Returns 0, or -1 with errno set.
int set_kernel_input_speed(int fd, unsigned input);
