/*
 * Reads and writes the textual form of a device identity, and wraps the platform's port so that
 * each open goes through an identity check. checked_port_ops gives the device line a set of
 * operations whose open is checked_port_open; write and close pass straight to the wrapped port.
 * What is known of the device is kept in CheckedPort between opens: it either comes from the
 * command line or is recorded at the first successful open by name, and later opens compare
 * against it.
 */
#include "app/port_identity.h"

#include <cstdio>
#include <cstring>

#include "app/texts.h"
#include "channels/device_port.h"

namespace {

// Digits in each half of an id; the offsets in parse_port_identity are built from it.
constexpr std::size_t ID_DIGITS = 4;

// Four hex digits at `text`, lower-cased into `out`; false if they are not.
bool take_hex(const char* text, char* out)
{
    for (std::size_t i = 0; i < ID_DIGITS; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        // A terminating zero fails here as well, so a short text is never read past its end, and
        // the caller may look at the character after the digits once this has returned true.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
        out[i] = c;
    }
    return true;
}

}  // namespace

bool names_port_identity(const char* text)
{
    // The length leaves out the prefix's terminating zero, so just the four characters "usb:" are
    // compared, in lower case only. A true result says nothing of what follows them.
    return std::strncmp(text, PORT_IDENTITY_PREFIX, sizeof PORT_IDENTITY_PREFIX - 1) == 0;
}

bool parse_port_identity(const char* text, PortIdentity& identity)
{
    identity = PortIdentity{};
    if (!names_port_identity(text)) {
        return false;
    }
    const char* at = text + sizeof PORT_IDENTITY_PREFIX - 1;
    char* id = identity.usb_id;
    // The order matters: each test runs only if the one before it held, which keeps the reads
    // inside the text. The digits land at 0 to 3 and 5 to 8 of usb_id, leaving 4 for the colon and
    // 9 for the terminating zero.
    if (!take_hex(at, id) || at[ID_DIGITS] != ':' || !take_hex(at + ID_DIGITS + 1, id + ID_DIGITS + 1)) {
        identity = PortIdentity{};
        return false;
    }
    id[ID_DIGITS] = ':';
    id[2 * ID_DIGITS + 1] = '\0';
    // For "usb:0403:6001:A10KXYZ", at points to "0403:6001:A10KXYZ" and rest, 9 characters on, to
    // ":A10KXYZ".
    const char* rest = at + 2 * ID_DIGITS + 1;
    if (*rest == '\0') {
        return true;
    }
    const std::size_t serial_length = std::strlen(rest + 1);
    // A colon with nothing after it is refused, and so is a serial number too long for its field:
    // a shortened one could name a different device.
    if (*rest != ':' || serial_length == 0 || serial_length >= sizeof identity.serial) {
        identity = PortIdentity{};
        return false;
    }
    // The extra byte is the terminating zero; "A10KXYZ" copies 8 bytes.
    std::memcpy(identity.serial, rest + 1, serial_length + 1);
    return true;
}

void format_port_identity(const PortIdentity& identity, const char* none, char* out, std::size_t size)
{
    if (identity.usb_id[0] == '\0') {
        std::snprintf(out, size, "%s", none);
    } else if (identity.serial[0] == '\0') {
        std::snprintf(out, size, "%s%s", PORT_IDENTITY_PREFIX, identity.usb_id);
    } else {
        std::snprintf(out, size, "%s%s:%s", PORT_IDENTITY_PREFIX, identity.usb_id, identity.serial);
    }
}

PortOpenResult checked_port_open(CheckedPort& checked, const char* name, const LineOptions& options)
{
    PortOpenResult result;
    if (checked.by_identity) {
        const std::size_t count =
            serial_ports_find(checked.roots, checked.identity, checked.found_name, sizeof checked.found_name);
        // Zero matches and several are told apart for the caller, and in both cases no port is
        // touched.
        if (count != 1) {
            result.unavailable = count == 0 ? PortUnavailable::NO_SUCH_DEVICE : PortUnavailable::SEVERAL_DEVICES;
            return result;
        }
        result = device_port_open(*checked.port, checked.found_name, options);
        // Points into checked, so it holds only until the next open by identity searches again.
        result.found_name = checked.found_name;
        return result;
    }
    // Nothing is known to compare with yet. A failed open leaves opened_once false, so the next
    // attempt counts as the first again.
    if (!checked.opened_once) {
        result = device_port_open(*checked.port, name, options);
        if (result.step == PortOpenStep::OPENED) {
            checked.opened_once = true;
            // What the port is, read once it is ours: nothing else can take its name meanwhile.
            (void)serial_port_identity(checked.roots, name, checked.identity);
        }
        return result;
    }
    // One object shared by all calls, so opens must not run on two threads at once.
    static PortIdentity now;
    // Refusal needs a recorded identity, a readable one at the name now, and a mismatch between
    // them. If either identity is lacking, the open below goes ahead.
    if (checked.identity.usb_id[0] != '\0' && serial_port_identity(checked.roots, name, now) &&
        !port_identity_matches(checked.identity, now)) {
        // Not opened at all: an open would raise its modem lines (which resets many boards) and
        // make its line raw, and neither is ours to do to another device.
        format_port_identity(checked.identity, TEXT_NO_IDENTITY, checked.expected_text, sizeof checked.expected_text);
        format_port_identity(now, TEXT_NO_IDENTITY, checked.found_text, sizeof checked.found_text);
        result.step = PortOpenStep::NOT_THE_DEVICE;
        result.expected_identity = checked.expected_text;
        result.found_identity = checked.found_text;
        return result;
    }
    // Nothing at the name: the open says so, as for any port.
    result = device_port_open(*checked.port, name, options);
    // Set whether or not the open succeeded, so it means something only together with result.step.
    result.unchecked = checked.identity.usb_id[0] == '\0';
    return result;
}

PortOps checked_port_ops(CheckedPort& checked)
{
    // ops.port is replaced below, so an operation that receives it gets a CheckedPort and must
    // reach through to the wrapped port, as these three do. The operations keep a pointer to
    // checked, which must outlive them.
    PortOps ops = device_port_ops(*checked.port);
    ops.open = [](void* p, const char* name, const LineOptions& options) {
        return checked_port_open(*static_cast<CheckedPort*>(p), name, options);
    };
    ops.write = [](void* p, const std::uint8_t* bytes, std::size_t length, std::size_t& taken, int& error) {
        return device_port_write(*static_cast<CheckedPort*>(p)->port, bytes, length, taken, error);
    };
    ops.close = [](void* p) { device_port_close(*static_cast<CheckedPort*>(p)->port); };
    ops.port = &checked;
    return ops;
}
