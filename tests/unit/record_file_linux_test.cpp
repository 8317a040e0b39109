// A record file's reader: a pipe that another writer may share (the console's output beside a
// trace on standard error) is given text in whole lines only. And the names a record may be given:
// which lead to one file, and which to the console's own standard output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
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

}  // namespace
