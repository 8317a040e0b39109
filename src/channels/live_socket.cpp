#include "channels/live_socket.h"

bool live_reader_put(LiveReader& reader, const void* bytes, std::size_t length)
{
    if (length == 0) {
        return true;
    }
    if (!byte_ring_admit(reader.ring, length, length)) {
        return false;
    }
    byte_ring_append(reader.ring, static_cast<const char*>(bytes), length);
    return true;
}

bool live_reader_notice_due(const LiveReader& reader)
{
    return byte_ring_notice_due(reader.ring, LIVE_CATCH_UP_LEVEL) != 0;
}

void live_reader_told(LiveReader& reader, const void* bytes, std::size_t length)
{
    if (length <= LIVE_READER_BUFFER - reader.ring.used) {
        byte_ring_append(reader.ring, static_cast<const char*>(bytes), length);
    }
    byte_ring_told(reader.ring);
}

void live_reader_gone(LiveSocket& socket, LiveReader& reader)
{
    live_os_close_reader(reader);
    reader.on = false;
    reader.behind = false;
    reader.ring.start = 0;
    reader.ring.used = 0;
    reader.ring.dropped = 0;
    reader.ring.told = 0;
    --socket.watching;
}

bool live_reader_drain(LiveSocket& socket, LiveReader& reader)
{
    for (;;) {
        const ByteRun run = byte_ring_next(reader.ring);
        reader.behind = run.length != 0;
        if (run.length == 0) {
            return true;
        }
        const long count = live_os_send(reader, run.bytes, run.length);
        if (count < 0) {
            live_reader_gone(socket, reader);
            return false;
        }
        if (count == 0) {
            return true;
        }
        byte_ring_consume(reader.ring, static_cast<std::size_t>(count));
    }
}

void live_socket_flush(LiveSocket& socket)
{
    if (socket.watching == 0) {
        return;
    }
    for (LiveReader& reader : socket.readers) {
        if (reader.on) {
            (void)live_reader_drain(socket, reader);
        }
    }
}
