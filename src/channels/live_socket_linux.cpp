// The live view on POSIX: a Unix stream socket, listening and accepting without waiting; each
// reader's connection written with MSG_DONTWAIT, and MSG_NOSIGNAL so that a reader gone is an
// EPIPE and not a signal.

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "channels/live_socket.h"
#include "channels/monotonic_clock.h"
#include "posix_fd.h"

namespace {

// Connections in the queue the system keeps before the loop takes them: a few readers starting
// at once; the loop takes them within a turn.
constexpr int LISTEN_BACKLOG = 8;

// Connections taken in one serve at most: room for every reader and as many refused, so that a
// flood of connections cannot keep the loop from the links.
constexpr std::size_t ACCEPTS_PER_SERVE = 2 * LIVE_READERS_MAX;

// The mode the socket is made with before it is opened to its group: nobody but its user may
// connect in the moment between the bind and the chmod.
constexpr mode_t BIND_UMASK = 0177;

bool fill_address(sockaddr_un& address, const char* path, int& error)
{
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return false;
    }
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    return true;
}

// Whether the name may be bound: nothing there, or a socket of this user that no one listens on
// (left by a bridge that ended without removing it), which is removed. `error` otherwise.
bool name_free(const char* path, const sockaddr_un& address, int& error)
{
    struct stat seen {};
    if (lstat(path, &seen) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = errno;
        return false;
    }
    if (!S_ISSOCK(seen.st_mode) || seen.st_uid != geteuid()) {
        error = EEXIST;
        return false;
    }
    PosixFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) {
        error = errno;
        return false;
    }
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        error = EADDRINUSE;
        return false;
    }
    if (errno != ECONNREFUSED) {
        error = errno;
        return false;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        error = errno;
        return false;
    }
    return true;
}

void close_fd(int& fd)
{
    if (fd > STDERR_FILENO) {
        const int saved = errno;
        (void)close(fd);
        errno = saved;
    }
    fd = 0;
}

// The process at the other end of a connection, as the system tells it; 0 when it does not.
long peer_process(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return 0;
    }
    return static_cast<long>(credentials.pid);
}

// What a reader sent, or its end: a reader has nothing to say, so its bytes are read and let go;
// its sending side shut is no end (it may still read), and from then on its end is seen by the
// hang-up alone.
void serve_reader(LiveSocket& socket, LiveReader& reader, short revents)
{
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        live_reader_gone(socket, reader);
        return;
    }
    if ((revents & POLLIN) == 0) {
        return;
    }
    char ignored[256];
    const ssize_t count = recv(reader.os.fd, ignored, sizeof ignored, MSG_DONTWAIT);
    if (count == 0) {
        reader.os.reads_closed = true;
    } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        live_reader_gone(socket, reader);
    }
}

}  // namespace

bool live_socket_open(LiveSocket& socket, const char* path, int& error)
{
    sockaddr_un address{};
    if (!fill_address(address, path, error) || !name_free(path, address, error)) {
        return false;
    }
    const int fd = keep_off_standard_fds(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        error = errno;
        return false;
    }
    const mode_t saved_umask = umask(BIND_UMASK);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_errno = errno;
    (void)umask(saved_umask);
    struct stat made {};
    if (bound != 0) {
        error = bind_errno;
    } else if (chmod(path, LIVE_SOCKET_MODE) != 0 || lstat(path, &made) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        error = errno;
        (void)unlink(path);
    } else {
        socket.os.fd = fd;
        socket.os.device = made.st_dev;
        socket.os.inode = made.st_ino;
        socket.path = path;
        socket.watching = 0;
        return true;
    }
    int owned = fd;
    close_fd(owned);
    return false;
}

void live_socket_arm(LiveSocket& socket, WaitSet& set)
{
    if (!live_socket_on(socket)) {
        return;
    }
    socket.os.slot = wait_set_add(set, socket.os.fd, POLLIN);
    socket.os.armed = true;
    for (LiveReader& reader : socket.readers) {
        reader.os.armed = false;
        if (!reader.on) {
            continue;
        }
        const short events = static_cast<short>((reader.os.reads_closed ? 0 : POLLIN) |
                                                (reader.behind ? POLLOUT : 0));
        reader.os.slot = wait_set_add(set, reader.os.fd, events);
        reader.os.armed = true;
    }
}

LiveArrivals live_socket_serve(LiveSocket& socket, const WaitSet& set)
{
    LiveArrivals arrivals;
    if (!live_socket_on(socket) || !socket.os.armed) {
        return arrivals;
    }
    socket.os.armed = false;
    for (LiveReader& reader : socket.readers) {
        if (reader.on && reader.os.armed) {
            reader.os.armed = false;
            serve_reader(socket, reader, wait_set_revents(set, reader.os.slot));
        }
    }
    if ((wait_set_revents(set, socket.os.slot) & POLLIN) == 0) {
        return arrivals;
    }
    for (std::size_t taken = 0; taken < ACCEPTS_PER_SERVE; ++taken) {
        const int fd = keep_off_standard_fds(accept4(socket.os.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd < 0) {
            // EAGAIN: no one else knocking. Any other failure (a connection that went before it
            // was taken, no descriptor to be had) leaves the rest for the next turn.
            break;
        }
        std::size_t free = LIVE_READERS_MAX;
        for (std::size_t i = 0; i < LIVE_READERS_MAX && free == LIVE_READERS_MAX; ++i) {
            if (!socket.readers[i].on) {
                free = i;
            }
        }
        if (free == LIVE_READERS_MAX) {
            if (arrivals.refused < LIVE_READERS_MAX) {
                arrivals.refused_process[arrivals.refused] = peer_process(fd);
            }
            ++arrivals.refused;
            int refused = fd;
            close_fd(refused);
            continue;
        }
        LiveReader& reader = socket.readers[free];
        reader.os.fd = fd;
        reader.os.armed = false;
        reader.os.reads_closed = false;
        reader.on = true;
        ++socket.watching;
        arrivals.joined |= std::uint32_t{1} << free;
        arrivals.joined_process[free] = peer_process(fd);
    }
    return arrivals;
}

long live_os_send(LiveReader& reader, const char* bytes, std::size_t length)
{
    for (;;) {
        const ssize_t count = send(reader.os.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count >= 0) {
            return static_cast<long>(count);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void live_os_close_reader(LiveReader& reader)
{
    close_fd(reader.os.fd);
    reader.os.armed = false;
    reader.os.reads_closed = false;
}

void live_socket_close(LiveSocket& socket, long bound_ms)
{
    if (!live_socket_on(socket)) {
        return;
    }
    const std::uint64_t until = monotonic_ms() + static_cast<std::uint64_t>(bound_ms > 0 ? bound_ms : 0);
    for (;;) {
        live_socket_flush(socket);
        pollfd waiting[LIVE_READERS_MAX] = {};
        nfds_t count = 0;
        for (const LiveReader& reader : socket.readers) {
            if (reader.on && reader.ring.used != 0) {
                waiting[count++] = pollfd{reader.os.fd, POLLOUT, 0};
            }
        }
        const std::uint64_t now = monotonic_ms();
        if (count == 0 || now >= until) {
            break;
        }
        (void)poll(waiting, count, static_cast<int>(until - now));
    }
    for (LiveReader& reader : socket.readers) {
        if (reader.on) {
            live_reader_gone(socket, reader);
        }
    }
    struct stat seen {};
    if (lstat(socket.path, &seen) == 0 && seen.st_dev == socket.os.device && seen.st_ino == socket.os.inode) {
        (void)unlink(socket.path);
    }
    close_fd(socket.os.fd);
    socket.os.armed = false;
    socket.path = nullptr;
}
