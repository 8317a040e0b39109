#pragma once

// The controller link: one IPv4 datagram socket bound to 127.0.0.1 at the listen port (8888
// unless the command line says otherwise) that sends to 127.0.0.1 at the reply port (5555). The
// endpoint's own state is the platform's (its folder's channel_state.h).

#include <cstddef>
#include <cstdint>

#include "channel_state.h"
#include "link/controller_out.h"
#include "link/link.h"

// Opens the endpoint, binds it to 127.0.0.1:`listen_port` and aims its sends at
// 127.0.0.1:`reply_port`. False when it cannot be bound.
[[nodiscard]] bool controller_endpoint_open(ControllerEndpoint& endpoint, std::uint16_t listen_port,
                                            std::uint16_t reply_port);

// Names what the endpoint waits on this turn: a datagram's arrival.
void controller_endpoint_arm(ControllerEndpoint& endpoint, WaitSet& set);

// What one receive took: up to DATAGRAMS_PER_TURN datagrams, each in a zero-filled buffer of
// LINK_BUFFER_SIZE bytes of the endpoint's own, valid until the next receive; and what the
// system dropped at the socket since the last receive.
struct ReceiveBatch {
    ReceivedDatagram datagrams[DATAGRAMS_PER_TURN];
    std::size_t count = 0;
    // Datagrams the system dropped because the socket's buffer was full, where it says so (0
    // where it does not).
    unsigned long dropped = 0;
    // `dropped` is the system's count of what it could not deliver to any of its sockets while
    // this one had a backlog, where the system keeps no count of the socket's own (Windows).
    bool dropped_by_system = false;
    // The socket had no more: the batch took all that waited.
    bool drained = true;
    // The receive failed: `error` holds the platform's error number.
    bool failed = false;
    int error = 0;
};

// Receives what waits at the socket, up to DATAGRAMS_PER_TURN datagrams, without waiting: the
// wait (`set`) has waited for the socket, and a socket it found with nothing is not asked. The
// datagrams the last batch kept back (controller_keep) come first, and are all there is when
// they fill the batch.
void controller_receive(ControllerEndpoint& endpoint, const WaitSet& set, ReceiveBatch& batch);

// Keeps the batch's datagrams from `from` on for the next receive, in their order: the loop
// handles them a turn later.
void controller_keep(ControllerEndpoint& endpoint, ReceiveBatch& batch, std::size_t from);

// For the platform's receive: starts the batch with the datagrams kept back, in the endpoint's
// first buffers.
void controller_take_kept(ControllerEndpoint& endpoint, ReceiveBatch& batch);

// Sends one datagram to the controller: at once, or with the others of the turn at
// controller_flush. The result is not examined.
void controller_send(ControllerEndpoint& endpoint, const std::uint8_t* datagram, std::size_t length);

// Sends what controller_send has kept back this turn.
void controller_flush(ControllerEndpoint& endpoint);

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
