#pragma once

// The device's port as the entry program hands it to the device line (link/port_ops.h): the
// platform's port, named on the command line either by its name or by what the device is
// (usb:VVVV:PPPP[:SERIAL]), and each time it is opened again, checked to be the device it was.
//
// A port named by its name that had a USB identity when it was first opened is not opened again
// at that name while another device is there (another adapter plugged in first took the name, or
// a stranger's pseudo-terminal took a link's): the open says NOT_THE_DEVICE and leaves it alone,
// its modem lines and settings untouched. A line with no identity (a pseudo-terminal, an on-board
// UART) cannot be told from another at its name and is opened as it is, the open saying so. A
// port named by its device's identity is looked for by that identity at every open, whatever
// name the system has given it by then.

#include <cstddef>

#include "channel_state.h"
#include "channels/serial_ports.h"
#include "link/port_ops.h"

// "usb:0403:6001:A10KXYZ": the form, and its longest text.
inline constexpr char PORT_IDENTITY_PREFIX[] = "usb:";
inline constexpr std::size_t PORT_IDENTITY_TEXT_MAX =
    sizeof PORT_IDENTITY_PREFIX + SERIAL_PORT_USB_ID_MAX + SERIAL_PORT_TEXT_MAX;

struct CheckedPort {
    DevicePort* port = nullptr;
    // Where the system's knowledge of the ports is read; the platform's own, "/sys" and "/dev",
    // and nothing else: a bridge in the field takes no other from anyone (see main.cpp).
    SerialPortRoots roots;
    // PORT named the device's identity: `identity` is what it asked for. Else `identity` is what
    // the port was when it was first opened ("" usb_id: a line with none), once `opened_once`.
    bool by_identity = false;
    PortIdentity identity;
    bool opened_once = false;
    // What the last open tells its caller, by PortOpenResult's pointers.
    char found_name[SERIAL_PORT_PATH_MAX] = {};
    char expected_text[PORT_IDENTITY_TEXT_MAX] = {};
    char found_text[PORT_IDENTITY_TEXT_MAX] = {};
};

// Whether `text` names a device by its identity rather than a port by its name.
[[nodiscard]] bool names_port_identity(const char* text);

// Reads "usb:VVVV:PPPP" or "usb:VVVV:PPPP:SERIAL" (four hex digits each, either case) into
// `identity`, its ids in lower case as the system gives them; false if `text` is not that form.
[[nodiscard]] bool parse_port_identity(const char* text, PortIdentity& identity);

// The identity in the form PORT takes ("usb:0403:6001:A10KXYZ"), or `none` for a line that has
// none.
void format_port_identity(const PortIdentity& identity, const char* none, char* out, std::size_t size);

// Opens the port as PortOps::open says, as described above; `name` is PORT as given.
[[nodiscard]] PortOpenResult checked_port_open(CheckedPort& checked, const char* name, const LineOptions& options);

// The checked port's operations, for the device line.
[[nodiscard]] PortOps checked_port_ops(CheckedPort& checked);
