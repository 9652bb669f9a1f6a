// Stopwatch state records, shared by the wait loop that owns them and the line protocol that
// changes them.
#pragma once

#include <cstdint>
#include <ctime>

// Four bytes of timer_state's layout, held by the static_assert at the end, rather than the
// smallest type its two values fit in.
enum timer_status : std::int32_t { // NOLINT(performance-enum-size)
    TIMER_STOPPED = 0,
    TIMER_RUNNING = 1,
};

// Monotonic clock readings. `offset` is zeroed at every start and read by nothing yet.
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

// All zero is "stopped, no time yet".
struct timer_state {
    timer_status status;
    running_counter counter;
    stopwatch_time time;
};

static_assert(sizeof(timer_status) == 4);
