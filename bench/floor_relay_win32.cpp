// combridge-floor-relay.exe: floor_relay.cpp on the Win32 calls, for the benchmark to set the
// Windows build's figures against under wine. One WaitForMultipleObjects over the port's
// overlapped read and the socket's event (127.0.0.1:8888); a datagram is received and its bytes
// after the checksum byte written to the line; each byte read from the line goes to
// 127.0.0.1:5555 as the 2-byte datagram the bridge would send for it (its checksum, the byte).
// The port is read as the bridge reads it (the bytes the driver holds, or one to wait for), so
// the two differ only in what the bridge does beside: nothing here is checked, framed, held back,
// recorded or printed, and there is no console.
//
//   combridge-floor-relay.exe COMn
//
// It ends when the process is ended, or when the line or the socket fails.

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "link/link.h"

namespace {

constexpr WORD WINSOCK_VERSION_2_2 = MAKEWORD(2, 2);
// More than the driver gathers between two turns at the line rate.
constexpr DWORD READ_CAPACITY = 256;
// Writes outstanding at once, each a frame: the line takes them in order while the relay goes on,
// as the bridge's device line keeps its frames behind the one being written. Waiting for each
// write to end would pace the floor by wine's completions instead of the line.
constexpr std::size_t WRITES = 64;

struct Write {
    OVERLAPPED overlapped{};
    bool pending = false;
    std::uint8_t bytes[LINK_BUFFER_SIZE] = {};  // in place until the write ends
};

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

HANDLE open_line(const char* name)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "\\\\.\\%s", name);
    const HANDLE line = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    if (line == INVALID_HANDLE_VALUE) {
        return line;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(line, &dcb)) {
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        (void)SetCommState(line, &dcb);
    }
    // No time-outs, as the bridge has it: a read waits for the bytes it asks for.
    COMMTIMEOUTS timeouts{};
    (void)SetCommTimeouts(line, &timeouts);
    return line;
}

// What the driver holds, or one byte to wait for. False when the line fails.
bool start_read(HANDLE line, OVERLAPPED& read, std::uint8_t* bytes)
{
    DWORD flags = 0;
    COMSTAT status{};
    if (!ClearCommError(line, &flags, &status)) {
        return false;
    }
    DWORD wanted = status.cbInQue == 0 ? 1 : status.cbInQue;
    wanted = wanted < READ_CAPACITY ? wanted : READ_CAPACITY;
    // ReadFile and WriteFile reset the event they are given themselves.
    return ReadFile(line, bytes, wanted, nullptr, &read) || GetLastError() == ERROR_IO_PENDING;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    const HANDLE line = open_line(argv[1]);
    if (line == INVALID_HANDLE_VALUE) {
        return 1;
    }
    WSADATA wsa;
    if (WSAStartup(WINSOCK_VERSION_2_2, &wsa) != 0) {
        return 1;
    }
    const SOCKET sock = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in here = loopback(CONTROLLER_LISTEN_PORT);
    if (sock == INVALID_SOCKET || bind(sock, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) {
        return 1;
    }
    // An ICMP "port unreachable" for an earlier reply would otherwise fail a later receive.
    BOOL report = FALSE;
    DWORD returned = 0;
    (void)WSAIoctl(sock, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    const WSAEVENT arrival = WSACreateEvent();
    if (arrival == WSA_INVALID_EVENT || WSAEventSelect(sock, arrival, FD_READ) != 0) {
        return 1;
    }
    const sockaddr_in controller = loopback(CONTROLLER_REPLY_PORT);

    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (read.hEvent == nullptr) {
        return 1;
    }
    static Write writes[WRITES];
    for (Write& w : writes) {
        w.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (w.overlapped.hEvent == nullptr) {
            return 1;
        }
    }
    std::size_t next_write = 0;
    std::uint8_t bytes[READ_CAPACITY];
    std::uint8_t datagram[LINK_BUFFER_SIZE];
    if (!start_read(line, read, bytes)) {
        return 1;
    }
    for (;;) {
        // The socket first, as the bridge has it: the wait names the first of the handles that are
        // set, and a line that always has a byte would otherwise hide every datagram. The read's
        // end is seen without a call on any turn.
        const HANDLE handles[2] = {arrival, read.hEvent};
        const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (woken == WAIT_FAILED) {
            return 1;
        }
        if (woken == WAIT_OBJECT_0) {
            (void)WSAResetEvent(arrival);
            for (;;) {
                const int n = recvfrom(sock, reinterpret_cast<char*>(datagram), static_cast<int>(sizeof datagram), 0,
                                       nullptr, nullptr);
                if (n == SOCKET_ERROR) {
                    break;
                }
                if (n <= 1) {
                    continue;
                }
                Write& w = writes[next_write];
                next_write = (next_write + 1) % WRITES;
                DWORD done = 0;
                if (w.pending && !HasOverlappedIoCompleted(&w.overlapped)) {
                    // All the slots are on the line: the oldest is waited for.
                    (void)GetOverlappedResult(line, &w.overlapped, &done, TRUE);
                }
                const std::size_t length = static_cast<std::size_t>(n - 1);
                for (std::size_t i = 0; i < length; ++i) {
                    w.bytes[i] = datagram[i + 1];
                }
                w.pending = WriteFile(line, w.bytes, static_cast<DWORD>(length), nullptr, &w.overlapped) ||
                            GetLastError() == ERROR_IO_PENDING;
            }
        }
        // A read that ended beside a datagram is seen without another call.
        if (woken == WAIT_OBJECT_0 + 1 || HasOverlappedIoCompleted(&read)) {
            DWORD count = 0;
            if (!GetOverlappedResult(line, &read, &count, FALSE)) {
                return 1;
            }
            for (DWORD i = 0; i < count; ++i) {
                std::uint8_t reply[REPLY_DATAGRAM_SIZE];
                build_reply(bytes[i], reply);
                (void)sendto(sock, reinterpret_cast<const char*>(reply), static_cast<int>(sizeof reply), 0,
                             reinterpret_cast<const sockaddr*>(&controller), sizeof controller);
            }
            if (count == 0) {
                // A line hung up reads empty at once, again and again.
                return 1;
            }
            if (!start_read(line, read, bytes)) {
                return 1;
            }
        }
    }
}
