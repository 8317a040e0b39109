#pragma once

// Rules of the Win32 port that hold without Win32, so that both builds test them: the device
// control block's line settings, the device path of a COM name, and which read failures mean
// that the port has gone.

#include <cstddef>
#include <cstdint>

#include "link/port_ops.h"

// The fields of the Win32 device control block (DCB) that the bridge sets, by their Win32 names
// and codes; the platform layer copies them in and out of the real record.
struct LineControl {
    std::uint32_t BaudRate = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = 0;    // 0 none
    std::uint8_t StopBits = 0;  // 0 one
    bool fBinary = false;
    bool fParity = false;
    bool fOutxCtsFlow = false;
    bool fOutxDsrFlow = false;
    std::uint8_t fDtrControl = 0;  // 0 off, 1 on, 2 handshake
    bool fDsrSensitivity = false;
    bool fTXContinueOnXoff = false;
    bool fOutX = false;
    bool fInX = false;
    bool fErrorChar = false;
    bool fNull = false;
    std::uint8_t fRtsControl = 0;  // 0 off, 1 on, 2 handshake, 3 toggle
    bool fAbortOnError = false;
};

inline constexpr std::uint8_t LINE_DTR_ON = 1;
inline constexpr std::uint8_t LINE_RTS_ON = 1;
inline constexpr std::uint8_t LINE_RTS_HANDSHAKE = 2;

// Sets every field above as the bridge needs it, whatever the last program left: 115200 8N1,
// binary, no parity check, no software flow control, no byte replaced or stripped, no abort on
// a line error, DTR on, and RTS on, or RTS/CTS handshake with --rtscts; DSR neither holds back
// sending nor filters what is received.
void prepare_line_control(LineControl& line, const LineOptions& options);

// The name CreateFile needs for the port `name`: a bare "COMn" (any case) as "\\.\COMn", which
// Windows requires from COM10 on and accepts for every n; any other name as it is. False when
// the result does not fit `capacity` (its terminating zero included).
[[nodiscard]] bool win32_device_path(const char* name, char* path, std::size_t capacity);

// Whether a failed read's or write's Win32 error code means that the port has gone (a USB adapter pulled
// out, a device powered off, the far end of a virtual line closed), rather than a failure the
// port outlives.
[[nodiscard]] bool win32_error_is_loss(unsigned long code);

// Why CreateFile could not open a port, from its Win32 error code: 2 (ERROR_FILE_NOT_FOUND) and
// 3 (ERROR_PATH_NOT_FOUND) for a name with no port behind it, 1167 (ERROR_DEVICE_NOT_CONNECTED)
// for one whose device is gone; 5 (ERROR_ACCESS_DENIED), which a serial driver gives for a port
// another program has open (a port is opened without sharing), and 32 (ERROR_SHARING_VIOLATION),
// which some virtual port drivers give instead. Windows does not tell a port in use from one
// whose access list keeps this user out: both are 5, and the first is by far the likelier.
[[nodiscard]] PortUnavailable win32_open_unavailable(unsigned long code);
