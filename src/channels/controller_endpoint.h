#pragma once

// The controller link: one IPv4 datagram socket bound to 127.0.0.1 at the listen port (8888
// unless the command line says otherwise) that sends to 127.0.0.1 at the reply port (5555). The
// endpoint's own state is the platform's (its folder's channel_state.h).

#include <cstddef>
#include <cstdint>

#include "channel_state.h"
#include "link/controller_out.h"

// Opens the endpoint, binds it to 127.0.0.1:`listen_port` and aims its sends at
// 127.0.0.1:`reply_port`. False when it cannot be bound.
[[nodiscard]] bool controller_endpoint_open(ControllerEndpoint& endpoint, std::uint16_t listen_port,
                                            std::uint16_t reply_port);

// Names what the endpoint waits on this turn: a datagram's arrival.
void controller_endpoint_arm(ControllerEndpoint& endpoint, WaitSet& set);

enum class Receive {
    DATAGRAM,   // `length` bytes as sent (more than `capacity` when it was cut), from `sender`
    TIMED_OUT,  // nothing is waiting
    FAILED,     // `error` holds the platform's error number
};

struct ReceiveResult {
    Receive kind = Receive::TIMED_OUT;
    std::size_t length = 0;
    std::uint32_t sender = 0;  // IPv4 address, host byte order
    int error = 0;
};

// Receives one datagram into `buffer`, without waiting: the wait (`set`) has waited for the
// socket, and a socket it found with nothing is not asked.
[[nodiscard]] ReceiveResult controller_receive(ControllerEndpoint& endpoint, const WaitSet& set,
                                               std::uint8_t* buffer, std::size_t capacity);

// Sends one datagram to the controller. The result is not examined.
void controller_send(ControllerEndpoint& endpoint, const std::uint8_t* datagram, std::size_t length);

// The endpoint's send, for the link rules.
[[nodiscard]] inline ControllerOut controller_out(ControllerEndpoint& endpoint)
{
    ControllerOut out;
    out.send = [](void* context, const std::uint8_t* datagram, std::size_t length) {
        controller_send(*static_cast<ControllerEndpoint*>(context), datagram, length);
    };
    out.context = &endpoint;
    return out;
}
