#pragma once

// What the bridge prints of the machine's serial ports: the listing --list asks for, and the
// candidates when PORT names a device by its identity and not one port is it. Both open and bind
// nothing, and return the program's exit code.

#include "app/options.h"
#include "app/port_identity.h"
#include "link/port_ops.h"

// Prints the machine's serial ports on standard output, one line each (app/port_list.h), then
// PORT if it was named and is not among them.
[[nodiscard]] int list_ports(const Options& options);

// Says on standard error that PORT (`port_name`), the device's identity `wanted`, is no one port,
// and which ports there are: those that are the device when several are, else every USB serial
// port.
[[nodiscard]] int identity_failure(const PortOpenResult& failed, const PortIdentity& wanted, const char* port_name);
