#pragma once

// The few datagram socket calls combridge-ctl makes, on BSD sockets and on Winsock 2 alike: the
// two differ in the socket's type, in how a call says why it failed, and in what a receive tells
// of a datagram longer than the buffer. Blocking sockets throughout; a receive waits only after
// wait_readable said something is there, so that every wait is bounded.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "channels/loopback_address.h"

namespace udp {

#ifdef _WIN32
using Handle = SOCKET;
inline constexpr Handle NO_SOCKET = INVALID_SOCKET;
#else
using Handle = int;
inline constexpr Handle NO_SOCKET = -1;
#endif

// Once, before any other call. False when the system has no sockets to give.
inline bool start()
{
#ifdef _WIN32
    constexpr WORD VERSION_2_2 = 0x0202;
    WSADATA data{};
    return WSAStartup(VERSION_2_2, &data) == 0;
#else
    return true;
#endif
}

// The error of the call that failed last on this thread.
inline int last_error()
{
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

// Says what `error` is, after `what`, on standard error.
inline void report(const char* what, int error)
{
#ifdef _WIN32
    // strerror knows the C library's numbers, not Winsock's: the number is what can be looked up.
    std::fprintf(stderr, "combridge-ctl: %s failed: Winsock error %d\n", what, error);
#else
    std::fprintf(stderr, "combridge-ctl: %s failed: %s\n", what, std::strerror(error));
#endif
}

inline Handle open()
{
#ifdef _WIN32
    return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
#else
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
}

inline void close(Handle sock)
{
#ifdef _WIN32
    (void)closesocket(sock);
#else
    (void)::close(sock);
#endif
}

enum class Bound { YES, PORT_BUSY, FAILED };

// Binds `sock` to 127.0.0.1:`port`, and to it alone: on Windows a later socket could otherwise
// take the port over with SO_REUSEADDR and get the datagrams meant for this one.
inline Bound bind_loopback(Handle sock, std::uint16_t port)
{
#ifdef _WIN32
    const BOOL exclusive = TRUE;
    (void)setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
#endif
    const sockaddr_in local = loopback_address(port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
        return Bound::YES;
    }
    const int error = last_error();
#ifdef _WIN32
    // A port held exclusively by another program is refused as access denied.
    const bool busy = error == WSAEADDRINUSE || error == WSAEACCES;
#else
    const bool busy = error == EADDRINUSE;
#endif
    return busy ? Bound::PORT_BUSY : Bound::FAILED;
}

// Sends `length` bytes to 127.0.0.1:`port` as one datagram; true when all went.
inline bool send_to_loopback(Handle sock, const std::uint8_t* bytes, std::size_t length, std::uint16_t port)
{
    const sockaddr_in to = loopback_address(port);
#ifdef _WIN32
    const int sent = sendto(sock, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent != SOCKET_ERROR && static_cast<std::size_t>(sent) == length;
#else
    const ssize_t sent = sendto(sock, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent >= 0 && static_cast<std::size_t>(sent) == length;
#endif
}

enum class Ready { READABLE, NOT_YET, FAILED };

// Waits at most `bound_ms` milliseconds (negative: without end) for a datagram on `sock`. A wait
// cut short by a signal is NOT_YET: the caller works out what is left of its time.
inline Ready wait_readable(Handle sock, int bound_ms)
{
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval bound{};
    bound.tv_sec = bound_ms / 1000;
    bound.tv_usec = (bound_ms % 1000) * 1000;
    const int ready = select(0, &readable, nullptr, nullptr, bound_ms < 0 ? nullptr : &bound);
    if (ready == SOCKET_ERROR) {
        return Ready::FAILED;
    }
#else
    pollfd pfd{sock, POLLIN, 0};
    const int ready = poll(&pfd, 1, bound_ms);
    if (ready < 0) {
        return errno == EINTR ? Ready::NOT_YET : Ready::FAILED;
    }
#endif
    return ready > 0 ? Ready::READABLE : Ready::NOT_YET;
}

// Receives the datagram wait_readable found into `buffer` (`size` bytes, the rest of a longer
// one lost) and sets `length` to its whole length. False on a failure; `again` then says that
// nothing was there after all.
inline bool receive(Handle sock, std::uint8_t* buffer, std::size_t size, std::size_t& length, bool& again)
{
    again = false;
#ifdef _WIN32
    // Winsock says only that a datagram did not fit, not how long it was: it is received whole,
    // into room for the longest a UDP datagram can be, and its length counted there.
    static char whole[65536];
    const int count = recv(sock, whole, static_cast<int>(sizeof whole), 0);
    if (count == SOCKET_ERROR) {
        again = WSAGetLastError() == WSAEWOULDBLOCK;
        return false;
    }
    length = static_cast<std::size_t>(count);
    std::memcpy(buffer, whole, length < size ? length : size);
#else
    const ssize_t count = recv(sock, buffer, size, MSG_DONTWAIT | MSG_TRUNC);
    if (count < 0) {
        again = errno == EAGAIN || errno == EINTR;
        return false;
    }
    length = static_cast<std::size_t>(count);
#endif
    return true;
}

}  // namespace udp
