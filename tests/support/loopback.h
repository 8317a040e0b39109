#pragma once

// The loopback address the bridge and its peers meet on, as the tests and the benchmark use it.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace net {

// 127.0.0.1:`port`.
inline sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace net
