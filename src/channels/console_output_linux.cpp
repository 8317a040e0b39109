// Standard output on POSIX, written by the loop itself with writes that never wait.
//
// The loop has only its own thread, and the platform offers writes that do not wait: at the end
// of each turn it writes what the console takes, and while text is left over its wait also
// waits for room (POLLOUT). A write that does not wait needs O_NONBLOCK, a flag of the open file,
// not of the descriptor; and standard output shares its open file with standard input when both
// are the terminal, and with the shell and every program started from it. Set there, the flag
// would make their reads fail (EAGAIN) and outlast a bridge that is killed. So where it can (a
// terminal, a pipe) the bridge opens its standard output anew, as a file of its own with the flag
// set. A regular file never makes a write wait for a reader and is written as it is; a socket
// takes MSG_DONTWAIT on each send. Where no new open is to be had (a pipe whose reader has gone,
// a terminal kept to one opener or not the bridge's to open, as under sudo -u), writes of at most
// PIPE_BUF bytes go out only when the poll says there is room: all a pipe needs never to wait.
// A terminal that says there is room may still make a write wait for all of its bytes: there the
// flag is set on the shared file for the moment of each write alone.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channels/console_buffer.h"
#include "channels/console_output.h"
#include "channels/console_output_os.h"
#include "posix_fd.h"

namespace {

enum class Writes {
    NONE,    // no standard output: what is put in is let go
    DIRECT,  // write() as it comes: a file of the bridge's own with O_NONBLOCK, or a regular file
    SEND,    // send() with MSG_DONTWAIT: a socket
    POLLED,  // the shared file, blocking: written only as far as the poll says it takes at once
};

struct Output {
    int fd = -1;
    Writes writes = Writes::NONE;
    bool terminal = false;  // POLLED: a character device, written with O_NONBLOCK set for the write
};

Output output;
ConsoleBuffer buffer;
DropNoticeWords drop_words = nullptr;

Output open_output()
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) {
        return Output{};
    }
    if (S_ISSOCK(status.st_mode)) {
        return Output{STDOUT_FILENO, Writes::SEND};
    }
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
        return Output{STDOUT_FILENO, Writes::DIRECT};
    }
    const int own = keep_off_standard_fds(open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own >= 0) {
        return Output{own, Writes::DIRECT};
    }
    return Output{STDOUT_FILENO, Writes::POLLED, S_ISCHR(status.st_mode)};
}

// Whether the descriptor `fd` (standard output, standard error) is the stream `named` ("DEV:INO",
// as JOURNAL_STREAM gives it): the service manager names the stream it connected, and each of
// the two stays it unless whoever started the program sent it elsewhere (a pipe, a terminal, a
// file; `2>file` alone, or `>file` alone), where the journal's priorities would only be noise.
bool is_journal_stream(int fd, const char* named)
{
    if (named == nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(named, &end, 10);
    if (end == named || *end != ':' || errno != 0) {
        return false;
    }
    const char* inode_text = end + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0' || errno != 0) {
        return false;
    }
    struct stat status {};
    return fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

// Hands the console what it takes of `run` now: the count taken, 0 when it takes nothing yet,
// -1 when it takes nothing ever again.
ssize_t write_some(const ConsoleRun& run)
{
    for (;;) {
        ssize_t count = -1;
        switch (output.writes) {
        case Writes::NONE:
            return -1;
        case Writes::DIRECT:
            count = write(output.fd, run.bytes, run.length);
            break;
        case Writes::SEND:
            count = send(output.fd, run.bytes, run.length, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Writes::POLLED: {
            pollfd pfd{output.fd, POLLOUT, 0};
            if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLOUT) == 0) {
                if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    return -1;
                }
                return 0;
            }
            count = write_shared(output.fd, output.terminal, run.bytes, run.length < PIPE_BUF ? run.length : PIPE_BUF);
            break;
        }
        }
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

void console_output_open(DropNoticeWords words, ConsolePriority words_priority, const char* journal_stream)
{
    drop_words = words;
    // A pipe whose reader has gone would end the program at its next write with SIGPIPE;
    // ignored, the write fails, the text is let go and the bridge serves on.
    std::signal(SIGPIPE, SIG_IGN);
    buffer.journal = is_journal_stream(STDOUT_FILENO, journal_stream);
    console_error_open(is_journal_stream(STDERR_FILENO, journal_stream));
    buffer.notice_priority = words_priority;
    output = open_output();
}

void console_output_put(const char* text, std::size_t length, ConsolePriority priority)
{
    (void)console_buffer_put(buffer, text, length, priority);
}

void console_output_flush()
{
    for (;;) {
        console_buffer_put_notice_if_due(buffer, drop_words);
        const ConsoleRun run = console_buffer_next(buffer);
        if (run.length == 0) {
            return;
        }
        const ssize_t count = write_some(run);
        if (count == 0) {
            return;
        }
        // A console that is gone (the pipe's reader, the terminal hung up) takes nothing ever
        // again: what waits for it is let go, as its later text will be.
        console_buffer_written(buffer, count > 0 ? static_cast<std::size_t>(count) : run.length);
    }
}

ConsoleDrops console_output_drops()
{
    return ConsoleDrops{buffer.ring.told, buffer.ring.dropped};
}

void console_output_arm(WaitSet& set)
{
    if (output.fd >= 0 && console_buffer_next(buffer).length != 0) {
        (void)wait_set_add(set, output.fd, POLLOUT);
    }
}

bool console_output_pending()
{
    return console_buffer_next(buffer).length != 0;
}

bool console_output_wait_room(long bound_ms)
{
    pollfd pfd{output.fd, POLLOUT, 0};
    return !(poll(&pfd, 1, static_cast<int>(bound_ms)) < 0 && errno == EINTR);
}

bool console_error_write_now(const char* text, std::size_t length)
{
    // A pipe or FIFO that polls writable has a page free, which a line of up to PIPE_BUF bytes
    // goes into whole; a terminal or a file takes it at once.
    pollfd pfd{STDERR_FILENO, POLLOUT, 0};
    if (poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLOUT) == 0 || length > PIPE_BUF) {
        return false;
    }
    return write(STDERR_FILENO, text, length) == static_cast<ssize_t>(length);
}

void console_error_write(const char* text, std::size_t length)
{
    (void)std::fwrite(text, 1, length, stderr);
}
