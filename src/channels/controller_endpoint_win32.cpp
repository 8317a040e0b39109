// The UDP controller endpoint on Windows Sockets 2.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>

#include <cstring>


#include "channels/controller_endpoint.h"
#include "channels/input_wait.h"
#include "channels/loopback_address.h"

namespace {

constexpr WORD WINSOCK_VERSION_2_2 = MAKEWORD(2, 2);

// While the device streams, the loop does not wait at all, and looking at the socket on every
// turn (a call into the kernel, or into wine's server) would cost more than serving the byte.
// It is looked at no more often than this, so a datagram waits at most this long behind a
// stream of device bytes.
constexpr LONGLONG LOOK_INTERVAL_US = 100;

// Without an arrival event the wait cannot see datagrams arrive: it is bounded by this instead.
constexpr long NO_ARRIVAL_EVENT_BOUND_MS = 1;

LONGLONG ticks_now()
{
    LARGE_INTEGER now;
    (void)QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Windows keeps no count of what one socket dropped: only the system's count of UDP datagrams it
// could not deliver (GetUdpStatisticsEx, dwInErrors: a full receive buffer, or a bad checksum),
// every socket's together. The endpoint compares that count while its socket has a backlog, and
// the rise is said as the system's. Its own drops come only with a backlog (a socket whose 8 MiB
// are full hands over full batches until it is drained), so a turn that took datagrams and
// drained the socket takes the count as it stands, without adding the rise: the comparison that
// follows starts from it, and other programs' drops in between are left out. An idle turn takes
// nothing, and asks nothing. The count is read no more often than this: under wine one reading
// takes some 4 ms (the system's table is another process's, which reads /proc/net/snmp), as long
// as 40 datagrams take, and the drops are said every 10 s at most while they go on.
constexpr LONGLONG ERRORS_READ_INTERVAL_US = 1000000;

LONGLONG ticks_of_us(LONGLONG us)
{
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        (void)QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return frequency * us / 1000000;
}

// The system's count of UDP datagrams over IPv4 it could not deliver. False when it cannot be
// had; the endpoint then does not ask again.
bool read_udp_errors(DWORD& errors)
{
    MIB_UDPSTATS stats{};
    if (GetUdpStatisticsEx(&stats, AF_INET) != NO_ERROR) {
        return false;
    }
    errors = stats.dwInErrors;
    return true;
}

// After a receive: a turn with a backlog (its batch full) owes a comparison of the system's count
// with the one last read, made once the count is ERRORS_READ_INTERVAL_US old, with a backlog or
// after it (the wait is bounded by that time: controller_endpoint_arm), the rise added to the
// batch; with none owed, a turn that took datagrams and drained the socket reads the count
// afresh once it is that old.
void look_for_drops(ControllerEndpoint& endpoint, ReceiveBatch& batch, bool took_any, bool backlog)
{
    if (endpoint.errors_unasked) {
        return;
    }
    endpoint.drops_look_owed = endpoint.drops_look_owed || backlog;
    const LONGLONG now = ticks_now();
    if ((!endpoint.drops_look_owed && !took_any) || now - endpoint.errors_read_at < ticks_of_us(ERRORS_READ_INTERVAL_US)) {
        return;
    }
    DWORD errors = 0;
    if (!read_udp_errors(errors)) {
        endpoint.errors_unasked = true;
        endpoint.drops_look_owed = false;
        return;
    }
    if (endpoint.drops_look_owed) {
        // A counter of 32 bits: the rise is what it moved on by, across a wrap too.
        batch.dropped += static_cast<unsigned long>(errors - endpoint.errors_seen);
        batch.dropped_by_system = true;
    }
    endpoint.errors_seen = errors;
    endpoint.errors_read_at = now;
    // A backlog that goes on owes the next comparison; the one after a backlog settles it.
    endpoint.drops_look_owed = backlog;
}

// Milliseconds until the comparison owed after a backlog is due.
long drops_look_due_ms(const ControllerEndpoint& endpoint)
{
    const LONGLONG left = endpoint.errors_read_at + ticks_of_us(ERRORS_READ_INTERVAL_US) - ticks_now();
    return left <= 0 ? 0 : static_cast<long>((left * 1000 + ticks_of_us(1000000) - 1) / ticks_of_us(1000000));
}

// On a turn the loop did not wait (a device byte or a typed line was already there): whether a
// datagram is waiting, without waiting, so that the receive asks the socket only when one is.
void look_at_socket(ControllerEndpoint& endpoint)
{
    const LONGLONG now = ticks_now();
    if (now - endpoint.arrival_looked_at < ticks_of_us(LOOK_INTERVAL_US)) {
        return;
    }
    endpoint.arrival_looked_at = now;
    endpoint.arrived = WaitForSingleObject(endpoint.arrival.get(), 0) == WAIT_OBJECT_0;
}

// What the endpoint asks of the system for its receive buffer, as on Linux: a second of the
// heaviest stream a controller sends a relay is far more than a default socket holds (under wine
// 208 KiB, a few hundred small datagrams). A system that refuses it is asked for half as much,
// down to this floor, until the socket says it has what was asked.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;
constexpr int RECEIVE_BUFFER_FLOOR_BYTES = 256 * 1024;

void ask_receive_buffer(SOCKET sock)
{
    for (int asked = RECEIVE_BUFFER_BYTES; asked >= RECEIVE_BUFFER_FLOOR_BYTES; asked /= 2) {
        int granted = 0;
        int length = sizeof granted;
        if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&asked), sizeof asked) == 0 &&
            getsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) == 0 &&
            granted >= asked) {
            return;
        }
    }
}

void start_winsock()
{
    // A failed start-up shows at the bind, which then fails too.
    WSADATA wsaData;
    (void)WSAStartup(WINSOCK_VERSION_2_2, &wsaData);
}

// Windows reports an ICMP "port unreachable", the answer to an earlier datagram sent to 5555
// while no controller listened, as a failed receive (WSAECONNRESET) on this unconnected
// socket. The controller is free to start after the bridge, so the report is turned off.
void ignore_unreachable_replies(SOCKET sock)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    (void)WSAIoctl(sock, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

bool controller_endpoint_open(ControllerEndpoint& endpoint, std::uint16_t listen_port, std::uint16_t reply_port)
{
    start_winsock();
    // An invalid socket is not looked at here: the bind fails on it.
    endpoint.sock.reset(socket(AF_INET, SOCK_DGRAM, 0));
    const SOCKET sock = endpoint.sock.get();
    // Without it, a program that sets SO_REUSEADDR on its own socket could bind its listening address
    // beside the bridge and take its datagrams. With it, the bind fails while any other socket
    // holds the address, as it does without it for programs that do not ask to share.
    BOOL exclusive = TRUE;
    (void)setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
    const sockaddr_in local = loopback_address(listen_port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return false;
    }
    endpoint.reply_port = reply_port;
    ask_receive_buffer(sock);
    endpoint.errors_unasked = !read_udp_errors(endpoint.errors_seen);
    endpoint.errors_read_at = ticks_now();
    endpoint.drops_look_owed = false;
    ignore_unreachable_replies(sock);
    // The loop waits on this event with the port's and the console's, instead of in recvfrom:
    // WSAEventSelect also makes the socket non-blocking, so a receive with nothing waiting says
    // so at once. A receive time-out (SO_RCVTIMEO) would pace every turn of the loop, and short
    // ones are known to last far longer than asked on some versions of Windows.
    endpoint.arrival.reset(WSACreateEvent());
    if (!endpoint.arrival.valid() || WSAEventSelect(sock, endpoint.arrival.get(), FD_READ) != 0) {
        endpoint.arrival.reset();
        // Without the event the wait cannot see datagrams arrive: it then bounds every turn
        // instead, and the socket is made non-blocking by hand.
        u_long nonblocking = 1;
        // The header spells the request as an unsigned constant; the call takes a long.
        (void)ioctlsocket(sock, static_cast<long>(FIONBIO), &nonblocking);
    }
    return true;
}

void controller_endpoint_arm(ControllerEndpoint& endpoint, WaitSet& set)
{
    if (endpoint.kept > 0) {
        // Datagrams kept back from the last turn are ready already: the wait only looks.
        wait_set_within(set, 0);
    }
    if (endpoint.drops_look_owed) {
        // A socket that has had a backlog is looked at for drops once more, with nothing arrived.
        wait_set_within(set, drops_look_due_ms(endpoint));
    }
    if (!endpoint.arrival.valid()) {
        endpoint.slot = NO_SLOT;
        wait_set_within(set, NO_ARRIVAL_EVENT_BOUND_MS);
        return;
    }
    // First in the set: the wait names the first of the handles that are set, so whatever it
    // names, it also tells whether a datagram arrived.
    endpoint.slot = wait_set_add(set, endpoint.arrival.get());
    if (endpoint.arrived) {
        // The last receive took a datagram: the socket may well hold more.
        wait_set_within(set, 0);
    }
}

namespace {

// One recvfrom. False with the error code when nothing was received.
bool receive_once(ControllerEndpoint& endpoint, std::uint8_t* buffer, ReceivedDatagram& datagram, int& error)
{
    sockaddr_in from{};
    int fromlen = sizeof from;
    const int count = recvfrom(endpoint.sock.get(), reinterpret_cast<char*>(buffer), static_cast<int>(LINK_BUFFER_SIZE),
                               0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    error = count == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (count == SOCKET_ERROR && error != WSAEMSGSIZE) {
        return false;
    }
    // WSAEMSGSIZE: the datagram did not fit and its tail is lost; Windows does not tell its real
    // length. Reported as one byte longer than the buffer, which the datagram rule drops.
    const std::size_t length = count != SOCKET_ERROR ? static_cast<std::size_t>(count) : LINK_BUFFER_SIZE + 1;
    // The rules read a datagram from a zero-filled buffer of LINK_BUFFER_SIZE bytes.
    if (length < LINK_BUFFER_SIZE) {
        std::memset(buffer + length, 0, LINK_BUFFER_SIZE - length);
    }
    datagram.buffer = buffer;
    datagram.length = length;
    datagram.sender = ntohl(from.sin_addr.s_addr);
    datagram.sender_port = ntohs(from.sin_port);
    // Windows stamps no arrival time on a datagram here: how long it waited is not known.
    datagram.waited_ms = -1;
    return true;
}

// The receive of controller_receive, after the datagrams kept back.
void receive_waiting(ControllerEndpoint& endpoint, const WaitSet& set, ReceiveBatch& batch)
{
    if (batch.count == DATAGRAMS_PER_TURN) {
        return;
    }
    if (endpoint.arrival.valid()) {
        if (set.waited) {
            endpoint.arrived = wait_set_woke(set, endpoint.slot);
        } else if (!endpoint.arrived) {
            look_at_socket(endpoint);
        }
        // `arrived` stays set while datagrams come: the socket is asked again on the next turn
        // without a wait in between, as long as it has more.
        if (!endpoint.arrived) {
            return;
        }
    }
    bool reset = false;
    for (std::size_t tries = 0; tries < DATAGRAMS_PER_TURN && batch.count < DATAGRAMS_PER_TURN; ++tries) {
        int error = 0;
        if (endpoint.drained_unreset) {
            // The socket was found empty last turn: that answer stands until the reset below, which
            // is what this turn has to do anyway, so the socket is not asked before it.
            endpoint.drained_unreset = false;
            error = WSAEWOULDBLOCK;
        } else if (receive_once(endpoint, endpoint.buffers[batch.count], batch.datagrams[batch.count], error)) {
            ++batch.count;
            continue;
        }
        if (error == WSAEWOULDBLOCK && batch.count > 0) {
            // Drained for now. The event's reset waits for the next turn, which does not wait
            // while `arrived` stays set: its calls (each a round trip to wine's server there) do
            // not stand between these datagrams and the device.
            endpoint.drained_unreset = !reset;
            return;
        }
        if (error == WSAEWOULDBLOCK && endpoint.arrival.valid() && !reset) {
            // Drained: the event is reset for the next wait. A datagram that arrived since the
            // receive above set it again, and the reset has just cleared that: the socket is
            // asked once more, and a receive re-enables FD_READ, so anything later sets the
            // event anew.
            endpoint.arrived = false;
            (void)WSAResetEvent(endpoint.arrival.get());
            reset = true;
            if (receive_once(endpoint, endpoint.buffers[batch.count], batch.datagrams[batch.count], error)) {
                endpoint.arrived = true;
                ++batch.count;
                continue;
            }
        }
        switch (error) {
        case WSAEWOULDBLOCK:  // nothing more is waiting
            return;
        case WSAECONNRESET:  // an unreachable report that came despite SIO_UDP_CONNRESET
            continue;
        default:
            batch.failed = true;
            batch.error = error;
            return;
        }
    }
    batch.drained = batch.count < DATAGRAMS_PER_TURN;
}

}  // namespace

void controller_receive(ControllerEndpoint& endpoint, const WaitSet& set, ReceiveBatch& batch)
{
    batch.dropped = 0;
    batch.dropped_by_system = false;
    batch.drained = true;
    batch.failed = false;
    controller_take_kept(endpoint, batch);
    const std::size_t kept = batch.count;
    receive_waiting(endpoint, set, batch);
    if (!batch.failed) {
        look_for_drops(endpoint, batch, batch.count > kept, batch.count == DATAGRAMS_PER_TURN);
    }
}

void controller_send(ControllerEndpoint& endpoint, const std::uint8_t* datagram, std::size_t length)
{
    if (length > REPLY_DATAGRAM_SIZE || endpoint.queued == SENDS_PER_TURN) {
        controller_flush(endpoint);
    }
    if (length > REPLY_DATAGRAM_SIZE) {
        const sockaddr_in destination = loopback_address(endpoint.reply_port);
        (void)sendto(endpoint.sock.get(), reinterpret_cast<const char*>(datagram), static_cast<int>(length), 0,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        return;
    }
    std::memcpy(endpoint.outgoing[endpoint.queued++], datagram, length);
}

void controller_flush(ControllerEndpoint& endpoint)
{
    const sockaddr_in destination = loopback_address(endpoint.reply_port);
    for (std::size_t i = 0; i < endpoint.queued; ++i) {
        (void)sendto(endpoint.sock.get(), reinterpret_cast<const char*>(endpoint.outgoing[i]),
                     static_cast<int>(REPLY_DATAGRAM_SIZE), 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination);
    }
    endpoint.queued = 0;
}
