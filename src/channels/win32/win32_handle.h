#pragma once

// The owners of the Win32 platform layer's handles, each with its own invalid value: a file
// (INVALID_HANDLE_VALUE), an event (null) and a socket (INVALID_SOCKET). Each closes what it
// holds when it is reset or goes, on every path, and keeps the thread's last error across the
// close, so that an error code taken before it is not changed by it.

#include <winsock2.h>
#include <windows.h>

class Win32File {
public:
    Win32File() = default;
    Win32File(const Win32File&) = delete;
    Win32File& operator=(const Win32File&) = delete;
    ~Win32File() { reset(); }

    [[nodiscard]] HANDLE get() const { return handle_; }
    [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

    void reset(HANDLE handle = INVALID_HANDLE_VALUE)
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            const DWORD saved = GetLastError();
            (void)CloseHandle(handle_);
            SetLastError(saved);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class Win32Event {
public:
    Win32Event() = default;
    Win32Event(const Win32Event&) = delete;
    Win32Event& operator=(const Win32Event&) = delete;
    ~Win32Event() { reset(); }

    [[nodiscard]] HANDLE get() const { return handle_; }
    [[nodiscard]] bool valid() const { return handle_ != nullptr; }

    void reset(HANDLE handle = nullptr)
    {
        if (handle_ != nullptr) {
            const DWORD saved = GetLastError();
            (void)CloseHandle(handle_);
            SetLastError(saved);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

class Win32Socket {
public:
    Win32Socket() = default;
    Win32Socket(const Win32Socket&) = delete;
    Win32Socket& operator=(const Win32Socket&) = delete;
    ~Win32Socket() { reset(); }

    [[nodiscard]] SOCKET get() const { return sock_; }
    [[nodiscard]] bool valid() const { return sock_ != INVALID_SOCKET; }

    void reset(SOCKET sock = INVALID_SOCKET)
    {
        if (sock_ != INVALID_SOCKET) {
            const int saved = WSAGetLastError();
            (void)closesocket(sock_);
            WSASetLastError(saved);
        }
        sock_ = sock;
    }

private:
    SOCKET sock_ = INVALID_SOCKET;
};
