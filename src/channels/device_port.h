#pragma once

// The serial line to the device: 115200 bits per second, 8 data bits, no parity, one stop bit,
// every byte value passed unchanged both ways. Open, write and close are the operations the
// device line drives (link/port_ops.h, handed over as device_port_ops); the loop reads. The
// port's own state is the platform's (its folder's channel_state.h).

#include <cstddef>
#include <cstdint>

#include "channel_state.h"
#include "link/port_ops.h"

// Opens `name` exclusively and sets it up, as PortOps::open says.
[[nodiscard]] PortOpenResult device_port_open(DevicePort& port, const char* name, const LineOptions& options);

// Hands the line what it takes now, without waiting, as PortOps::write says.
[[nodiscard]] PortWrite device_port_write(DevicePort& port, const std::uint8_t* bytes, std::size_t length,
                                          std::size_t& taken, int& error);

// Gives the line back as it was found and closes it, as PortOps::close says, within
// DEVICE_PORT_CLOSE_BOUND_MS: what the line has not sent by then (held back by flow control) is
// dropped, as the program's end drops it, and the settings are put back after it, never under
// bytes still going out.
void device_port_close(DevicePort& port);
inline constexpr long DEVICE_PORT_CLOSE_BOUND_MS = 250;

// The port's operations, for the device line.
[[nodiscard]] inline PortOps device_port_ops(DevicePort& port)
{
    PortOps ops;
    ops.open = [](void* p, const char* name, const LineOptions& options) {
        return device_port_open(*static_cast<DevicePort*>(p), name, options);
    };
    ops.write = [](void* p, const std::uint8_t* bytes, std::size_t length, std::size_t& taken, int& error) {
        return device_port_write(*static_cast<DevicePort*>(p), bytes, length, taken, error);
    };
    ops.close = [](void* p) { device_port_close(*static_cast<DevicePort*>(p)); };
    ops.port = &port;
    return ops;
}

// Names what the port waits on this turn: bytes to read while it is `open`, and room for bytes
// while it is `writing` (frames wait for the line). A port whose last read failed is left out,
// and the wait is bounded by FAILING_DEVICE_BOUND_MS instead.
void device_port_arm(DevicePort& port, WaitSet& set, bool open, bool writing);

// Reads what the line has brought, up to `capacity` bytes, in one call and without waiting: the
// wait (`set`) has waited for the port. A port that has hung up is lost where the driver says so;
// on Win32 also one whose reads come back empty EMPTY_READS_LOST times in a row, and one whose
// line status (ClearCommError) can no longer be had: both are what a removed adapter does.
[[nodiscard]] PortRead device_port_read(DevicePort& port, const WaitSet& set, std::uint8_t* bytes,
                                        std::size_t capacity, std::size_t& count, int& error);

// The errors on the line's receiver (overrun, framing, parity, break) that the port found since
// this was last called, taken from the port: the loop calls it after each read of an open port
// and hands what it gets to the device line, which says it. Win32 gathers them from the line
// status each read looks at (ClearCommError); Linux asks the driver's counters (TIOCGICOUNT) at
// most every LINE_ERRORS_POLL_MS, where the driver keeps them (a pseudo-terminal does not: then
// there are never any). Nothing on a port that is not open.
[[nodiscard]] LineErrors device_port_line_errors(DevicePort& port);
