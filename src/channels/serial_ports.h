#pragma once

// The serial ports of the machine, as --list shows them. The platform's part finds them (on Linux
// in the sysfs tree, on Windows in the registry's serial map) and hands each to the caller's
// visitor; what is printed, and how, is the entry program's.

#include <cstddef>
#include <cstring>

// A path on Linux: PATH_MAX, 4096 bytes with its terminating zero.
inline constexpr std::size_t SERIAL_PORT_PATH_MAX = 4096;
// A USB string descriptor (serial, manufacturer, product) holds at most 126 UTF-16 units, 378
// bytes in UTF-8; a driver's name is far shorter. Longer text is cut.
inline constexpr std::size_t SERIAL_PORT_TEXT_MAX = 384;
// "vvvv:pppp" and its terminating zero.
inline constexpr std::size_t SERIAL_PORT_USB_ID_MAX = 10;
// "pid " and a process id (at most 10 digits), and its terminating zero.
inline constexpr std::size_t SERIAL_PORT_HELD_MAX = 16;

// What is known of one port; an empty text is not known.
struct SerialPortInfo {
    char name[SERIAL_PORT_PATH_MAX] = {};        // what the bridge takes as PORT: /dev/ttyUSB0, COM3
    char usb_id[SERIAL_PORT_USB_ID_MAX] = {};    // the USB device's vendor:product, 4 hex digits each
    char serial[SERIAL_PORT_TEXT_MAX] = {};      // the USB device's serial number
    char manufacturer[SERIAL_PORT_TEXT_MAX] = {};
    char product[SERIAL_PORT_TEXT_MAX] = {};
    char driver[SERIAL_PORT_TEXT_MAX] = {};      // the kernel driver, or "pty" for a pseudo-terminal
    char link[SERIAL_PORT_PATH_MAX] = {};        // a link that names the port whatever it is numbered
    char held[SERIAL_PORT_HELD_MAX] = {};        // "pid N": process N holds a lock on the port
};

// Called once for each port found.
// Copies `text` into a field of `size` bytes (a SerialPortInfo's), cut to fit, always ended.
inline void copy_port_text(char* out, std::size_t size, const char* text)
{
    std::size_t length = std::strlen(text);
    if (length > size - 1) {
        length = size - 1;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
}

struct SerialPortVisitor {
    void (*found)(void* context, const SerialPortInfo& port) = nullptr;
    void* context = nullptr;
};

// Where the platform keeps what it knows of the ports: on Linux the sysfs tree ("/sys"), the
// device directory ("/dev"), the kernel's table of file locks ("/proc/locks") and the directory
// of serial programs' UUCP lock files ("/var/lock"), which a unit test replaces with a tree of
// its own; Windows asks its registry and SetupAPI and takes none.
struct SerialPortRoots {
    const char* sys = "/sys";
    const char* dev = "/dev";
    const char* locks = "/proc/locks";
    const char* lock_dir = "/var/lock";
};

// Linux: the process that holds the port named `name` (a link is followed) by a UUCP lock file
// in `lock_dir`, as serial programs take them: "LCK.." and the node's own name (LCK..ttyUSB0),
// holding the holder's process id as ten characters and a line end. 0 when there is no such
// file, when it names no process, or one that is no more (a stale lock, left by a program that
// was killed), or this one. Reads one small file and allocates nothing: it is asked on every
// open of the port.
[[nodiscard]] long serial_port_lock_file_holder(const char* lock_dir, const char* name);

// Hands `visitor` every serial port there is, in the order of their names; opens none of them.
// Returns how many were found.
std::size_t serial_ports_list(const SerialPortRoots& roots, SerialPortVisitor visitor);

// What is known of the port named `path` (a link is followed), into `port`: what the listing
// would say of it, or for a pseudo-terminal the driver "pty". False if nothing is at `path`.
// Opens nothing.
[[nodiscard]] bool serial_port_describe(const SerialPortRoots& roots, const char* path, SerialPortInfo& port);

// What a port is, as far as the device behind it tells: its USB vendor and product ids and, when
// the device has one, its serial number. A line with no USB device behind it (a pseudo-terminal,
// an on-board UART, a link to either) has none: its usb_id is "".
struct PortIdentity {
    char usb_id[SERIAL_PORT_USB_ID_MAX] = {};
    char serial[SERIAL_PORT_TEXT_MAX] = {};
};

// The identity of the port at `name` (a link is followed), read from what the system says of the
// device, without opening it, and without allocating: it is asked each time a lost port is
// looked for. False if nothing is at `name`.
[[nodiscard]] bool serial_port_identity(const SerialPortRoots& roots, const char* name, PortIdentity& identity);

// Whether a port of identity `port` is one that `wanted` asks for: the same ids, and the same
// serial number unless `wanted` names none.
[[nodiscard]] inline bool port_identity_matches(const PortIdentity& wanted, const PortIdentity& port)
{
    return wanted.usb_id[0] != '\0' && std::strcmp(wanted.usb_id, port.usb_id) == 0 &&
           (wanted.serial[0] == '\0' || std::strcmp(wanted.serial, port.serial) == 0);
}

// The ports whose identity matches `wanted`: how many there are, and the name of the first, in
// the order of their names, into `name` (of `size` bytes); the name is what the bridge opens
// (/dev/ttyUSB0, COM7). Opens nothing and, on Linux, allocates nothing: it is asked each time a
// port named by its identity is looked for.
[[nodiscard]] std::size_t serial_ports_find(const SerialPortRoots& roots, const PortIdentity& wanted, char* name,
                                            std::size_t size);

// A Windows hardware id: USB\VID_0403&PID_6001\A10KXYZ, FTDIBUS\VID_0403+PID_6001+A10KXYZA\0000.
struct HardwareId {
    char usb_id[SERIAL_PORT_USB_ID_MAX] = {};  // "0403:6001", lower-case hex as sysfs has it; "" if none
    char serial[SERIAL_PORT_TEXT_MAX] = {};    // "" when the id carries none
};

// Reads the vendor, the product and the serial number out of `text`. An instance part holding
// '&' was made up by Windows for a device with no serial number, and is not one. False when no
// VID_ and PID_ of four hex digits each are found.
[[nodiscard]] bool parse_hardware_id(const char* text, HardwareId& id);
