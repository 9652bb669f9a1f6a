#include "journal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool stdout_is_journal = false;
bool stderr_is_journal = false;

// A whole decimal number of 64 bits or fewer at text, up to `end`; nullptr when there is none.
const char *parse_number(const char *text, char end, std::uintmax_t *number)
{
    if (*text < '0' || *text > '9')
        return nullptr;
    std::uintmax_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        auto digit = static_cast<std::uintmax_t>(*text - '0');
        if (value > (UINTMAX_MAX - digit) / 10)
            return nullptr;
        value = value * 10 + digit;
    }
    if (*text != end)
        return nullptr;
    *number = value;
    return text;
}

} // namespace

bool is_journal_stream(int fd, const char *journal_stream)
{
    if (journal_stream == nullptr)
        return false;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    const char *colon = parse_number(journal_stream, ':', &device);
    if (colon == nullptr || parse_number(colon + 1, '\0', &inode) == nullptr)
        return false;
    struct stat st;
    if (fstat(fd, &st) == -1)
        return false;
    return st.st_dev == device && st.st_ino == inode;
}

void find_journal_streams()
{
    // systemd names the journal's stream socket here when it connects stdout or stderr to it.
    // A descriptor redirected since, or inherited by a child with another stdout, no longer
    // matches, and then its lines must stay as they are.
    const char *journal_stream = std::getenv("JOURNAL_STREAM");
    if (journal_stream == nullptr)
        return;
    stdout_is_journal = is_journal_stream(STDOUT_FILENO, journal_stream);
    stderr_is_journal = is_journal_stream(STDERR_FILENO, journal_stream);
}

bool on_journal(const std::FILE *stream)
{
    return stream == stdout ? stdout_is_journal : stream == stderr && stderr_is_journal;
}

const char *priority_prefix(const std::FILE *stream, line_priority priority)
{
    if (!on_journal(stream))
        return "";
    switch (priority) {
    case PRIORITY_ERR:
        return "<3>";
    case PRIORITY_WARNING:
        return "<4>";
    case PRIORITY_INFO:
        return "<6>";
    case PRIORITY_DEBUG:
        break;
    }
    return "<7>";
}

void report_error(line_priority priority, const char *label)
{
    // errno is read before anything can change it.
    int error = errno;
    // perror's line, without perror: glibc looks the text up in the message catalogue on every
    // call, and from 2.41 on that lookup allocates, here in the loop that ends every drain of
    // the socket. The program never sets a locale, so the catalogue's text is the C locale's,
    // which strerrordesc_np gives as it stands. Only a number with no text of its own is left
    // to strerror, which makes "Unknown error N" of it.
    const char *text = strerrordesc_np(error);
    if (text == nullptr)
        text = std::strerror(error);
    std::fprintf(stderr, "%s%s: %s\n", priority_prefix(stderr, priority), label, text);
}
