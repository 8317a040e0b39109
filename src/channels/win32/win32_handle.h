#pragma once

// The owners of the Win32 platform layer's handles, each with its own invalid value: a file
// (INVALID_HANDLE_VALUE), an event (null) and a socket (INVALID_SOCKET). Each closes what it
// holds when it is reset or goes, on every path, and keeps the thread's last error across the
// close, so that an error code taken before it is not changed by it.

#include <winsock2.h>
#include <windows.h>

// `Kind` says what a handle of its kind is: its type, its invalid value, and how it closes.
template <typename Kind>
class Win32Owned {
public:
    using Handle = typename Kind::Handle;

    Win32Owned() = default;
    Win32Owned(const Win32Owned&) = delete;
    Win32Owned& operator=(const Win32Owned&) = delete;
    ~Win32Owned() { reset(); }

    [[nodiscard]] Handle get() const { return handle_; }
    [[nodiscard]] bool valid() const { return handle_ != Kind::invalid(); }

    void reset(Handle handle = Kind::invalid())
    {
        if (handle_ != Kind::invalid()) {
            const DWORD saved = GetLastError();
            Kind::close(handle_);
            SetLastError(saved);
        }
        handle_ = handle;
    }

private:
    Handle handle_ = Kind::invalid();
};

struct Win32FileKind {
    using Handle = HANDLE;
    static Handle invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Handle handle) { (void)CloseHandle(handle); }
};

// Events, WSAEventSelect's among them (a WSAEVENT is an event handle), and threads are null when
// there is none.
struct Win32EventKind {
    using Handle = HANDLE;
    static Handle invalid() { return nullptr; }
    static void close(Handle handle) { (void)CloseHandle(handle); }
};

struct Win32SocketKind {
    using Handle = SOCKET;
    static Handle invalid() { return INVALID_SOCKET; }
    static void close(Handle sock) { (void)closesocket(sock); }
};

using Win32File = Win32Owned<Win32FileKind>;
using Win32Event = Win32Owned<Win32EventKind>;
using Win32Thread = Win32Owned<Win32EventKind>;
using Win32Socket = Win32Owned<Win32SocketKind>;
