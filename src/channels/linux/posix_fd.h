#pragma once

// Descriptors of the POSIX platform layer, and their owner.

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <unistd.h>

// If standard input, output or error was closed when the program started, the first channel
// opened would land on descriptor 0, 1 or 2 and be taken for the console. Moves such a
// descriptor above them; returns the descriptor to use (or -1, errno set).
inline int keep_off_standard_fds(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

// One write to a descriptor shared with other programs (standard output or error, as inherited)
// that does not wait: on a terminal, whose poll does not promise room for every byte, O_NONBLOCK
// is set for the moment of the write alone, since left set it would make the other programs'
// writes fail. errno is the write's.
inline ssize_t write_shared(int fd, bool terminal, const char* bytes, std::size_t length)
{
    const int flags = terminal ? fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    const ssize_t count = write(fd, bytes, length);
    const int write_errno = errno;
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        (void)fcntl(fd, F_SETFL, flags);
    }
    errno = write_errno;
    return count;
}

// The one owner of a descriptor: closes it when it is reset or goes, on every path. -1 is none.
// A close keeps errno, so that an error number taken before it is not changed by it.
class PosixFd {
public:
    PosixFd() = default;
    explicit PosixFd(int fd) : fd_(fd) {}
    PosixFd(const PosixFd&) = delete;
    PosixFd& operator=(const PosixFd&) = delete;
    ~PosixFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int saved = errno;
            (void)close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
