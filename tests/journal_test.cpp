// Telling the journal's stream from any other standard output.

#include <cstdint>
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

} // namespace
