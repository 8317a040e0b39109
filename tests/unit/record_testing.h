#pragma once

// What the tests of the records share: files of their own in the test's temporary directory,
// read back whole, an event of the links over bytes the test keeps, and (POSIX) a folder anyone
// may write with links in it of another user's.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "link/link_event.h"
#include "record/record_writer.h"

using Bytes = std::vector<std::uint8_t>;

// A name for a file of the test's own in the temporary directory, with nothing there yet. A
// parameterized test's name holds '/', which would name a folder.
inline std::string temporary_path(std::string name)
{
    for (char& c : name) {
        if (c == '/') {
            c = '-';
        }
    }
    std::string path = ::testing::TempDir() + "combridge-" + name;
    std::remove(path.c_str());
    return path;
}

// Such a name for the test that runs: each test of a suite its own file, so that tests run side by
// side (CTest runs each on its own) never share one.
inline std::string test_file_path(const std::string& kind)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return temporary_path(kind + "-" + test->test_suite_name() + "-" + test->name());
}

inline Bytes file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An event of `kind` over `bytes`, which must outlive it.
inline LinkEvent event_of(LinkEventKind kind, const Bytes& bytes)
{
    LinkEvent event;
    event.kind = kind;
    event.bytes = bytes.data();
    event.count = bytes.size();
    return event;
}

// An outcome by its name in a failure message, not as a byte.
inline void PrintTo(RecordOutcome outcome, std::ostream* os)
{
    switch (outcome) {
    case RecordOutcome::DONE:
        *os << "DONE";
        return;
    case RecordOutcome::FAILED:
        *os << "FAILED";
        return;
    case RecordOutcome::REOPEN_FAILED:
        *os << "REOPEN_FAILED";
        return;
    case RecordOutcome::RESUMED:
        *os << "RESUMED";
        return;
    case RecordOutcome::NOT_FOLLOWED:
        *os << "NOT_FOLLOWED";
        return;
    case RecordOutcome::RESUME_NOT_FOLLOWED:
        *os << "RESUME_NOT_FOLLOWED";
        return;
    }
    *os << static_cast<int>(outcome);
}

inline void PrintTo(RecordReopen reopen, std::ostream* os)
{
    switch (reopen) {
    case RecordReopen::SAME:
        *os << "SAME";
        return;
    case RecordReopen::REOPENED:
        *os << "REOPENED";
        return;
    case RecordReopen::FAILED:
        *os << "FAILED";
        return;
    case RecordReopen::NOT_FOLLOWED:
        *os << "NOT_FOLLOWED";
        return;
    }
    *os << static_cast<int>(reopen);
}

inline void PrintTo(RecordStatus status, std::ostream* os)
{
    switch (status) {
    case RecordStatus::OFF:
        *os << "OFF";
        return;
    case RecordStatus::ON:
        *os << "ON";
        return;
    case RecordStatus::STOPPED:
        *os << "STOPPED";
        return;
    }
    *os << static_cast<int>(status);
}

#ifndef _WIN32
// A folder of the test's own that anyone may write and only an entry's owner (or the folder's)
// may take an entry from, as /tmp; and links in it owned by another user (nobody), where this test
// may give a link away (as root). Removed with what it holds.
class SharedFolder {
public:
    explicit SharedFolder(std::string folder) : path(std::move(folder))
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 01777) != 0) {
            cannot = "the folder cannot be made";
            return;
        }
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            cannot = "no user nobody here to own a link";
            return;
        }
        other_uid = nobody->pw_uid;
        other_gid = nobody->pw_gid;
        const std::string probe = path + "/probe";
        if (!other_users_link("probe", "probe")) {
            cannot = "a link cannot be given to another user here (not root)";
        }
        (void)::unlink(probe.c_str());
    }
    ~SharedFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;

    // A link `name` in the folder to `target`, owned by the other user.
    [[nodiscard]] bool other_users_link(const std::string& name, const std::string& target) const
    {
        const std::string link = path + "/" + name;
        return ::symlink(target.c_str(), link.c_str()) == 0 && ::lchown(link.c_str(), other_uid, other_gid) == 0;
    }

    std::string path;
    std::string cannot;  // why links of another user's cannot be made here; empty where they can
    uid_t other_uid = 0;
    gid_t other_gid = 0;
};
#endif
