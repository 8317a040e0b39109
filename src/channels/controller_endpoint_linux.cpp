// The UDP controller endpoint on BSD sockets.

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "channels/controller_endpoint.h"
#include "channels/input_wait.h"
#include "channels/loopback_address.h"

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
    endpoint.reply_port = reply_port;
    return true;
}

void controller_endpoint_arm(ControllerEndpoint& endpoint, WaitSet& set)
{
    endpoint.slot = wait_set_add(set, endpoint.sock.get(), POLLIN);
}

ReceiveResult controller_receive(ControllerEndpoint& endpoint, const WaitSet& set, std::uint8_t* buffer,
                                 std::size_t capacity)
{
    ReceiveResult result;
    if (endpoint.slot != NO_SLOT && wait_set_revents(set, endpoint.slot) == 0) {
        return result;
    }
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    // MSG_TRUNC makes the result the datagram's real length, so one that did not fit is told
    // apart.
    const ssize_t count = recvfrom(endpoint.sock.get(), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return result;
        }
        result.kind = Receive::FAILED;
        result.error = errno;
        return result;
    }
    result.kind = Receive::DATAGRAM;
    result.length = static_cast<std::size_t>(count);
    result.sender = ntohl(from.sin_addr.s_addr);
    return result;
}

void controller_send(ControllerEndpoint& endpoint, const std::uint8_t* datagram, std::size_t length)
{
    const sockaddr_in destination = loopback_address(endpoint.reply_port);
    (void)sendto(endpoint.sock.get(), datagram, length, 0, reinterpret_cast<const sockaddr*>(&destination),
                 sizeof destination);
}
