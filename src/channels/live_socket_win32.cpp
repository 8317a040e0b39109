// The live view on Win32: not offered yet; --live fails at start-up with ENOSYS.

#include <cerrno>

#include "channels/live_socket.h"

bool live_socket_open(LiveSocket&, const char*, int& error)
{
    error = ENOSYS;
    return false;
}

void live_socket_arm(LiveSocket&, WaitSet&) {}

LiveArrivals live_socket_serve(LiveSocket&, const WaitSet&)
{
    return LiveArrivals{};
}

long live_os_send(LiveReader&, const char*, std::size_t)
{
    return -1;
}

void live_os_close_reader(LiveReader& reader)
{
    reader.os.pipe = nullptr;
}

void live_socket_close(LiveSocket& socket, long)
{
    socket.path = nullptr;
}
