// What the controller endpoint does alike on every platform: datagrams kept back for the next
// turn.

#include <cstring>

#include "channels/controller_endpoint.h"

void controller_keep(ControllerEndpoint& endpoint, ReceiveBatch& batch, std::size_t from)
{
    std::size_t kept = 0;
    for (std::size_t i = from; i < batch.count; ++i, ++kept) {
        // To the front of the endpoint's buffers, in order: a buffer is only ever moved towards
        // the front, over one whose datagram has been handled or moved already.
        ReceivedDatagram held = batch.datagrams[i];
        if (held.buffer != endpoint.buffers[kept]) {
            std::memmove(endpoint.buffers[kept], held.buffer, LINK_BUFFER_SIZE);
        }
        held.buffer = endpoint.buffers[kept];
        endpoint.held[kept] = held;
    }
    endpoint.kept = kept;
    batch.count = from;
}

void controller_take_kept(ControllerEndpoint& endpoint, ReceiveBatch& batch)
{
    for (std::size_t i = 0; i < endpoint.kept; ++i) {
        batch.datagrams[i] = endpoint.held[i];
    }
    batch.count = endpoint.kept;
    endpoint.kept = 0;
}
