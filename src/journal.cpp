#include "journal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool stdout_is_journal = false;
bool stderr_is_journal = false;

// Under the journal, standard output is a stream socket that journald empties at its own pace,
// and a flood of datagrams can write faster than it reads. Whatever is queued there stands
// before the stopwatch's next report, so the queue is kept to what journald takes in a few
// milliseconds: the datagram log offers no lines while this much waits.
constexpr int journal_queue_size = 64 * 1024;

// The kernel counts a stream socket writable while less than a quarter of its send buffer is
// queued, and doubles the size it is given for its own overhead. With the buffer systemd gives
// the journal's stream, a flood queued seconds of journald's time there; this makes it
// writable exactly while less than journal_queue_size waits. It changes no other descriptor. A
// failure, as on a pipe named as the journal, leaves the queue as long as it was; nothing is lost
// by that.
void shorten_journal_queue()
{
    int size = 2 * journal_queue_size;
    (void)setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// A whole decimal number of 64 bits or fewer at text, followed by `end`; nullptr when there is
// none.
const char *parse_number(const char *text, char end, std::uintmax_t *number)
{
    if (*text < '0' || *text > '9')
        return nullptr;
    std::uintmax_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        auto digit = static_cast<std::uintmax_t>(*text - '0');
        if (value > (UINTMAX_MAX - digit) / 10)
            return nullptr;
        value = (value * 10) + digit;
    }
    if (*text != end)
        return nullptr;
    *number = value;
    return text;
}

// Whether fd is the stream with that device and inode.
bool is_stream(int fd, std::uintmax_t device, std::uintmax_t inode)
{
    struct stat st;
    if (fstat(fd, &st) == -1)
        return false;
    return st.st_dev == device && st.st_ino == inode;
}

} // namespace

int parse_journal_stream(const char *value, std::uintmax_t *device, std::uintmax_t *inode)
{
    std::uintmax_t first = 0;
    std::uintmax_t second = 0;
    const char *colon = parse_number(value, ':', &first);
    if (colon == nullptr || parse_number(colon + 1, '\0', &second) == nullptr)
        return -1;
    *device = first;
    *inode = second;
    return 0;
}

void find_journal_streams()
{
    // systemd names the journal's stream socket here when it connects stdout or stderr to it.
    // A descriptor redirected since, or inherited by a child with another stdout, no longer
    // matches, and then its lines must stay as they are.
    const char *journal_stream = std::getenv("JOURNAL_STREAM");
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    bool named =
        journal_stream != nullptr && parse_journal_stream(journal_stream, &device, &inode) == 0;
    stdout_is_journal = named && is_stream(STDOUT_FILENO, device, inode);
    stderr_is_journal = named && is_stream(STDERR_FILENO, device, inode);
    if (stdout_is_journal)
        shorten_journal_queue();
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
