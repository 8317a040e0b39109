// The UDP controller endpoint on BSD sockets: a turn's datagrams taken in one recvmmsg, a turn's
// replies and alerts sent in one sendmmsg.

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "channels/controller_endpoint.h"
#include "channels/input_wait.h"
#include "channels/loopback_address.h"

namespace {

// What the endpoint asks of the system for its receive buffer: a second of the heaviest stream a
// controller sends a relay is far more than a default socket holds (some 200 KiB, a few hundred
// datagrams). The system grants what its limit (net.core.rmem_max) allows, and no more.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;

void ask_socket_options(int sock)
{
    const int buffer = RECEIVE_BUFFER_BYTES;
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Every datagram then carries the count of those the socket dropped, its buffer full, and
    // when it arrived: drops are said, and a datagram that waited too long is not sent on.
    const int on = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    (void)setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

long milliseconds_between(const timespec& from, const timespec& to)
{
    const long long nanos = (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000000LL +
                            (static_cast<long long>(to.tv_nsec) - from.tv_nsec);
    return static_cast<long>(nanos / 1000000LL);
}

// What the system said of a received datagram: how long it waited (-1: not said), and the
// socket's drop count when it arrived.
void read_controls(msghdr& message, const timespec& now, long& waited_ms, std::uint32_t& drops, bool& has_drops)
{
    waited_ms = -1;
    has_drops = false;
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (control->cmsg_type == SCM_TIMESTAMPNS) {
            timespec arrived{};
            std::memcpy(&arrived, CMSG_DATA(control), sizeof arrived);
            // The system's stamp is of the wall clock: a clock set back makes a negative wait,
            // which counts as none.
            const long waited = milliseconds_between(arrived, now);
            waited_ms = waited < 0 ? 0 : waited;
        } else if (control->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&drops, CMSG_DATA(control), sizeof drops);
            has_drops = true;
        }
    }
}

// What the socket's count of drops, as just told, adds to what was told before: counted in the
// batch. A counter of the socket's, wrapping at 2^32; a count behind the one known is old news (a
// datagram queued before the socket was last asked). True when it added any.
bool count_drops(ControllerEndpoint& endpoint, ReceiveBatch& batch, std::uint32_t drops)
{
    const auto ahead = static_cast<std::int32_t>(drops - endpoint.drops_seen);
    if (ahead <= 0) {
        return false;
    }
    batch.dropped += static_cast<unsigned long>(ahead);
    endpoint.drops_seen = drops;
    return true;
}

// Asks the socket itself for its count of drops (SK_MEMINFO_DROPS, the count SO_RXQ_OVFL gives
// each datagram as it is queued): the drops after the last datagram queued are told by none. A
// kernel that cannot be asked (before 4.6) is not asked again.
void ask_socket_drops(ControllerEndpoint& endpoint, ReceiveBatch& batch)
{
    if (endpoint.drops_unasked) {
        return;
    }
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (getsockopt(endpoint.sock.get(), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof memory[0]) {
        endpoint.drops_unasked = true;
        return;
    }
    (void)count_drops(endpoint, batch, memory[SK_MEMINFO_DROPS]);
}

// After a receive: a socket that has had a backlog (`backlog`: the receive took all it asked
// for, or its datagrams told of new drops) is asked for its drops now, while the burst that
// filled it may still be dropping at its tail, and once more at the next turn, whatever comes;
// a turn after one with no backlog asks nothing.
void look_for_drops(ControllerEndpoint& endpoint, ReceiveBatch& batch, bool backlog)
{
    if (backlog || endpoint.drops_look_owed) {
        ask_socket_drops(endpoint, batch);
    }
    endpoint.drops_look_owed = backlog && !endpoint.drops_unasked;
}

}  // namespace

bool controller_endpoint_open(ControllerEndpoint& endpoint, std::uint16_t listen_port, std::uint16_t reply_port)
{
    endpoint.sock.reset(keep_off_standard_fds(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    if (!endpoint.sock.valid()) {
        return false;
    }
    const sockaddr_in local = loopback_address(listen_port);
    if (bind(endpoint.sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return false;
    }
    ask_socket_options(endpoint.sock.get());
    endpoint.destination = loopback_address(reply_port);
    endpoint.queued = 0;
    endpoint.drops_seen = 0;
    endpoint.drops_look_owed = false;
    endpoint.drops_unasked = false;
    return true;
}

void controller_endpoint_arm(ControllerEndpoint& endpoint, WaitSet& set)
{
    endpoint.slot = wait_set_add(set, endpoint.sock.get(), POLLIN);
    if (endpoint.kept > 0 || endpoint.drops_look_owed) {
        // Datagrams kept back from the last turn are ready already, and a socket that has had a
        // backlog is to be asked for its drops once more with nothing arrived: the wait only
        // looks, and the idle bridge sleeps again after that one turn.
        wait_set_within(set, 0);
    }
}

void controller_receive(ControllerEndpoint& endpoint, const WaitSet& set, ReceiveBatch& batch)
{
    batch.dropped = 0;
    batch.dropped_by_system = false;
    batch.drained = true;
    batch.failed = false;
    controller_take_kept(endpoint, batch);
    const std::size_t first = batch.count;
    if (first == DATAGRAMS_PER_TURN) {
        // The socket is not read this turn: its backlog, if any, is still to be looked at.
        batch.drained = false;
        return;
    }
    if (endpoint.slot != NO_SLOT && wait_set_revents(set, endpoint.slot) == 0) {
        look_for_drops(endpoint, batch, false);
        return;
    }
    for (std::size_t i = first; i < DATAGRAMS_PER_TURN; ++i) {
        endpoint.vectors[i] = iovec{endpoint.buffers[i], LINK_BUFFER_SIZE};
        msghdr& header = endpoint.messages[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &endpoint.senders[i];
        header.msg_namelen = sizeof endpoint.senders[i];
        header.msg_iov = &endpoint.vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = endpoint.controls[i];
        header.msg_controllen = sizeof endpoint.controls[i];
        endpoint.messages[i].msg_len = 0;
    }
    // MSG_TRUNC makes each length the datagram's real one, so one that did not fit is told apart.
    const unsigned asked = static_cast<unsigned>(DATAGRAMS_PER_TURN - first);
    const int received =
        recvmmsg(endpoint.sock.get(), endpoint.messages + first, asked, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            batch.failed = true;
            batch.error = errno;
            return;
        }
        look_for_drops(endpoint, batch, false);
        return;
    }
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    const std::size_t count = first + static_cast<std::size_t>(received);
    bool drops_told = false;
    for (std::size_t i = first; i < count; ++i) {
        const std::size_t length = endpoint.messages[i].msg_len;
        // The rules read a datagram from a zero-filled buffer of LINK_BUFFER_SIZE bytes.
        if (length < LINK_BUFFER_SIZE) {
            std::memset(endpoint.buffers[i] + length, 0, LINK_BUFFER_SIZE - length);
        }
        ReceivedDatagram& datagram = batch.datagrams[i];
        datagram.buffer = endpoint.buffers[i];
        datagram.length = length;
        datagram.sender = ntohl(endpoint.senders[i].sin_addr.s_addr);
        datagram.sender_port = ntohs(endpoint.senders[i].sin_port);
        std::uint32_t drops = 0;
        bool has_drops = false;
        read_controls(endpoint.messages[i].msg_hdr, now, datagram.waited_ms, drops, has_drops);
        if (has_drops && count_drops(endpoint, batch, drops)) {
            drops_told = true;
        }
    }
    batch.count = count;
    batch.drained = count < DATAGRAMS_PER_TURN;
    look_for_drops(endpoint, batch, static_cast<unsigned>(received) == asked || drops_told);
}

void controller_send(ControllerEndpoint& endpoint, const std::uint8_t* datagram, std::size_t length)
{
    if (length > REPLY_DATAGRAM_SIZE) {
        controller_flush(endpoint);
        (void)sendto(endpoint.sock.get(), datagram, length, 0, reinterpret_cast<const sockaddr*>(&endpoint.destination),
                     sizeof endpoint.destination);
        return;
    }
    if (endpoint.queued == SENDS_PER_TURN) {
        controller_flush(endpoint);
    }
    const std::size_t at = endpoint.queued++;
    std::memcpy(endpoint.outgoing[at], datagram, length);
    endpoint.send_vectors[at] = iovec{endpoint.outgoing[at], length};
    msghdr& header = endpoint.sends[at].msg_hdr;
    header = msghdr{};
    header.msg_name = &endpoint.destination;
    header.msg_namelen = sizeof endpoint.destination;
    header.msg_iov = &endpoint.send_vectors[at];
    header.msg_iovlen = 1;
}

void controller_flush(ControllerEndpoint& endpoint)
{
    std::size_t sent = 0;
    while (sent < endpoint.queued) {
        const int count = sendmmsg(endpoint.sock.get(), endpoint.sends + sent,
                                   static_cast<unsigned>(endpoint.queued - sent), 0);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // The first one left failed: lost, as a UDP datagram may be, and the rest go on.
            ++sent;
            continue;
        }
        sent += static_cast<std::size_t>(count);
    }
    endpoint.queued = 0;
}
