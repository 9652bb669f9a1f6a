// Telling the journal's stream from any other standard output.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "journal.h"

namespace {

struct pipe_ends {
    int fds[2] = {-1, -1};
    pipe_ends()
    {
        EXPECT_EQ(pipe(fds), 0);
    }
    ~pipe_ends()
    {
        close(fds[0]);
        close(fds[1]);
    }
    // The value systemd would give JOURNAL_STREAM if this pipe were the journal's stream.
    std::string name(long long device_offset = 0, long long inode_offset = 0) const
    {
        struct stat st;
        EXPECT_EQ(fstat(fds[1], &st), 0);
        return std::to_string(static_cast<long long>(st.st_dev) + device_offset) + ":" +
               std::to_string(static_cast<long long>(st.st_ino) + inode_offset);
    }
};

// The numbers where a parser goes wrong, and the separators it must not take for the colon or
// the end. A rejected value leaves both numbers as they were.
TEST(ParseJournalStream, ReadsTwoWholeNumbersAndOneColonOnly)
{
    constexpr std::uintmax_t untouched = 0xdeadbeef;
    constexpr std::uintmax_t largest = std::numeric_limits<std::uintmax_t>::max();
    static_assert(largest == UINT64_MAX, "glibc's dev_t and ino_t have 64 bits on every build");
    struct row {
        const char *name;
        std::string value;
        int result;
        std::uintmax_t device;
        std::uintmax_t inode;
    };
    // clang-format off
    const row rows[] = {
        {"device and inode", "90:1029384756", 0, 90, 1029384756},
        // A leading zero leaves a decimal number as it is; it is not read as octal either.
        {"a leading zero on the device", "090:1029384756", 0, 90, 1029384756},
        {"a leading zero on the inode", "90:01029384756", 0, 90, 1029384756},
        {"device 0", "0:1029384756", 0, 0, 1029384756},
        {"inode 0", "90:0", 0, 90, 0},
        {"the largest device", "18446744073709551615:1029384756", 0, largest, 1029384756},
        {"the largest inode", "90:18446744073709551615", 0, 90, largest},
        // An empty number is no number, not 0.
        {"empty", "", -1, untouched, untouched},
        {"only a colon", ":", -1, untouched, untouched},
        {"no device", ":1029384756", -1, untouched, untouched},
        {"no inode", "90:", -1, untouched, untouched},
        // The terminator ends the text: what lies behind it in memory is no inode.
        {"no colon", std::string("90\0" "1029384756", 13), -1, untouched, untouched},
        {"a slash for the colon", "90/1029384756", -1, untouched, untouched},
        {"a blank for the colon", "90 1029384756", -1, untouched, untouched},
        {"a byte from the upper half behind the device", "90\x80:1029384756", -1, untouched,
         untouched},
        {"a byte from the upper half behind the inode", "90:1029384756\x80", -1, untouched,
         untouched},
        {"the last byte behind the inode", "90:1029384756\xff", -1, untouched, untouched},
        {"a blank behind", "90:1029384756 ", -1, untouched, untouched},
        {"a line end behind", "90:1029384756\n", -1, untouched, untouched},
        {"a third field", "90:1029384756:0", -1, untouched, untouched},
        {"a sign in front", "+90:1029384756", -1, untouched, untouched},
        {"a minus in front of the inode", "90:-1029384756", -1, untouched, untouched},
        {"a blank in front", " 90:1029384756", -1, untouched, untouched},
        // One past 2^64 - 1 would be 0 if it wrapped, and 2^64 + 90 would be 90.
        {"a device one past 64 bits", "18446744073709551616:1029384756", -1, untouched, untouched},
        {"a device that wraps to 90", "18446744073709551706:1029384756", -1, untouched, untouched},
        {"an inode one past 64 bits", "90:18446744073709551616", -1, untouched, untouched},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + ": \"" + r.value.c_str() + "\"");
        std::uintmax_t device = untouched;
        std::uintmax_t inode = untouched;
        EXPECT_EQ(parse_journal_stream(r.value.c_str(), &device, &inode), r.result);
        EXPECT_EQ(device, r.device);
        EXPECT_EQ(inode, r.inode);
    }
}

// systemd may connect only one of standard output and standard error to the journal; each
// stream is marked by its own descriptor alone.
class OnJournal : public testing::Test {
  protected:
    void SetUp() override
    {
        if (const char *value = std::getenv("JOURNAL_STREAM"))
            saved_journal_stream = value;
    }
    void TearDown() override
    {
        // A stream that is neither descriptor leaves both streams unmarked for the next test.
        pipe_ends nothing;
        find_on(nothing, false, false, nothing.name());
        if (saved_journal_stream)
            setenv("JOURNAL_STREAM", saved_journal_stream->c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
    }

    // Points standard output, standard error, both or neither at the journal's stream while
    // the streams are looked at, with JOURNAL_STREAM set to `value`.
    static void find_on(const pipe_ends &journal, bool stdout_on_journal, bool stderr_on_journal,
                        const std::string &value)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        const int fds[] = {STDOUT_FILENO, STDERR_FILENO};
        const bool moved[] = {stdout_on_journal, stderr_on_journal};
        int saved[] = {-1, -1};
        for (std::size_t k = 0; k < std::size(fds); ++k) {
            if (!moved[k])
                continue;
            saved[k] = dup(fds[k]);
            ASSERT_NE(saved[k], -1);
            ASSERT_NE(dup2(journal.fds[1], fds[k]), -1);
        }
        ASSERT_EQ(setenv("JOURNAL_STREAM", value.c_str(), 1), 0);
        find_journal_streams();
        for (std::size_t k = 0; k < std::size(fds); ++k) {
            if (!moved[k])
                continue;
            ASSERT_NE(dup2(saved[k], fds[k]), -1);
            close(saved[k]);
        }
    }

    std::optional<std::string> saved_journal_stream;
};

TEST_F(OnJournal, EachStreamIsMarkedOnlyWhenItIsTheJournal)
{
    pipe_ends other;
    // Where the value names something else, the stream on the journal's pipe stays unmarked.
    // A number on either side of the stream's own, device or inode, is another stream.
    enum class named {
        JOURNAL,
        NEXT_INODE,
        INODE_BELOW,
        NEXT_DEVICE,
        DEVICE_BELOW,
        OTHER_PIPE,
        MALFORMED
    };
    struct row {
        const char *name;
        bool stdout_on_pipe;
        bool stderr_on_pipe;
        named value;
        bool stdout_marked;
        bool stderr_marked;
    };
    // clang-format off
    const row rows[] = {
        {"only standard output", true, false, named::JOURNAL, true, false},
        {"only standard error", false, true, named::JOURNAL, false, true},
        {"both", true, true, named::JOURNAL, true, true},
        {"neither", false, false, named::JOURNAL, false, false},
        {"the next inode", true, true, named::NEXT_INODE, false, false},
        {"the inode below", true, true, named::INODE_BELOW, false, false},
        {"the next device", true, true, named::NEXT_DEVICE, false, false},
        {"the device below", true, true, named::DEVICE_BELOW, false, false},
        {"another pipe", true, true, named::OTHER_PIPE, false, false},
        {"a malformed value", true, true, named::MALFORMED, false, false},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pipe_ends journal;
        std::string value;
        switch (r.value) {
        case named::JOURNAL:
            value = journal.name();
            break;
        case named::NEXT_INODE:
            value = journal.name(0, 1);
            break;
        case named::INODE_BELOW:
            value = journal.name(0, -1);
            break;
        case named::NEXT_DEVICE:
            value = journal.name(1, 0);
            break;
        case named::DEVICE_BELOW:
            value = journal.name(-1, 0);
            // Pipes are on a device numbered above 0 here; a value of -1 would be malformed.
            ASSERT_NE(value[0], '-') << "the pipes' device has no number below it";
            break;
        case named::OTHER_PIPE:
            value = other.name();
            break;
        case named::MALFORMED:
            value = journal.name() + " ";
            break;
        }
        find_on(journal, r.stdout_on_pipe, r.stderr_on_pipe, value);
        EXPECT_EQ(on_journal(stdout), r.stdout_marked);
        EXPECT_EQ(on_journal(stderr), r.stderr_marked);
        EXPECT_STREQ(priority_prefix(stdout, PRIORITY_DEBUG), r.stdout_marked ? "<7>" : "");
        EXPECT_STREQ(priority_prefix(stderr, PRIORITY_ERR), r.stderr_marked ? "<3>" : "");
    }
}

} // namespace
