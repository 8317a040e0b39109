#pragma once

// Where the link rules send the datagrams they build for the controller (127.0.0.1, the reply
// port): the controller channel's send, handed in. The result is not examined: a datagram the
// controller does not take is lost, as on any UDP link.

#include <cstddef>
#include <cstdint>

struct ControllerOut {
    void (*send)(void* context, const std::uint8_t* datagram, std::size_t length) = nullptr;
    void* context = nullptr;
};
