// Stopwatch state records. main keeps one for the program's life and hands it to every drain
// of the port; only the line protocol changes it, and nothing reads it: the state is never
// shown, only whether a chunk changed it.
#pragma once

#include <cstdint>
#include <ctime>

// Four bytes, as timer_state's layout has always held the status, rather than the smallest
// type its two values fit in.
enum timer_status : std::int32_t { // NOLINT(performance-enum-size)
    TIMER_STOPPED = 0,
    TIMER_RUNNING = 1,
};

// Monotonic clock readings, both set at every start: `start` to the clock's time then, and
// `offset` to zero.
struct running_counter {
    timespec start;
    timespec offset;
};

// The time exactly as the stopwatch sent it: two decimal numbers and their digit counts, so
// that 1.05 (1 and 5 with 2 digits) and 1.5 stay apart. Values wrap modulo 2^32.
struct stopwatch_time {
    std::int32_t integer_value;
    int integer_digits;
    std::int32_t fraction_value;
    int fraction_digits;
};

// All zero is "stopped, no time yet", which a timer_state is from the start.
struct timer_state {
    timer_status status{};
    running_counter counter{};
    stopwatch_time time{};
};
