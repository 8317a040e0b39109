// combridge-floor-relay: the least a relay between the device's line and the controller can do,
// for the benchmark to set the bridge's figures against. One poll over the line and the socket
// bound to 127.0.0.1:8888; a datagram is received and its bytes after the checksum byte written to
// the line (what the bridge forwards of a frame); each byte read from the line goes to
// 127.0.0.1:5555 as the 2-byte datagram the bridge would send for it (its checksum, the byte).
// Nothing is checked, framed, held back or printed, and every device byte is sent on, printed or
// not: the benchmark measures only the bytes that the bridge sends to the controller.
//
//   combridge-floor-relay DEVICE
//
// It ends on SIGTERM or SIGINT (their default action), or when the line or the socket fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "link/link.h"

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    const int line = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line < 0) {
        return 1;
    }
    termios mode{};
    if (tcgetattr(line, &mode) == 0) {
        cfmakeraw(&mode);
        (void)tcsetattr(line, TCSANOW, &mode);
    }
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in here = loopback(CONTROLLER_LISTEN_PORT);
    if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) {
        return 1;
    }
    const sockaddr_in controller = loopback(CONTROLLER_REPLY_PORT);
    std::uint8_t datagram[LINK_BUFFER_SIZE];
    // What the line holds is taken in one read, as a relay that keeps up must; each byte is still
    // a datagram of its own, as the link has it.
    std::uint8_t bytes[256];
    for (;;) {
        pollfd fds[2] = {{line, POLLIN, 0}, {sock, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const ssize_t n = recvfrom(sock, datagram, sizeof datagram, 0, nullptr, nullptr);
            if (n > 1) {
                (void)write(line, datagram + 1, static_cast<std::size_t>(n - 1));
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = read(line, bytes, sizeof bytes);
            if (n <= 0) {
                return n == 0 ? 0 : 1;
            }
            for (ssize_t i = 0; i < n; ++i) {
                std::uint8_t reply[REPLY_DATAGRAM_SIZE];
                build_reply(bytes[i], reply);
                (void)sendto(sock, reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&controller),
                             sizeof controller);
            }
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            return 1;
        }
    }
}
