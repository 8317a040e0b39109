#include "link/port_rules.h"

#include <cstdio>

namespace {

constexpr std::uint32_t LINE_BAUD_RATE = 115200;
constexpr std::uint8_t LINE_BYTE_SIZE = 8;

// The codes a read fails with when the port is gone, and why each means that.
// Besides the codes a driver fails with directly, a removed adapter's driver often completes
// requests with an NTSTATUS that Windows maps to one of the general codes below (1, 23, 55, 433,
// 1117); on a port that is there, none of them comes from an ordinary line error, which the
// driver reports through ClearCommError instead.
constexpr unsigned long LOSS_CODES[] = {
    1,     // ERROR_INVALID_FUNCTION: the device object no longer takes the request
    5,     // ERROR_ACCESS_DENIED: the handle of a removed USB serial adapter
    6,     // ERROR_INVALID_HANDLE: the driver has torn the device object down
    21,    // ERROR_NOT_READY: the device is there but no longer powered
    22,    // ERROR_BAD_COMMAND: the device no longer knows the request
    23,    // ERROR_CRC: the USB transfer to the adapter failed its data check
    31,    // ERROR_GEN_FAILURE: the adapter stopped answering its driver
    55,    // ERROR_DEV_NOT_EXIST: the specified network resource or device is no longer available
    109,   // ERROR_BROKEN_PIPE: the far end of a virtual line was closed
    433,   // ERROR_NO_SUCH_DEVICE: a device which does not exist was specified
    995,   // ERROR_OPERATION_ABORTED: the driver cancelled the read as the device went away
    1117,  // ERROR_IO_DEVICE: the request could not be performed because of an I/O device error
    1167,  // ERROR_DEVICE_NOT_CONNECTED: the adapter was pulled out
    1617,  // ERROR_DEVICE_REMOVED: the adapter was removed
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_bare_com_name(const char* name)
{
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm') || !is_digit(name[3])) {
        return false;
    }
    for (const char* c = name + 4; *c != '\0'; ++c) {
        if (!is_digit(*c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void prepare_line_control(LineControl& line, const LineOptions& options)
{
    line.BaudRate = LINE_BAUD_RATE;
    line.ByteSize = LINE_BYTE_SIZE;
    line.Parity = 0;
    line.StopBits = 0;
    // Win32 supports binary mode only; a parity check or an error character would alter bytes,
    // XON/XOFF would swallow 17 and 19 and stop sending after a 19, null stripping would drop 0.
    line.fBinary = true;
    line.fParity = false;
    line.fOutX = false;
    line.fInX = false;
    line.fTXContinueOnXoff = true;
    line.fErrorChar = false;
    line.fNull = false;
    // A driver set to abort on a line error fails every read and write until the error is
    // cleared.
    line.fAbortOnError = false;
    // A three-wire device drives neither CTS nor DSR: waiting for them would hold back every
    // write, and DSR sensitivity would drop every byte received.
    line.fOutxCtsFlow = options.rtscts;
    line.fOutxDsrFlow = false;
    line.fDsrSensitivity = false;
    line.fDtrControl = LINE_DTR_ON;
    line.fRtsControl = options.rtscts ? LINE_RTS_HANDSHAKE : LINE_RTS_ON;
}

bool win32_device_path(const char* name, char* path, std::size_t capacity)
{
    const char* prefix = is_bare_com_name(name) ? "\\\\.\\" : "";
    const int length = std::snprintf(path, capacity, "%s%s", prefix, name);
    return length >= 0 && static_cast<std::size_t>(length) < capacity;
}

bool win32_error_is_loss(unsigned long code)
{
    for (const unsigned long loss : LOSS_CODES) {
        if (loss == code) {
            return true;
        }
    }
    return false;
}

PortUnavailable win32_open_unavailable(unsigned long code)
{
    switch (code) {
    case 2:
    case 3:
    case 1167:
        return PortUnavailable::NO_SUCH_PORT;
    case 5:
    case 32:
        return PortUnavailable::HELD;
    default:
        return PortUnavailable::OTHER;
    }
}
