// Scripts for the stopwatch simulator: one event a line, read whole before anything is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class event_kind : std::uint8_t {
    SERIAL,   // bytes on the line: start, stop and send
    SLEEP,    // nothing happens for a while
    DATAGRAM, // one UDP datagram to the program's port
};

struct script_event {
    event_kind kind;
    // SERIAL: what goes on the line; DATAGRAM: the payload.
    std::string bytes;
    // SLEEP: how long.
    double seconds;
    // What the report shows for it: "start", "stop 12.34", "send", "sleep 2.5", "datagram".
    std::string label;
    int line;

    friend bool operator==(const script_event &, const script_event &) = default;
};

struct script_error {
    int line;
    // The line as written, without its line end.
    std::string text;
    std::string reason;
};

// Parses a whole script. Returns 0 with every event in order, or -1 with the first line that is
// not an event; `events` may then hold the events before it. Lines are numbered from 1, blank
// and comment lines included, and a CR before the line feed is dropped.
[[nodiscard]] int parse_script(std::string_view script, std::vector<script_event> *events,
                               script_error *error);

// A number of seconds as the script writes it: digits, optionally a point and digits ("2",
// "0.25", ".5"). No sign, no exponent. Returns 0, or -1 with `seconds` untouched.
[[nodiscard]] int parse_seconds(std::string_view text, double *seconds);

// Decodes \r, \n, \\ and \xHH; every other byte stands for itself. Returns 0, or -1 with the
// reason; `bytes` then holds what came before the fault.
[[nodiscard]] int unescape(std::string_view text, std::string *bytes, std::string *reason);

// The bytes as a script would write them, so a report can be pasted back: printable ASCII as
// is, \r \n \\ for those, \xHH for every other byte and for the double quote that the report
// puts around them.
std::string escape(std::string_view bytes);
