// The live view on Win32: a named pipe, \\.\pipe\NAME, outbound only, local clients only. One
// instance at a time waits for the next reader (ConnectNamedPipe, overlapped, its event in the
// loop's wait); once one connects it becomes that reader's, or is closed at once when
// LIVE_READERS_MAX watch already, and another instance waits. Each reader is written from its
// ring by one overlapped WriteFile at a time, never waited for: the loop looks at its event, and
// the ring's bytes under the write stay in place until it completes. A reader gone is a write
// that fails (ERROR_NO_DATA, ERROR_BROKEN_PIPE): on Windows a reader that goes while nothing is
// written to it keeps its place until the next block.
//
// Who may watch: every instance is made with a security descriptor whose list allows the bridge's
// user and the Administrators, and no one else (and is protected from inherited entries).

#include <winsock2.h>
#include <windows.h>

#include <sddl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channels/input_wait.h"
#include "channels/live_socket.h"
#include "channels/monotonic_clock.h"

namespace {

constexpr char PIPE_PREFIX[] = "\\\\.\\pipe\\";

// The system's buffer for each instance: a turn's blocks mostly go in at once; the reader's ring
// holds the rest.
constexpr DWORD PIPE_BUFFER = 64 * 1024;

// Instances at once: one for each reader, and the one that waits, which a fifth reader takes
// before it is refused.
constexpr DWORD PIPE_INSTANCES = LIVE_READERS_MAX + 1;

// The most one WriteFile hands the pipe.
constexpr DWORD WRITE_MAX = PIPE_BUFFER;

// The descriptor's text: the list protected ("P") from inherited entries, all access ("GA") for
// the user (its SID, filled in) and for the Administrators ("BA").
constexpr char SECURITY_FORMAT[] = "D:P(A;;GA;;;%s)(A;;GA;;;BA)";

// The bridge's user's SID as text, in `out`; false when it cannot be had.
bool user_sid(char* out, std::size_t capacity)
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        return false;
    }
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD length = 0;
    bool found = false;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) != 0) {
        char* text = nullptr;
        if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text) != 0) {
            const std::size_t length = std::strlen(text);
            found = length < capacity;
            if (found) {
                std::memcpy(out, text, length + 1);
            }
            (void)LocalFree(text);
        }
    }
    (void)CloseHandle(token);
    return found;
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_PIPE_BUSY:
        return EADDRINUSE;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

HANDLE make_instance(const LiveSocket& socket, bool first)
{
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = socket.os.security;
    attributes.bInheritHandle = FALSE;
    const DWORD open_mode = PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeA(socket.path, open_mode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_INSTANCES, PIPE_BUFFER, 0, 0, &attributes);
}

// Starts waiting for the next reader on the waiting instance. True when one is connected already.
bool start_connect(LiveSocket& socket)
{
    socket.os.connecting = OVERLAPPED{};
    socket.os.connecting.hEvent = socket.os.connected;
    (void)ResetEvent(socket.os.connected);
    if (ConnectNamedPipe(socket.os.pipe, &socket.os.connecting) != 0) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        socket.os.pending = true;
        return false;
    }
    // ERROR_PIPE_CONNECTED: a reader came between the instance's making and now. Any other
    // failure (ERROR_NO_DATA: one came and went) is taken as a connection too, and the reader's
    // first write says whether it is there.
    return true;
}

// The waiting instance is a reader's now: a new one waits in its place. Null when none can be
// made (the next turn tries again).
void next_instance(LiveSocket& socket)
{
    socket.os.pipe = make_instance(socket, false);
    if (socket.os.pipe == INVALID_HANDLE_VALUE) {
        socket.os.pipe = nullptr;
    }
}

void close_handle(HANDLE& handle)
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        (void)CloseHandle(handle);
    }
    handle = nullptr;
}

// The connected instance given to a free place, or refused.
void take_connection(LiveSocket& socket, LiveArrivals& arrivals)
{
    HANDLE pipe = socket.os.pipe;
    socket.os.pipe = nullptr;
    socket.os.pending = false;
    ULONG process = 0;
    const long client = GetNamedPipeClientProcessId(pipe, &process) != 0 ? static_cast<long>(process) : 0;
    std::size_t free = LIVE_READERS_MAX;
    for (std::size_t i = 0; i < LIVE_READERS_MAX && free == LIVE_READERS_MAX; ++i) {
        if (!socket.readers[i].on) {
            free = i;
        }
    }
    HANDLE written = free == LIVE_READERS_MAX ? nullptr : CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (written == nullptr) {
        if (arrivals.refused < LIVE_READERS_MAX) {
            arrivals.refused_process[arrivals.refused] = client;
        }
        ++arrivals.refused;
        close_handle(pipe);
    } else {
        LiveReader& reader = socket.readers[free];
        reader.os.pipe = pipe;
        reader.os.written = written;
        reader.os.in_flight = 0;
        reader.on = true;
        ++socket.watching;
        arrivals.joined |= std::uint32_t{1} << free;
        arrivals.joined_process[free] = client;
    }
    next_instance(socket);
}

}  // namespace

bool live_socket_open(LiveSocket& socket, const char* path, int& error)
{
    if (std::strncmp(path, PIPE_PREFIX, sizeof PIPE_PREFIX - 1) != 0 || path[sizeof PIPE_PREFIX - 1] == '\0') {
        error = EINVAL;
        return false;
    }
    char sid[192];
    char text[256];
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!user_sid(sid, sizeof sid) ||
        std::snprintf(text, sizeof text, SECURITY_FORMAT, sid) >= static_cast<int>(sizeof text) ||
        ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &security, nullptr) == 0) {
        error = EACCES;
        return false;
    }
    socket.os.security = security;
    socket.path = path;
    socket.os.connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    socket.os.pipe = socket.os.connected != nullptr ? make_instance(socket, true) : INVALID_HANDLE_VALUE;
    if (socket.os.pipe == INVALID_HANDLE_VALUE) {
        error = socket.os.connected != nullptr ? errno_of(GetLastError()) : ENOMEM;
        socket.os.pipe = nullptr;
        close_handle(socket.os.connected);
        (void)LocalFree(socket.os.security);
        socket.os.security = nullptr;
        socket.path = nullptr;
        return false;
    }
    socket.watching = 0;
    socket.os.pending = false;
    return true;
}

void live_socket_arm(LiveSocket& socket, WaitSet& set)
{
    if (!live_socket_on(socket)) {
        return;
    }
    if (socket.os.pipe == nullptr) {
        next_instance(socket);
    }
    if (socket.os.pipe != nullptr && !socket.os.pending && start_connect(socket)) {
        // Connected already: the wait only looks, and the serve takes it.
        (void)SetEvent(socket.os.connected);
    }
    if (socket.os.pipe != nullptr) {
        (void)wait_set_add(set, socket.os.connected);
    }
    for (const LiveReader& reader : socket.readers) {
        if (reader.on && reader.os.in_flight != 0) {
            (void)wait_set_add(set, reader.os.written);
        }
    }
}

LiveArrivals live_socket_serve(LiveSocket& socket, const WaitSet&)
{
    LiveArrivals arrivals;
    if (!live_socket_on(socket) || socket.os.pipe == nullptr) {
        return arrivals;
    }
    // The slot's answer names only the first handle set: the event itself says.
    if (WaitForSingleObject(socket.os.connected, 0) != WAIT_OBJECT_0) {
        return arrivals;
    }
    if (socket.os.pending) {
        DWORD ignored = 0;
        if (GetOverlappedResult(socket.os.pipe, &socket.os.connecting, &ignored, FALSE) == 0 &&
            GetLastError() == ERROR_IO_INCOMPLETE) {
            return arrivals;
        }
    }
    (void)ResetEvent(socket.os.connected);
    take_connection(socket, arrivals);
    return arrivals;
}

long live_os_send(LiveReader& reader, const char* bytes, std::size_t length)
{
    DWORD count = 0;
    if (reader.os.in_flight != 0) {
        if (GetOverlappedResult(reader.os.pipe, &reader.os.writing, &count, FALSE) == 0) {
            if (GetLastError() == ERROR_IO_INCOMPLETE) {
                return 0;
            }
            reader.os.in_flight = 0;
            return -1;
        }
        reader.os.in_flight = 0;
        return static_cast<long>(count);
    }
    const DWORD chunk = length < WRITE_MAX ? static_cast<DWORD>(length) : WRITE_MAX;
    reader.os.writing = OVERLAPPED{};
    reader.os.writing.hEvent = reader.os.written;
    if (WriteFile(reader.os.pipe, bytes, chunk, &count, &reader.os.writing) != 0) {
        // Done at once; its completion is taken here, not looked for again.
        DWORD done = 0;
        (void)GetOverlappedResult(reader.os.pipe, &reader.os.writing, &done, FALSE);
        return static_cast<long>(done);
    }
    if (GetLastError() == ERROR_IO_PENDING) {
        reader.os.in_flight = chunk;
        return 0;
    }
    return -1;
}

void live_os_close_reader(LiveReader& reader)
{
    if (reader.os.in_flight != 0) {
        // The ring's bytes are not the write's to take once the place is free again.
        (void)CancelIoEx(reader.os.pipe, &reader.os.writing);
        DWORD ignored = 0;
        (void)GetOverlappedResult(reader.os.pipe, &reader.os.writing, &ignored, TRUE);
        reader.os.in_flight = 0;
    }
    // Closed, not disconnected: what the pipe's buffer holds still reaches the reader, and then
    // its end.
    close_handle(reader.os.pipe);
    close_handle(reader.os.written);
}

void live_socket_close(LiveSocket& socket, long bound_ms)
{
    if (!live_socket_on(socket)) {
        return;
    }
    const std::uint64_t until = monotonic_ms() + static_cast<std::uint64_t>(bound_ms > 0 ? bound_ms : 0);
    for (;;) {
        live_socket_flush(socket);
        HANDLE waiting[LIVE_READERS_MAX] = {};
        DWORD count = 0;
        for (const LiveReader& reader : socket.readers) {
            if (reader.on && reader.os.in_flight != 0) {
                waiting[count++] = reader.os.written;
            }
        }
        const std::uint64_t now = monotonic_ms();
        if (count == 0 || now >= until) {
            break;
        }
        (void)WaitForMultipleObjects(count, waiting, FALSE, static_cast<DWORD>(until - now));
    }
    for (LiveReader& reader : socket.readers) {
        if (reader.on) {
            live_reader_gone(socket, reader);
        }
    }
    if (socket.os.pending) {
        (void)CancelIoEx(socket.os.pipe, &socket.os.connecting);
        DWORD ignored = 0;
        (void)GetOverlappedResult(socket.os.pipe, &socket.os.connecting, &ignored, TRUE);
        socket.os.pending = false;
    }
    close_handle(socket.os.pipe);
    close_handle(socket.os.connected);
    (void)LocalFree(socket.os.security);
    socket.os.security = nullptr;
    socket.path = nullptr;
}
