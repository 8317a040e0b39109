#pragma once

// Descriptors of the POSIX platform layer.

#include <cerrno>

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
