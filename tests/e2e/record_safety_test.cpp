// A record file cannot be turned on the user the bridge runs as. In a folder others may write
// (sticky and world-writable, as /tmp is), the record moved aside and a symbolic link of another
// user's put in its place, to a file of the bridge's user: the bridge does not follow it, says so
// once, and goes on in the file it had, the other file untouched; a link there at start ends
// start-up as the kernel's own protection would. And a record file is made readable by its user
// and group only, whatever the umask lets through beyond that.
//
// The link of another user is made by this test as root (lchown to nobody); elsewhere the
// scenarios are skipped.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace e2e {
namespace {

// What tells one record from the other on the command line, on the console and in its file.
struct Record {
    const char* name;
    const char* option;
    const char* suffix;
    const char* file_word;  // as the console names its file: "Trace file"
    const char* goes_on;    // how the line of a link not followed ends
    const char* noun;       // as start-up names its file: "cannot write the trace file"
    // What the file holds of a set frame with value 0x77 that the controller sent.
    std::string_view frame_77;
    // What each start of the record in a file begins with: the trace's header, the capture's
    // section header block.
    std::string_view start;
};

constexpr Record RECORDS[] = {
    {"trace", "--trace", ".trace", "Trace file", "tracing goes on in the file it had.", "trace",
     "ctl>dev 00 01 00 77", "# combridge "},
    // The frame's bytes, as the capture's packet of the device line holds them after its
    // direction byte (0, to the device).
    {"capture", "--capture", ".pcapng", "Capture file", "capturing goes on in the file it had.", "capture",
     std::string_view("\x00\x00\x01\x00\x77", 5), std::string_view("\x0a\x0d\x0d\x0a", 4)},
};

void PrintTo(const Record& record, std::ostream* os)
{
    *os << record.option;
}

// The console's line for a record whose name has become a link that is not followed.
std::string not_followed(const Record& record, const std::string& path)
{
    return std::string(record.file_word) + " '" + path +
           "' is now a link this user does not own in a folder others may write: not followed; " + record.goes_on +
           "\n";
}

// A folder anyone may write and only an entry's owner (or the folder's) may remove from, as /tmp,
// in the build tree; and a file outside it of the test's user, mode 0600, that a link there is
// made to lead to. Both removed when the test ends, however it ends.
class SharedFolder : public ::testing::TestWithParam<Record> {
protected:
    void SetUp() override
    {
        if (launch().wine) {
            GTEST_SKIP() << "the Windows build follows a name as the system does";
        }
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) {
            GTEST_SKIP() << "no user nobody here to own the link";
        }
        other_uid = nobody->pw_uid;
        other_gid = nobody->pw_gid;
        folder = test_file(std::string("shared-folder-") + GetParam().name);
        std::error_code ignored;
        std::filesystem::remove_all(folder.path, ignored);
        ASSERT_EQ(mkdir(folder.path.c_str(), 0700), 0) << folder.path << ": " << std::strerror(errno);
        ASSERT_EQ(chmod(folder.path.c_str(), 01777), 0) << std::strerror(errno);
        record_path = folder.path + "/record" + GetParam().suffix;
        other = test_file(std::string("other-file-") + GetParam().name);
        {
            std::ofstream out(other.path, std::ios::binary);
            out << OTHER_TEXT;
        }
        ASSERT_EQ(chmod(other.path.c_str(), 0600), 0) << std::strerror(errno);
        // Whether this test may give a link to another user at all.
        const std::string probe = folder.path + "/probe";
        ASSERT_EQ(symlink(other.path.c_str(), probe.c_str()), 0) << std::strerror(errno);
        const bool given = lchown(probe.c_str(), other_uid, other_gid) == 0;
        unlink(probe.c_str());
        if (!given) {
            GTEST_SKIP() << "a link cannot be given to another user here (not root)";
        }
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder.path, ignored);
        unlink(other.path.c_str());
    }

    // A link at the record's name to the other file, owned by nobody.
    void link_to_the_other_file() const
    {
        ASSERT_EQ(symlink(other.path.c_str(), record_path.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(lchown(record_path.c_str(), other_uid, other_gid), 0) << std::strerror(errno);
    }

    void expect_other_file_unchanged() const
    {
        EXPECT_EQ(read_text(other.path), OTHER_TEXT);
        struct stat status {};
        ASSERT_EQ(stat(other.path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600U);
        EXPECT_EQ(status.st_uid, geteuid());
    }

    static constexpr char OTHER_TEXT[] = "root:*:20000:0:99999:7:::\n";

    uid_t other_uid = 0;
    gid_t other_gid = 0;
    TestFile folder;
    std::string record_path;
    TestFile other;
};

// The rotation's signal comes as well once the line has been said: the name is tried at once,
// and still not followed, and not said again.
TEST_P(SharedFolder, ALinkPutInTheRecordsPlaceIsNotFollowed)
{
    const Record& record = GetParam();
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    // The umask of a shell's user: a file made with it would be readable by everyone.
    const std::vector<std::string> wrap = {"sh", "-c", "umask 022 && exec \"$@\"", "sh"};
    Bridge bridge(recorded_console(), {}, {record.option, record_path}, launch().port_name, wrap);
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
    read_round_trip(device, controller);
    struct stat made {};
    ASSERT_EQ(lstat(record_path.c_str(), &made), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0640U) << "a record of the device's traffic is its user's and group's only";

    const std::string aside = record_path + ".1";
    ASSERT_EQ(rename(record_path.c_str(), aside.c_str()), 0) << std::strerror(errno);
    link_to_the_other_file();
    const std::string line = not_followed(record, record_path);
    // The look at the name, in the first turn a second after the last: traffic brings the turns.
    const auto deadline = std::chrono::steady_clock::now() + launch().patience;
    while (bridge.output().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        read_round_trip(device, controller);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    EXPECT_NE(bridge.output().find(line), std::string::npos) << bridge.output();
    // More than a second of turns again: the look finds the link again, and says nothing.
    const auto looked_again = std::chrono::steady_clock::now() + Millis(1500);
    while (std::chrono::steady_clock::now() < looked_again) {
        read_round_trip(device, controller);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    ASSERT_EQ(kill(bridge.pid(), SIGUSR1), 0);
    // A set frame, and a second: once the second is at the device, the first's records are
    // written, and the signal, which came before both, has been seen to.
    for (const std::uint8_t value : std::initializer_list<std::uint8_t>{0x77, 0x78}) {
        controller.send(datagram({0x00, 0x01, 0x00, value}));
        ASSERT_EQ(hex(device.read(4, launch().patience)), hex({0x00, 0x01, 0x00, value}));
    }
    EXPECT_FALSE(bridge.wait_exit(Millis(0))) << bridge.output();
    EXPECT_EQ(bridge.output(), startup_text() + line);
    bridge.stop();

    expect_other_file_unchanged();
    const std::string kept = read_text(aside);
    EXPECT_EQ(occurrences(kept, std::string(record.start)), 1U) << "the file it had goes on, with no second start";
    EXPECT_NE(kept.find(record.frame_77), std::string::npos) << "the frame after the link is not in the file it had";
    struct stat link {};
    ASSERT_EQ(lstat(record_path.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced";
}

// The same link there before the bridge starts (a restart after the record was moved aside):
// start-up ends as it does where the kernel protects such links itself.
TEST_P(SharedFolder, ALinkThereAtStartEndsStartUp)
{
    const Record& record = GetParam();
    link_to_the_other_file();
    Device device;
    device.link_at(launch().device_link);
    Bridge bridge(Console::PIPE, {}, {record.option, record_path});
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, 5);
    EXPECT_EQ(bridge.output(), std::string("combridge: cannot write the ") + record.noun + " file '" + record_path +
                                   "': Permission denied (error 13)\n");
    expect_other_file_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Bridge, SharedFolder, ::testing::ValuesIn(RECORDS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
