#pragma once

// The line --list prints for a port: its fields in a fixed order, separated by tabs, "-" for what
// is not known, so that a script can cut it (README, "The command line").

#include <cstddef>

#include "channels/serial_ports.h"
#include "record/text_writer.h"

// Eight fields at their longest, each escaped (its bound less its terminating zero, every byte an
// escape), their seven tabs, the line end and the terminating zero.
inline constexpr std::size_t PORT_LINE_MAX =
    2 * (escaped_size(SERIAL_PORT_PATH_MAX) - 1) + 4 * (escaped_size(SERIAL_PORT_TEXT_MAX) - 1) +
    (escaped_size(SERIAL_PORT_USB_ID_MAX) - 1) + (escaped_size(SERIAL_PORT_HELD_MAX) - 1) + 7 + 1 + 1;

// Writes the line for `port` into `out`: name, USB vendor:product, serial number, manufacturer,
// product, driver, link, held. Each field is escaped (record/text_writer.h: a device's strings
// are the device's, a path the system's), so that no tab or line end inside one can shift the
// fields, and no control character in one reaches the reader's terminal. Cut to `size` if need
// be, at a whole escape; returns the line's length.
std::size_t format_port_line(const SerialPortInfo& port, char* out, std::size_t size);
