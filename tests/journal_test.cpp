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

// A real descriptor's device and inode are whatever the host gives its pipes, and fstat of a
// valid descriptor does not fail on demand. This test is linked with fstat wrapped, so a case
// can give one descriptor the record it needs: a device or inode of 0 or of 2^64 - 1, or a
// failure that still leaves a matching record behind. Which symbol a call to fstat reaches
// depends on the C library and the build's flags; each one is wrapped, and takes the record as
// this build declares it, since only the symbol the build's own calls reach is ever called. The
// real ones a C library does not have stay null.
namespace faked {
// The descriptor whose fstat is answered here; every other one goes to the real call.
int fd = -1;
dev_t device = 0;
ino_t inode = 0;
// Fails with EOVERFLOW, as fstat does for a record that does not fit, after filling the record.
bool fails = false;
// Whether the module's fstat came here at all.
bool reached = false;
} // namespace faked

namespace {

int answer(int fd, struct stat *st, int (*real)(int, struct stat *))
{
    if (faked::fd == -1 || fd != faked::fd) {
        if (real == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return real(fd, st);
    }
    faked::reached = true;
    *st = {};
    st->st_dev = faked::device;
    st->st_ino = faked::inode;
    st->st_mode = S_IFIFO | 0600;
    if (faked::fails) {
        errno = EOVERFLOW;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {
int __real_fstat(int fd, struct stat *st) __attribute__((weak));
int __real_fstat64(int fd, struct stat *st) __attribute__((weak));
int __real___fstat64_time64(int fd, struct stat *st) __attribute__((weak));

int __wrap_fstat(int fd, struct stat *st)
{
    return answer(fd, st, __real_fstat);
}
int __wrap_fstat64(int fd, struct stat *st)
{
    return answer(fd, st, __real_fstat64);
}
int __wrap___fstat64_time64(int fd, struct stat *st)
{
    return answer(fd, st, __real___fstat64_time64);
}
}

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

// The value with 2^64 added to its device number, in decimal digits as they are written: no
// integer type of every build holds it.
std::string wrapped(const std::string &value)
{
    std::string device = value.substr(0, value.find(':'));
    std::string sum = "18446744073709551616";
    int carry = 0;
    for (std::size_t k = 0; k < sum.size(); ++k) {
        std::size_t at = sum.size() - 1 - k;
        int digit = sum[at] - '0' + carry;
        if (k < device.size())
            digit += device[device.size() - 1 - k] - '0';
        sum[at] = static_cast<char>('0' + digit % 10);
        carry = digit / 10;
    }
    if (carry != 0)
        sum.insert(sum.begin(), '1');
    return sum + value.substr(value.find(':'));
}

TEST(JournalStreamName, OnlyTheExactDeviceAndInodeOfTheStreamMatch)
{
    pipe_ends stream, other;
    const std::string exact = stream.name();
    struct row {
        const char *name;
        std::string value;
        bool journal;
    };
    // clang-format off
    const row rows[] = {
        {"the stream itself", exact, true},
        {"another pipe", other.name(), false},
        {"the next inode", stream.name(0, 1), false},
        {"another device", stream.name(1, 0), false},
        {"empty", "", false},
        {"only a colon", ":", false},
        {"no inode", exact.substr(0, exact.find(':') + 1), false},
        {"no device", exact.substr(exact.find(':')), false},
        {"no colon", exact.substr(0, exact.find(':')), false},
        {"a blank behind", exact + " ", false},
        {"a third field", exact + ":0", false},
        {"a sign in front", "+" + exact, false},
        {"a blank in front", " " + exact, false},
        // 2^64 + the device number would match the device if it wrapped.
        {"a device beyond 64 bits", wrapped(exact), false},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + ": \"" + r.value + "\"");
        EXPECT_EQ(is_journal_stream(stream.fds[1], r.value.c_str()), r.journal);
    }
    EXPECT_FALSE(is_journal_stream(stream.fds[1], nullptr));
    // Each stream is judged by its own descriptor: the read end is the same pipe, a closed
    // descriptor is nothing.
    EXPECT_TRUE(is_journal_stream(stream.fds[0], exact.c_str()));
    EXPECT_FALSE(is_journal_stream(other.fds[1], exact.c_str()));
    EXPECT_FALSE(is_journal_stream(-1, exact.c_str()));
}

// The numbers where a parser goes wrong, on a descriptor whose record says what each case needs.
class JournalStreamRecord : public testing::Test {
  protected:
    void SetUp() override
    {
        faked::fd = stream.fds[1];
        faked::reached = false;
        is_journal_stream(stream.fds[1], "1:1");
        if (!faked::reached)
            GTEST_SKIP() << "the module's fstat is none of fstat, fstat64 and __fstat64_time64, "
                            "which this test wraps, so the records it needs cannot be made";
    }
    void TearDown() override
    {
        faked::fd = -1;
        faked::fails = false;
    }
    pipe_ends stream;
};

TEST_F(JournalStreamRecord, EachNumberIsReadWholeAndComparedExactly)
{
    constexpr dev_t device = 90;
    constexpr ino_t inode = 1029384756;
    constexpr dev_t largest_device = std::numeric_limits<dev_t>::max();
    constexpr ino_t largest_inode = std::numeric_limits<ino_t>::max();
    static_assert(largest_device == UINT64_MAX, "glibc's dev_t has 64 bits on every build");
    struct row {
        const char *name;
        dev_t device;
        ino_t inode;
        bool fails;
        std::string value;
        bool journal;
    };
    // clang-format off
    const row rows[] = {
        {"the record itself", device, inode, false, "90:1029384756", true},
        // A leading zero leaves a decimal number as it is; it is not read as octal either.
        {"a leading zero on the device", device, inode, false, "090:1029384756", true},
        {"a leading zero on the inode", device, inode, false, "90:01029384756", true},
        {"the device one less", device, inode, false, "89:1029384756", false},
        {"the device one more", device, inode, false, "91:1029384756", false},
        {"the inode one less", device, inode, false, "90:1029384755", false},
        {"the inode one more", device, inode, false, "90:1029384757", false},
        // An empty number is no number, not 0.
        {"device 0", 0, inode, false, "0:1029384756", true},
        {"no device where it is 0", 0, inode, false, ":1029384756", false},
        {"inode 0", device, 0, false, "90:0", true},
        {"no inode where it is 0", device, 0, false, "90:", false},
        {"the largest device", largest_device, inode, false,
         "18446744073709551615:1029384756", true},
        {"the largest inode", device, largest_inode, false,
         "90:" + std::to_string(largest_inode), true},
        // One past 2^64 - 1 would be 0 if it wrapped.
        {"a device one past 64 bits", 0, inode, false, "18446744073709551616:1029384756", false},
        {"an inode one past 64 bits", device, 0, false, "90:18446744073709551616", false},
        // The record is filled, so only the result of the call can tell.
        {"a failed fstat", device, inode, true, "90:1029384756", false},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + ": \"" + r.value + "\"");
        faked::device = r.device;
        faked::inode = r.inode;
        faked::fails = r.fails;
        EXPECT_EQ(is_journal_stream(stream.fds[1], r.value.c_str()), r.journal);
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
        find_on(nothing, false, false);
        if (saved_journal_stream)
            setenv("JOURNAL_STREAM", saved_journal_stream->c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
    }

    // Points standard output, standard error, both or neither at the journal's stream while
    // the streams are looked at.
    static void find_on(const pipe_ends &journal, bool stdout_on_journal, bool stderr_on_journal)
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
        ASSERT_EQ(setenv("JOURNAL_STREAM", journal.name().c_str(), 1), 0);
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
    struct row {
        const char *name;
        bool stdout_on_journal;
        bool stderr_on_journal;
    };
    const row rows[] = {
        {"only standard output", true, false},
        {"only standard error", false, true},
        {"both", true, true},
        {"neither", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pipe_ends journal;
        find_on(journal, r.stdout_on_journal, r.stderr_on_journal);
        EXPECT_EQ(on_journal(stdout), r.stdout_on_journal);
        EXPECT_EQ(on_journal(stderr), r.stderr_on_journal);
        EXPECT_STREQ(priority_prefix(stdout, PRIORITY_DEBUG), r.stdout_on_journal ? "<7>" : "");
        EXPECT_STREQ(priority_prefix(stderr, PRIORITY_ERR), r.stderr_on_journal ? "<3>" : "");
    }
}

} // namespace
