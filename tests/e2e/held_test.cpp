// A port another program holds is not opened, whichever lock it holds it by: flock, a record
// lock (fcntl, lockf, or one of an open file description), or a UUCP lock file in /var/lock.
// The bridge says it as it says a flock, ends or waits as it does for one, and leaves the line
// as it found it. The other program is a child of the test's own, holding the lock on the
// pseudo-terminal that plays the device until it is ended by its pid. Linux only: the Windows
// build is refused by the open itself.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace e2e {
namespace {

// Where serial programs keep their UUCP lock files (LCK.. and the node's name, holding the
// holder's pid in ten characters and a line end).
constexpr char LOCK_DIR[] = "/var/lock";

enum class Lock {
    FLOCK,
    RECORD,                 // fcntl F_SETLK, a write lock on the whole file
    LOCKF,                  // lockf F_TLOCK, from where the file is on
    OPEN_FILE_DESCRIPTION,  // fcntl F_OFD_SETLK
    READ_RECORD,            // a read lock on one byte: any lock keeps the bridge out
    UUCP_FILE,
};

// The lock file a serial program takes for `slave` (/dev/pts/3: LCK..3).
std::string lock_file_of(const std::string& slave)
{
    return std::string(LOCK_DIR) + "/LCK.." + slave.substr(slave.rfind('/') + 1);
}

// Whether the test may put lock files where the bridge looks for them.
bool lock_dir_writable()
{
    return ::access(LOCK_DIR, W_OK) == 0;
}

// The line's settings as one comparable list: the flags, the speeds, the control characters.
std::vector<unsigned long> settings_of(const termios& tio)
{
    std::vector<unsigned long> all = {tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, cfgetispeed(&tio),
                                      cfgetospeed(&tio)};
    for (const cc_t cc : tio.c_cc) {
        all.push_back(cc);
    }
    return all;
}

// Another program holding `lock` on the slave of `device` (and, with `exclusive`, holding it
// for one opener, TIOCEXCL), until it is ended. A UUCP lock file names it, as a serial program's
// names itself, and is removed when the holder goes, whatever became of it.
class Holder {
public:
    Holder(Lock lock, const Device& device, bool exclusive = false)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const std::string& slave = device.slave_path();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char held = take(slave.c_str(), lock, exclusive) ? '+' : '-';
            (void)!::write(ready[1], &held, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        pollfd fd{ready[0], POLLIN, 0};
        char held = '-';
        if (pid_ < 0 || ::poll(&fd, 1, static_cast<int>(launch().patience.count())) != 1 ||
            ::read(ready[0], &held, 1) != 1 || held != '+') {
            ADD_FAILURE() << "the holder could not take its lock";
        }
        ::close(ready[0]);
        if (lock == Lock::UUCP_FILE && pid_ > 0) {
            lock_file_ = lock_file_of(slave);
            const int fd_lock = ::open(lock_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd_lock < 0) {
                ADD_FAILURE() << "cannot make " << lock_file_;
                lock_file_.clear();
                return;
            }
            char text[16];
            const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid_));
            EXPECT_EQ(::write(fd_lock, text, static_cast<std::size_t>(length)), length);
            ::close(fd_lock);
        }
    }
    ~Holder()
    {
        end();
        if (!lock_file_.empty()) {
            ::unlink(lock_file_.c_str());
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Ends the holder by its pid. Its locks go with it; a lock file stays, naming a process
    // that is no more, as a serial program that was killed leaves it.
    void end()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    // In the child: only calls that are safe after a fork.
    static bool take(const char* slave, Lock lock, bool exclusive)
    {
        const int fd = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return false;
        }
        if (exclusive && ::ioctl(fd, TIOCEXCL) != 0) {
            return false;
        }
        struct flock range {};
        range.l_whence = SEEK_SET;
        switch (lock) {
        case Lock::FLOCK:
            return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        case Lock::RECORD:
            range.l_type = F_WRLCK;
            return ::fcntl(fd, F_SETLK, &range) == 0;
        case Lock::LOCKF:
            return ::lockf(fd, F_TLOCK, 0) == 0;
        case Lock::OPEN_FILE_DESCRIPTION:
            range.l_type = F_WRLCK;
            return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
        case Lock::READ_RECORD:
            range.l_type = F_RDLCK;
            range.l_start = 0;
            range.l_len = 1;
            return ::fcntl(fd, F_SETLK, &range) == 0;
        case Lock::UUCP_FILE:
            return true;  // the port merely open: the lock file is the hold
        }
        return false;
    }

    pid_t pid_ = -1;
    std::string lock_file_;
};

struct HeldCase {
    const char* name;
    Lock lock;
    int error;  // the N the bridge says: EWOULDBLOCK for a lock on the node, EEXIST for a lock file
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldPort : public ::testing::TestWithParam<HeldCase> {
protected:
    void SetUp() override
    {
        if (launch().wine) {
            GTEST_SKIP() << "the Linux build's locks";
        }
        if (GetParam().lock == Lock::UUCP_FILE && !lock_dir_writable()) {
            GTEST_SKIP() << "this user may not write " << LOCK_DIR;
        }
        device.link_at(launch().device_link);
        found = settings_of(device.line_settings());
    }

    Device device;
    std::vector<unsigned long> found;
};

// At start-up without --wait: not opened, said as a flock is, exit code 1; the line's settings
// as they were, and the line not made exclusive.
TEST_P(HeldPort, IsNotOpenedAtStartUp)
{
    const HeldCase& c = GetParam();
    const Holder holder(c.lock, device);
    Bridge bridge;
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(bridge.output(), "UDP socket binded\nCreateFile failed with error " + std::to_string(c.error) + ".\n");
    EXPECT_EQ(settings_of(device.line_settings()), found) << "the line's settings were written";
    EXPECT_FALSE(device.exclusive());
}

// With --wait: waited for, with the reason on its line, the line untouched meanwhile; once the
// holder is gone (its lock file left behind, naming no live process), the port is opened.
TEST_P(HeldPort, IsWaitedForWithWait)
{
    const HeldCase& c = GetParam();
    Holder holder(c.lock, device);
    Bridge bridge(Console::PIPE, {}, {"--wait"});
    ASSERT_TRUE(bridge.wait_for("UDP socket binded\nWaiting for serial port " + launch().port_name +
                                    "\nAnother program holds the port (error " + std::to_string(c.error) + ").\n",
                                launch().patience))
        << bridge.output();
    EXPECT_FALSE(bridge.wait_exit(quiet())) << bridge.output();
    EXPECT_EQ(settings_of(device.line_settings()), found) << "the line's settings were written";
    EXPECT_FALSE(device.exclusive());

    holder.end();
    ASSERT_TRUE(bridge.wait_for(opened_text(), launch().patience)) << bridge.output();
    EXPECT_NE(settings_of(device.line_settings()), found) << "opened, but the line was not set up";
}

INSTANTIATE_TEST_SUITE_P(Bridge, HeldPort,
                         ::testing::Values(HeldCase{"flock", Lock::FLOCK, EWOULDBLOCK},
                                           HeldCase{"record_lock", Lock::RECORD, EWOULDBLOCK},
                                           HeldCase{"lockf", Lock::LOCKF, EWOULDBLOCK},
                                           HeldCase{"open_file_description_lock", Lock::OPEN_FILE_DESCRIPTION,
                                                    EWOULDBLOCK},
                                           HeldCase{"read_lock_on_one_byte", Lock::READ_RECORD, EWOULDBLOCK},
                                           HeldCase{"uucp_lock_file", Lock::UUCP_FILE, EEXIST}),
                         [](const auto& info) { return std::string(info.param.name); });

// A port another program holds exclusive (TIOCEXCL) and locked: root opens it despite TIOCEXCL,
// is refused by the lock, and gives it back as it found it, exclusive still; anyone else is
// refused by TIOCEXCL (EBUSY). Either way the holder's hold is its own again.
TEST(HeldPortExclusive, IsLeftExclusive)
{
    if (launch().wine) {
        GTEST_SKIP() << "the Linux build's locks";
    }
    struct Case {
        const char* name;
        Lock lock;
    };
    for (const Case& c : {Case{"flock", Lock::FLOCK}, Case{"record lock", Lock::RECORD}}) {
        Device device;
        device.link_at(launch().device_link);
        const Holder holder(c.lock, device, true);
        ASSERT_TRUE(device.exclusive());
        Bridge bridge;
        const auto code = bridge.wait_exit(launch().patience);
        ASSERT_TRUE(code) << c.name << ": still running: " << bridge.output();
        EXPECT_EQ(*code, 1) << c.name;
        const int error = ::geteuid() == 0 ? EWOULDBLOCK : EBUSY;
        EXPECT_EQ(bridge.output(), "UDP socket binded\nCreateFile failed with error " + std::to_string(error) + ".\n")
            << c.name;
        EXPECT_TRUE(device.exclusive()) << c.name << ": the holder's TIOCEXCL was cleared";
    }
}

}  // namespace
}  // namespace e2e
