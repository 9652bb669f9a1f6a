// The program's lines as the tests expect them, and the text they are built from. Nothing here
// depends on a test framework: the unit tests take it as the process tests do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace harness {

using lines = std::vector<std::string>;

// `text`, `times` times over.
inline std::string repeat(std::string_view text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out.append(text);
    return out;
}

// Text cut into its lines; a last line without its line end is left out.
inline lines lines_of(std::string_view text)
{
    lines out;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string_view::npos;
         from = end + 1)
        out.emplace_back(text.substr(from, end - from));
    return out;
}

// The three lines of one datagram from `sender`, `count` bytes long, whose payload shows as
// `text`; each with `mark` in front, as on the journal.
inline lines datagram(const udp_socket &sender, long count, std::string_view text,
                      std::string_view mark = "")
{
    std::string m(mark);
    return {m + "got " + std::to_string(count) + " data",
            m + "Received packet from " + sender.name(), m + "Data: " + std::string(text)};
}

// What one drain of the serial port prints around the lines of its chunks. `mark` goes in
// front of the program's own lines: nothing on a pipe, the debug priority on the journal.
inline lines serial_drain(const lines &chunk_lines, std::string_view mark = "")
{
    std::string m(mark);
    lines out{m + "handle_serialfd"};
    out.insert(out.end(), chunk_lines.begin(), chunk_lines.end());
    out.push_back(m + "serialfd eagain");
    out.push_back(m + "Wait for datagram");
    return out;
}

} // namespace harness
