// Record files on POSIX: descriptors of the file's own, opened with O_APPEND (and O_NONBLOCK, so
// that neither the open of a FIFO nor a write to a reader waits).
//
// Standard error is shared with the shell and every program started from it: O_NONBLOCK set on
// it would make their writes fail and outlast a bridge that is killed. So, as the console's output
// does, a pipe or a terminal is opened anew through /proc/self/fd/2, as a file of the bridge's own
// with the flag set; a socket takes MSG_DONTWAIT on each send; a regular file never waits for a
// reader and is written as it is. Where no new open is to be had (a pipe whose reader has gone, a
// terminal not the bridge's to open), writes of at most PIPE_BUF bytes go out only when a poll
// says there is room, which is all a pipe needs never to wait.
//
// A name is opened in two steps: its folder, then its last part within that folder's descriptor,
// not followed where it is a symbolic link until the link's owner and the folder's, looked at
// through the same descriptor, say the rule follows it (record_link_followed). The folder's own
// path is followed as the system follows it: the rule is about the last part, which is what a
// rotation leaves free for someone else to fill.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channels/monotonic_clock.h"
#include "channels/record_file.h"
#include "channels/record_file_os.h"

namespace {

// While a FIFO has no reader its open fails at once (ENXIO); it is tried again this often until
// RECORD_FIFO_OPEN_BOUND_MS have passed.
constexpr int FIFO_RETRY_MS = 10;

constexpr int OPEN_FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A folder with both of these bits is one anyone may put a link in, and only the link's owner or
// the folder's may take it away again (/tmp, /var/tmp, /dev/shm).
constexpr unsigned SHARED_FOLDER_BITS = S_ISVTX | S_IWOTH;

void clear(RecordHandle& os)
{
    if (os.own > STDERR_FILENO) {
        const int saved = errno;
        (void)close(os.own);
        errno = saved;
    }
    os.own = 0;
    os.fd = 0;
    os.send = false;
    os.polled = false;
    os.terminal = false;
    os.device = 0;
    os.inode = 0;
}

bool is_standard_error(const char* path)
{
    return std::strcmp(path, "-") == 0;
}

// How an open of a name came out.
enum class NameOpen {
    OPENED,
    FAILED,        // errno says why
    NOT_FOLLOWED,  // a link the rule does not follow (errno EACCES, as the kernel's rule fails it)
};

// The folder of `path` into `folder`, and where its last part begins: "a/b" is "a" and "b", "b"
// is "." and "b", "/b" is "/" and "b". A name that ends in '/' is its own folder, and "." in it,
// which an open for writing fails as a folder, as an open of the whole name does. False when the
// folder's name is longer than any the system opens.
bool split_name(const char* path, char (&folder)[PATH_MAX], const char*& last)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        folder[0] = '.';
        folder[1] = '\0';
        last = path;
        return true;
    }
    std::size_t length = static_cast<std::size_t>(slash - path);
    last = slash + 1;
    if (*last == '\0') {
        length = std::strlen(path);
        last = ".";
    }
    if (length == 0) {
        length = 1;  // the root's "/"
    }
    if (length >= sizeof folder) {
        return false;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return true;
}

// One try at `last` in the folder open as `folder`: looked at first without following it, and
// opened without following it unless it was a link the rule follows. Between the look and the
// open no one the rule does not trust can put a link there that is followed: a link put in the
// place of a file only fails the open (O_NOFOLLOW), and a link the rule follows can be moved or
// removed, in a sticky folder anyone may write, only by its owner or the folder's, and in any
// other folder would be followed anyway. (An open that does not follow a link of another user's
// in a sticky folder fails with EACCES, not ELOOP: the kernel refuses the creating open there
// before it sees the link; so the look comes first.) The descriptor, or -1 with errno set.
int open_last(int folder, const char* last, NameOpen& how)
{
    how = NameOpen::FAILED;
    int no_follow = O_NOFOLLOW;
    struct stat entry {};
    if (fstatat(folder, last, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        struct stat holder {};
        if (fstat(folder, &holder) != 0) {
            return -1;
        }
        if (!record_link_followed(entry.st_uid, holder.st_uid, holder.st_mode, geteuid())) {
            how = NameOpen::NOT_FOLLOWED;
            errno = EACCES;
            return -1;
        }
        no_follow = 0;
    }
    const int fd = openat(folder, last, OPEN_FLAGS | no_follow, RECORD_FILE_MODE);
    if (fd >= 0) {
        how = NameOpen::OPENED;
    }
    return fd;
}

// Opens the name, trying a FIFO without a reader again for `bound_ms`. The descriptor, or -1 with
// `error` set and `how` saying whether it was a link not followed.
int open_name(const char* path, long bound_ms, int& error, NameOpen& how)
{
    how = NameOpen::FAILED;
    char folder_name[PATH_MAX];
    const char* last = nullptr;
    if (!split_name(path, folder_name, last)) {
        error = ENAMETOOLONG;
        return -1;
    }
    // O_PATH: a folder that may be searched but not read holds files that may be written.
    const int folder = open(folder_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = errno;
        return -1;
    }
    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(bound_ms);
    int fd = -1;
    for (;;) {
        fd = open_last(folder, last, how);
        if (fd >= 0) {
            fd = keep_off_standard_fds(fd);
            if (fd < 0) {
                error = errno;
                how = NameOpen::FAILED;
            }
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != ENXIO || monotonic_ms() >= deadline) {
            error = errno;
            break;
        }
        (void)poll(nullptr, 0, FIFO_RETRY_MS);
    }
    (void)close(folder);
    return fd;
}

// Takes the descriptor of a name just opened: a regular file, or a reader's end.
void take_named(RecordFile& file, int fd)
{
    clear(file.os);
    file.os.own = fd;
    file.os.fd = fd;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        file.kind = RecordKind::FILE;
        file.os.device = status.st_dev;
        file.os.inode = status.st_ino;
    } else {
        file.kind = RecordKind::READER;
    }
}

bool open_standard_error(RecordFile& file)
{
    clear(file.os);
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) {
        file.error = errno;
        return false;
    }
    file.os.fd = STDERR_FILENO;
    if (S_ISREG(status.st_mode)) {
        file.kind = RecordKind::FILE;
        return true;
    }
    file.kind = RecordKind::READER;
    if (S_ISSOCK(status.st_mode)) {
        file.os.send = true;
        return true;
    }
    const int own = keep_off_standard_fds(open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own >= 0) {
        file.os.own = own;
        file.os.fd = own;
        return true;
    }
    file.os.polled = true;
    file.os.terminal = S_ISCHR(status.st_mode);
    return true;
}

}  // namespace

bool record_link_followed(unsigned link_owner, unsigned folder_owner, unsigned folder_mode, unsigned user)
{
    return link_owner == user || link_owner == folder_owner || (folder_mode & SHARED_FOLDER_BITS) != SHARED_FOLDER_BITS;
}

bool record_file_open(RecordFile& file, const char* path, RecordForm form, RecordDropWords words, void* context)
{
    record_file_begin(file, path, form, words, context);
    file.lines = form == RecordForm::TEXT;
    if (is_standard_error(path)) {
        return open_standard_error(file);
    }
    NameOpen how = NameOpen::FAILED;
    const int fd = open_name(path, RECORD_FIFO_OPEN_BOUND_MS, file.error, how);
    if (fd < 0) {
        return false;
    }
    take_named(file, fd);
    return true;
}

long record_os_write(RecordFile& file, const char* bytes, std::size_t length, int& error)
{
    const RecordHandle& os = file.os;
    for (;;) {
        ssize_t count = -1;
        if (os.send) {
            count = send(os.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (os.polled) {
            pollfd pfd{os.fd, POLLOUT, 0};
            if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLOUT) == 0) {
                if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    error = EPIPE;
                    return -1;
                }
                return 0;
            }
            count = write_shared(os.fd, os.terminal, bytes, length < PIPE_BUF ? length : PIPE_BUF);
        } else {
            count = write(os.fd, bytes, length);
        }
        if (count >= 0) {
            return static_cast<long>(count);
        }
        if (errno == EINTR) {
            continue;
        }
        if (file.kind == RecordKind::READER && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        error = errno;
        return -1;
    }
}

void record_os_cut(RecordFile& file, std::size_t count)
{
    struct stat status {};
    if (count == 0 || fstat(file.os.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) < count) {
        return;
    }
    const int saved = errno;
    (void)ftruncate(file.os.fd, status.st_size - static_cast<off_t>(count));
    errno = saved;
}

// The loop alone writes a reader here: nothing to hold.
void record_os_hold(RecordFile&) {}

void record_os_release(RecordFile&) {}

void record_os_close(RecordFile& file)
{
    clear(file.os);
}

void record_file_arm(const RecordFile& file, WaitSet& set)
{
    if (file.kind == RecordKind::READER && file.os.fd > 0 && file.ring.used != 0) {
        (void)wait_set_add(set, file.os.fd, POLLOUT);
    }
}

RecordReopen record_file_reopen(RecordFile& file)
{
    if (!record_file_on(file) || file.path == nullptr || is_standard_error(file.path)) {
        return RecordReopen::SAME;
    }
    // A FIFO's reader is not waited for here: the loop is running.
    int error = 0;
    NameOpen how = NameOpen::FAILED;
    const int fd = open_name(file.path, 0, error, how);
    if (how == NameOpen::NOT_FOLLOWED) {
        return RecordReopen::NOT_FOLLOWED;
    }
    record_os_close(file);
    if (fd < 0) {
        file.error = error;
        file.kind = RecordKind::OFF;
        return RecordReopen::FAILED;
    }
    take_named(file, fd);
    return RecordReopen::REOPENED;
}

RecordReopen record_file_resume(RecordFile& file)
{
    if (record_file_on(file) || file.path == nullptr) {
        return RecordReopen::SAME;
    }
    file.ring = RecordRing{};
    file.checked_at = 0;
    if (is_standard_error(file.path)) {
        return open_standard_error(file) ? RecordReopen::REOPENED : RecordReopen::FAILED;
    }
    NameOpen how = NameOpen::FAILED;
    const int fd = open_name(file.path, 0, file.error, how);
    if (fd < 0) {
        return how == NameOpen::NOT_FOLLOWED ? RecordReopen::NOT_FOLLOWED : RecordReopen::FAILED;
    }
    take_named(file, fd);
    return RecordReopen::REOPENED;
}

RecordReopen record_file_check_name(RecordFile& file, std::uint64_t now_us)
{
    if (file.kind != RecordKind::FILE || file.os.fd == STDERR_FILENO || file.path == nullptr) {
        return RecordReopen::SAME;
    }
    if (file.checked_at != 0 && now_us - file.checked_at < RECORD_NAME_CHECK_US) {
        return RecordReopen::SAME;
    }
    file.checked_at = now_us;
    // A file moved away or deleted leaves its name to nothing, or to the file a rotation created
    // in its place. The link count alone would not tell a move: the file moved keeps its link.
    struct stat status {};
    if (stat(file.path, &status) == 0) {
        if (status.st_dev == file.os.device && status.st_ino == file.os.inode) {
            return RecordReopen::SAME;
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        // The name cannot be looked at (a directory no longer searchable): nothing can be told.
        return RecordReopen::SAME;
    }
    return record_file_reopen(file);
}

bool record_file_close(RecordFile& file, long bound_ms)
{
    bool taken = true;
    if (file.kind == RecordKind::READER) {
        const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(bound_ms < 0 ? 0 : bound_ms);
        while (record_file_flush(file) == RecordWrite::TAKEN && file.ring.used != 0) {
            const std::uint64_t now = monotonic_ms();
            if (now >= deadline) {
                break;
            }
            pollfd pfd{file.os.fd, POLLOUT, 0};
            if (poll(&pfd, 1, static_cast<int>(deadline - now)) < 0 && errno == EINTR) {
                break;
            }
        }
        taken = file.ring.used == 0;
    }
    record_os_close(file);
    file.kind = RecordKind::OFF;
    return taken;
}

void record_name_key(const char* path, RecordNameKey& key)
{
    key = RecordNameKey{};
    struct stat status {};
    if ((is_standard_error(path) ? fstat(STDERR_FILENO, &status) : stat(path, &status)) == 0) {
        key.exists = true;
        key.volume = status.st_dev;
        key.file = status.st_ino;
        return;
    }
    // A name not there yet: its directory resolved, then the name within it.
    const char* slash = std::strrchr(path, '/');
    char directory[PATH_MAX] = ".";
    if (slash != nullptr) {
        const std::size_t length = static_cast<std::size_t>(slash - path);
        if (length >= sizeof directory) {
            return;
        }
        std::memcpy(directory, path, length);
        directory[length] = '\0';
        if (length == 0) {
            directory[0] = '/';
            directory[1] = '\0';
        }
    }
    char real[PATH_MAX];
    if (realpath(directory, real) == nullptr) {
        return;
    }
    const char* name = slash != nullptr ? slash + 1 : path;
    const int length = std::snprintf(key.full, sizeof key.full, "%s/%s", real, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof key.full) {
        key.full[0] = '\0';
    }
}

bool record_standard_output_key(RecordNameKey& key)
{
    key = RecordNameKey{};
    struct stat output {};
    struct stat null_device {};
    if (fstat(STDOUT_FILENO, &output) != 0) {
        return false;
    }
    if (S_ISCHR(output.st_mode) && stat("/dev/null", &null_device) == 0 && output.st_rdev == null_device.st_rdev) {
        return false;
    }
    key.exists = true;
    key.volume = output.st_dev;
    key.file = output.st_ino;
    return true;
}

bool record_full_names_equal(const char* a, const char* b)
{
    return std::strcmp(a, b) == 0;
}
