// The serial device port on the Win32 communications functions.

#include <windows.h>

#include "bridge/link_io.h"
#include "channels/device_port.h"

namespace {

// The Win32 layout of the device control block: DCBlength must say so before GetCommState.
static_assert(sizeof(DCB) == 28);

// Long enough for any device name CreateFileW takes without the "\\?\" prefix.
constexpr int PORT_NAME_CAPACITY = MAX_PATH;

constexpr DWORD LINE_BAUD_RATE = 115200;
constexpr BYTE LINE_BYTE_SIZE = 8;

constexpr DWORD READ_BOUND_MS = 10;
constexpr DWORD WRITE_BOUND_MS = 10;

HANDLE handle_of(const DevicePort& port)
{
    return reinterpret_cast<HANDLE>(port.handle);
}

PortSettings settings_of(const DCB& dcb)
{
    PortSettings settings;
    settings.baud_rate = dcb.BaudRate;
    settings.byte_size = dcb.ByteSize;
    settings.parity = dcb.Parity;
    settings.stop_bits = dcb.StopBits;
    return settings;
}

}  // namespace

PortOpenResult device_port_open(DevicePort& port, const char* name)
{
    PortOpenResult result;
    // The name is compiled in as narrow text; the wide call takes it in the ANSI code page, as
    // the narrow CreateFileA would.
    wchar_t wide_name[PORT_NAME_CAPACITY];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide_name, PORT_NAME_CAPACITY) == 0) {
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    const HANDLE handle =
        CreateFileW(wide_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    port.handle = reinterpret_cast<std::intptr_t>(handle);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        result.step = PortOpenStep::GET_FAILED;
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    dcb.BaudRate = LINE_BAUD_RATE;
    dcb.ByteSize = LINE_BYTE_SIZE;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Every byte value must pass both ways: a driver that takes XON and XOFF as flow control
    // swallows bytes 17 and 19 (and stops sending after a 19), one that drops null bytes loses
    // the 0s. Hardware flow control and the rest stay as the driver had them.
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    if (!SetCommState(handle, &dcb)) {
        result.step = PortOpenStep::SET_FAILED;
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    // A driver may adjust what it was given: the settings reported are the ones it holds.
    if (!GetCommState(handle, &dcb)) {
        result.step = PortOpenStep::GET_FAILED;
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    result.step = PortOpenStep::OPENED;
    result.settings = settings_of(dcb);
    return result;
}

void device_port_apply_timeouts(DevicePort& port)
{
    // A read returns after at most 10 ms with or without its byte; a write gives up after 10 ms.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = READ_BOUND_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = WRITE_BOUND_MS;
    (void)SetCommTimeouts(handle_of(port), &timeouts);
}

PortRead device_port_read(DevicePort& port, std::uint8_t& byte, int& error)
{
    DWORD bytesRead = 0;
    if (!ReadFile(handle_of(port), &byte, 1, &bytesRead, nullptr)) {
        error = static_cast<int>(GetLastError());
        // A driver set to abort on a line error (a framing error, a break, an overrun) fails
        // every read and write from then on until the error is cleared: cleared here, once the
        // failure is known, so that the line works again from the next turn.
        DWORD line_errors = 0;
        (void)ClearCommError(handle_of(port), &line_errors, nullptr);
        return PortRead::FAILED;
    }
    return bytesRead == 1 ? PortRead::BYTE : PortRead::NONE;
}

void device_write(DevicePort& port, const std::uint8_t* frame, std::size_t length)
{
    DWORD bytesWriten = 0;
    (void)WriteFile(handle_of(port), frame, static_cast<DWORD>(length), &bytesWriten, nullptr);
}
