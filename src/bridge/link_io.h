#pragma once

// The operations the platform-free core needs from the outside world. The running program links
// the platform layer behind them; the unit tests link a recording fake. The core only passes the
// port and endpoint through, so it never needs their layout.

#include <cstddef>
#include <cstdint>

struct DevicePort;
struct ControllerEndpoint;

// Writes a device frame to the serial line. The result is not examined: a frame the line refuses
// is lost, as on the wire.
void device_write(DevicePort& port, const std::uint8_t* frame, std::size_t length);

// Sends one datagram to the controller (127.0.0.1:5555). The result is not examined.
void controller_send(ControllerEndpoint& endpoint, const std::uint8_t* datagram, std::size_t length);

// Puts text on the console (standard output), as it stands.
void console_print(const char* text);
