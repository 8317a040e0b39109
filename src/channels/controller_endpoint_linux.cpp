// The UDP controller endpoint on BSD sockets: a turn's datagrams taken in one recvmmsg, a turn's
// replies and alerts sent in one sendmmsg.

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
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
    return true;
}

void controller_endpoint_arm(ControllerEndpoint& endpoint, WaitSet& set)
{
    endpoint.slot = wait_set_add(set, endpoint.sock.get(), POLLIN);
    if (endpoint.kept > 0) {
        // Datagrams kept back from the last turn are ready already: the wait only looks.
        wait_set_within(set, 0);
    }
}

void controller_receive(ControllerEndpoint& endpoint, const WaitSet& set, ReceiveBatch& batch)
{
    batch.dropped = 0;
    batch.drained = true;
    batch.failed = false;
    controller_take_kept(endpoint, batch);
    const std::size_t first = batch.count;
    if (first == DATAGRAMS_PER_TURN || (endpoint.slot != NO_SLOT && wait_set_revents(set, endpoint.slot) == 0)) {
        batch.drained = first < DATAGRAMS_PER_TURN;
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
    const int received = recvmmsg(endpoint.sock.get(), endpoint.messages + first,
                                  static_cast<unsigned>(DATAGRAMS_PER_TURN - first), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            batch.failed = true;
            batch.error = errno;
        }
        return;
    }
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    const std::size_t count = first + static_cast<std::size_t>(received);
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
        if (has_drops && drops != endpoint.drops_seen) {
            // A counter of the socket's, wrapping at 2^32.
            batch.dropped += static_cast<std::uint32_t>(drops - endpoint.drops_seen);
            endpoint.drops_seen = drops;
        }
    }
    batch.count = count;
    batch.drained = count < DATAGRAMS_PER_TURN;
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
