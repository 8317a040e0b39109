// A record file's reader: a pipe that another writer may share (the console's output beside a
// trace on standard error) is given text in whole lines only. The names a record may be given:
// which lead to one file, and which to the console's own standard output. And a record's name
// that has become a link of another user's in a folder anyone may write is not followed, by any
// of the ways a name is opened; a file made is its user's and group's only.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "channels/record_file.h"
#include "record_testing.h"

namespace {

// The reading end of a FIFO of the test's own, made small, so that a few lines fill it.
struct SmallFifo {
    std::string path = ::testing::TempDir() + "combridge-record-file-test-" + std::to_string(::getpid());
    int reader = -1;
    long capacity = 0;

    SmallFifo()
    {
        (void)::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) == 0) {
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            capacity = reader < 0 ? 0 : ::fcntl(reader, F_SETPIPE_SZ, 4096);
        }
    }
    ~SmallFifo()
    {
        if (reader >= 0) {
            ::close(reader);
        }
        (void)::unlink(path.c_str());
    }
    SmallFifo(const SmallFifo&) = delete;
    SmallFifo& operator=(const SmallFifo&) = delete;

    // What the pipe holds now.
    std::string take() const
    {
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(reader, buffer, sizeof buffer);
            if (count <= 0) {
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(count));
        }
    }
};

TEST(RecordReader, TextReachesAPipeInWholeLinesOnly)
{
    const SmallFifo fifo;
    ASSERT_GE(fifo.reader, 0) << fifo.path;
    ASSERT_GT(fifo.capacity, 0) << "F_SETPIPE_SZ: errno " << errno;
    RecordFile file;
    ASSERT_TRUE(record_file_open(file, fifo.path.c_str(), RecordForm::TEXT, nullptr, nullptr)) << file.error;
    ASSERT_EQ(file.kind, RecordKind::READER);

    // Lines of 100 bytes, far more than the pipe holds: the rest waits in the ring, and goes on
    // in writes of several lines once the pipe is read.
    const std::string line = std::string(99, 'x') + "\n";
    const std::size_t lines = 4 * static_cast<std::size_t>(fifo.capacity) / line.size();
    for (std::size_t i = 0; i < lines; ++i) {
        ASSERT_EQ(record_file_write(file, line.data(), line.size()), RecordWrite::TAKEN) << i;
    }
    std::string all;
    // Each round empties the pipe, then hands it what waits: bounded, as every round takes at
    // least one line.
    for (std::size_t round = 0; round <= lines && all.size() < lines * line.size(); ++round) {
        const std::string got = fifo.take();
        ASSERT_FALSE(got.empty()) << "round " << round;
        EXPECT_EQ(got.back(), '\n') << "round " << round << " ends inside a line";
        EXPECT_EQ(got.size() % line.size(), 0U) << "round " << round;
        all += got;
        ASSERT_EQ(record_file_flush(file), RecordWrite::TAKEN);
    }
    EXPECT_EQ(all.size(), lines * line.size());
    record_file_close(file, 0);
}

// Points a standard descriptor at a file for as long as it lives, then gives it back: what the
// names are compared with is then known whatever the test was started with. Nothing may be
// printed meanwhile, as it would go to the file: the cases' results are checked after.
class StreamOnFile {
public:
    StreamOnFile(int fd, const std::string& path) : fd_(fd)
    {
        std::fflush(nullptr);
        saved_ = ::dup(fd);
        const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ok_ = saved_ >= 0 && target >= 0 && ::dup2(target, fd) == fd;
        if (target >= 0) {
            ::close(target);
        }
    }
    ~StreamOnFile()
    {
        std::fflush(nullptr);
        if (saved_ >= 0) {
            (void)::dup2(saved_, fd_);
            ::close(saved_);
        }
    }
    StreamOnFile(const StreamOnFile&) = delete;
    StreamOnFile& operator=(const StreamOnFile&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

private:
    int fd_;
    int saved_ = -1;
    bool ok_ = false;
};

// Whether `path` leads where descriptor `fd` does.
bool leads_to(const char* path, int fd)
{
    struct stat named {};
    struct stat open {};
    return ::stat(path, &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

// A folder of the test's own: two files, a hard link and a symlink to the first, a folder and a
// symlink to that folder.
class RecordNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = test_file_path("record-names");
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        for (const char* name : {"/a", "/b"}) {
            std::FILE* file = std::fopen((folder + name).c_str(), "w");
            ASSERT_NE(file, nullptr) << name;
            std::fclose(file);
        }
        ASSERT_EQ(::link((folder + "/a").c_str(), (folder + "/hard").c_str()), 0);
        ASSERT_EQ(::symlink("a", (folder + "/link").c_str()), 0);
        ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0700), 0);
        ASSERT_EQ(::symlink("sub", (folder + "/sublink").c_str()), 0);
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    [[nodiscard]] std::string in(const char* name) const { return folder + "/" + name; }

    std::string folder;
};

struct NameCase {
    const char* name;
    std::string a;
    std::string b;
    bool one;
};

TEST_F(RecordNames, LeadToOneFileByWhatTheyLeadTo)
{
    // A name in the working folder that is not there, written with and without "./".
    const std::string absent = "combridge-record-names-absent-" + std::to_string(::getpid());
    ASSERT_NE(::access(absent.c_str(), F_OK), 0) << absent;
    const std::vector<NameCase> cases = {
        {"same_name", in("a"), in("a"), true},
        {"dot_prefix", in("a"), folder + "/./a", true},
        {"dot_prefix_not_there", absent, "./" + absent, true},
        {"hard_link", in("a"), in("hard"), true},
        {"symlink_to_file", in("link"), in("a"), true},
        {"file_to_symlink", in("a"), in("link"), true},
        {"not_there_through_a_symlinked_folder", in("sub/new"), in("sublink/new"), true},
        {"standard_error_by_its_device_name", "-", "/dev/stderr", true},
        {"standard_error_by_its_file", "-", in("err"), true},
        {"two_files", in("a"), in("b"), false},
        {"one_there_one_not", in("a"), in("sub/a"), false},
        {"two_names_not_there", in("sub/new"), in("sub/other"), false},
        {"standard_error_and_another_file", "-", in("a"), false},
    };
    std::vector<int> found(cases.size(), -1);
    bool stderr_by_name = false;
    {
        const StreamOnFile err(STDERR_FILENO, in("err"));
        ASSERT_TRUE(err.ok());
        stderr_by_name = leads_to("/dev/stderr", STDERR_FILENO);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            found[i] = record_names_one_file(cases[i].a.c_str(), cases[i].b.c_str()) ? 1 : 0;
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const NameCase& c = cases[i];
        // /dev/stderr is a name of descriptor 2 only where /proc/self/fd/2 leads to it.
        if (c.b == "/dev/stderr" && !stderr_by_name) {
            continue;
        }
        EXPECT_EQ(found[i], c.one ? 1 : 0) << c.name << ": " << c.a << " and " << c.b;
    }
}

// Standard output is the console's: a record named to where it leads is refused; the null
// device, which any number of writers share, is no one's stream, and "-" is standard error.
TEST_F(RecordNames, StandardOutputIsKnownByWhereItLeads)
{
    struct OutputCase {
        const char* name;
        std::string output;  // what descriptor 1 leads to
        std::string path;
        bool is_output;
    };
    const std::vector<OutputCase> cases = {
        {"its_file", in("out"), in("out"), true},
        {"its_device_name", in("out"), "/dev/stdout", true},
        {"a_symlink_to_it", in("out"), in("outlink"), true},
        {"another_file", in("out"), in("a"), false},
        {"standard_error", in("out"), "-", false},
        {"the_null_device", "/dev/null", "/dev/null", false},
        {"the_null_device_by_its_device_name", "/dev/null", "/dev/stdout", false},
    };
    ASSERT_EQ(::symlink("out", in("outlink").c_str()), 0);
    std::vector<int> found(cases.size(), -1);
    std::vector<bool> by_name(cases.size(), false);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const StreamOnFile out(STDOUT_FILENO, cases[i].output);
        if (out.ok()) {
            by_name[i] = leads_to("/dev/stdout", STDOUT_FILENO);
            found[i] = record_name_is_standard_output(cases[i].path.c_str()) ? 1 : 0;
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OutputCase& c = cases[i];
        if (c.path == "/dev/stdout" && !by_name[i]) {
            continue;
        }
        EXPECT_EQ(found[i], c.is_output ? 1 : 0) << c.name << ": " << c.path << " with output to " << c.output;
    }
}

// The owners of a link and of its folder, and the folder's mode, as the kernel's protection of
// symlinks weighs them.
TEST(RecordLinkRule, FollowsALinkWhereTheKernelsProtectionWould)
{
    constexpr unsigned ROOT = 0;
    constexpr unsigned USER = 1000;
    constexpr unsigned OTHER = 65534;
    struct RuleCase {
        const char* name;
        unsigned link_owner;
        unsigned folder_owner;
        unsigned folder_mode;
        unsigned user;
        bool followed;
    };
    const RuleCase cases[] = {
        {"own_link_in_tmp", USER, ROOT, 01777, USER, true},
        {"tmp_owners_link", ROOT, ROOT, 01777, USER, true},
        {"others_link_in_tmp", OTHER, ROOT, 01777, USER, false},
        {"others_link_in_tmp_as_root", OTHER, ROOT, 01777, ROOT, false},
        {"others_link_in_a_third_users_shared_folder", OTHER, USER, 01777, ROOT, false},
        {"others_link_in_a_shared_folder_of_theirs", OTHER, OTHER, 01777, ROOT, true},
        {"others_link_in_a_folder_anyone_writes_not_sticky", OTHER, ROOT, 00777, ROOT, true},
        {"others_link_in_a_sticky_folder_its_group_writes", OTHER, ROOT, 01775, ROOT, true},
        {"others_link_in_a_folder_of_ours", OTHER, ROOT, 00755, ROOT, true},
        {"others_link_in_tmp_with_the_mode_as_stat_gives_it", OTHER, ROOT, S_IFDIR | 01777, ROOT, false},
    };
    for (const RuleCase& c : cases) {
        EXPECT_EQ(record_link_followed(c.link_owner, c.folder_owner, c.folder_mode, c.user), c.followed) << c.name;
    }
}

// How a record's name is come to: at the first opening, by a reopen request (SIGUSR1), by the look
// once a second, by the retry of a stopped record.
enum class Way { OPEN, REOPEN, LOOK, RESUME };

struct LinkCase {
    const char* name;
    Way way;
    bool others;  // the link is another user's; else this user's own, which is followed
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

const LinkCase LINK_CASES[] = {
    {"open_others_link", Way::OPEN, true},     {"open_own_link", Way::OPEN, false},
    {"reopen_others_link", Way::REOPEN, true}, {"reopen_own_link", Way::REOPEN, false},
    {"look_others_link", Way::LOOK, true},     {"look_own_link", Way::LOOK, false},
    {"resume_others_link", Way::RESUME, true}, {"resume_own_link", Way::RESUME, false},
};

// The record's name in a shared folder, and a file of this user's outside it, mode 0600, that the
// link leads to. But for the first opening, the record was open (and written) before its file was
// moved aside and the link put at its name; for a resume it was then closed, as a failure leaves it.
class RecordLink : public ::testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override
    {
        if (!folder.cannot.empty()) {
            GTEST_SKIP() << folder.cannot;
        }
        {
            std::ofstream out(other, std::ios::binary);
            out << "theirs\n";
        }
        ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    }
    void TearDown() override
    {
        record_file_close(file, 0);
        (void)::unlink(other.c_str());
    }

    SharedFolder folder{test_file_path("record-link")};
    std::string name = folder.path + "/record";
    std::string aside = name + ".1";
    std::string other = folder.path + "-other";
    RecordFile file;
};

TEST_P(RecordLink, IsFollowedOnlyByTheRule)
{
    const LinkCase& c = GetParam();
    if (c.way != Way::OPEN) {
        ASSERT_TRUE(record_file_open(file, name.c_str(), RecordForm::TEXT, nullptr, nullptr)) << file.error;
        ASSERT_EQ(record_file_write(file, "before\n", 7), RecordWrite::TAKEN);
        if (c.way == Way::RESUME) {
            record_file_close(file, 0);
        }
        ASSERT_EQ(::rename(name.c_str(), aside.c_str()), 0);
    }
    if (c.others) {
        ASSERT_TRUE(folder.other_users_link("record", other));
    } else {
        ASSERT_EQ(::symlink(other.c_str(), name.c_str()), 0);
    }

    RecordReopen got = RecordReopen::SAME;
    switch (c.way) {
    case Way::OPEN:
        got = record_file_open(file, name.c_str(), RecordForm::TEXT, nullptr, nullptr) ? RecordReopen::REOPENED
                                                                                       : RecordReopen::FAILED;
        if (c.others) {
            EXPECT_EQ(file.error, EACCES) << "as where the kernel keeps the rule itself";
        }
        break;
    case Way::REOPEN:
        got = record_file_reopen(file);
        break;
    case Way::LOOK:
        got = record_file_check_name(file, RECORD_NAME_CHECK_US);
        break;
    case Way::RESUME:
        got = record_file_resume(file);
        break;
    }
    const RecordReopen refused = c.way == Way::OPEN ? RecordReopen::FAILED : RecordReopen::NOT_FOLLOWED;
    EXPECT_EQ(got, c.others ? refused : RecordReopen::REOPENED);
    // A file that was open stays open on a refusal; one that was not stays off.
    const bool on = !c.others || c.way == Way::REOPEN || c.way == Way::LOOK;
    ASSERT_EQ(record_file_on(file), on);
    if (on) {
        EXPECT_EQ(record_file_write(file, "after\n", 6), RecordWrite::TAKEN);
    }
    EXPECT_EQ(file_text(other), c.others ? "theirs\n" : "theirs\nafter\n");
    if (c.way != Way::OPEN) {
        EXPECT_EQ(file_text(aside), on && c.others ? "before\nafter\n" : "before\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordLink, ::testing::ValuesIn(LINK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A trace or a capture holds all the device said: not for every user to read, whatever umask the
// bridge was started with.
TEST(RecordFileMode, IsItsUsersAndGroupsOnly)
{
    const std::string path = test_file_path("record-mode");
    const mode_t before = ::umask(022);
    RecordFile file;
    const bool opened = record_file_open(file, path.c_str(), RecordForm::BINARY, nullptr, nullptr);
    (void)::umask(before);
    ASSERT_TRUE(opened) << file.error;
    record_file_close(file, 0);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    (void)::unlink(path.c_str());
}

}  // namespace
