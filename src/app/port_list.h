#pragma once

// The line --list prints for a port: its fields in a fixed order, separated by tabs, "-" for what
// is not known, so that a script can cut it (README, "The command line").

#include <cstddef>

#include "channels/serial_ports.h"

// Eight fields at their longest (each field's bound less its terminating zero), their seven tabs,
// the line end and the terminating zero.
inline constexpr std::size_t PORT_LINE_MAX = 2 * (SERIAL_PORT_PATH_MAX - 1) + 4 * (SERIAL_PORT_TEXT_MAX - 1) +
                                             (SERIAL_PORT_USB_ID_MAX - 1) + (SERIAL_PORT_HELD_MAX - 1) + 7 + 1 + 1;

// Writes the line for `port` into `out`: name, USB vendor:product, serial number, manufacturer,
// product, driver, link, held. A tab or a line end inside a field (a device's strings are the
// device's) is written as a space, so that it cannot shift the fields. Cut to `size` if need be;
// returns the line's length.
std::size_t format_port_line(const SerialPortInfo& port, char* out, std::size_t size);
