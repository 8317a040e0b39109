#include "app/listing.h"

#include <cstring>

#include "app/port_list.h"
#include "app/texts.h"
#include "channels/console_output.h"
#include "channels/serial_ports.h"
#include "record/text_writer.h"

// What is said on standard error goes through console_error (channels/console_output.h).
#pragma GCC poison printf puts fprintf fputs

namespace {

// Each line out before the next goes in: a long listing is never dropped for a slow reader.
constexpr long OUTPUT_UNBOUNDED = -1;

// --list: what the PORT named resolves to, and whether the machine's listing has shown it.
struct PortListing {
    const SerialPortInfo* named = nullptr;
    bool named_listed = false;
};

void print_port_line(const SerialPortInfo& port)
{
    // Off the stack: two paths and four texts.
    static char text[PORT_LINE_MAX];
    (void)format_port_line(port, text, sizeof text);
    console_print(text);
    console_output_finish(OUTPUT_UNBOUNDED);
}

void print_listed_port(void* context, const SerialPortInfo& port)
{
    PortListing& listing = *static_cast<PortListing*>(context);
    if (listing.named != nullptr && std::strcmp(listing.named->name, port.name) == 0) {
        listing.named_listed = true;
    }
    print_port_line(port);
}

// The priority of what is said on standard error here: each line tells why the program ends with
// a failure, the candidates with the failure they belong to (the ports PORT might have named).
constexpr ConsolePriority FAILURE_PRIORITY = ConsolePriority::ERR;

// PORT as said back to the operator, escaped as every port's name is (record/text_writer.h).
const char* escaped_port(const char* port_name)
{
    static char text[escaped_size(SERIAL_PORT_PATH_MAX)];
    return escape_text(port_name, text, sizeof text);
}

// PORT named a device by its identity, and not one port is it: the candidates, on standard error.
struct Candidates {
    const PortIdentity* wanted = nullptr;  // only the ports that are it; null: every USB port
    std::size_t printed = 0;
};

void print_candidate(void* context, const SerialPortInfo& port)
{
    Candidates& candidates = *static_cast<Candidates*>(context);
    static PortIdentity identity;
    copy_port_text(identity.usb_id, sizeof identity.usb_id, port.usb_id);
    copy_port_text(identity.serial, sizeof identity.serial, port.serial);
    if (identity.usb_id[0] == '\0' ||
        (candidates.wanted != nullptr && !port_identity_matches(*candidates.wanted, identity))) {
        return;
    }
    char text[PORT_IDENTITY_TEXT_MAX];
    format_port_identity(identity, TEXT_NO_IDENTITY, text, sizeof text);
    // Both escaped: a serial number is the device's to choose, tab and terminal escapes included.
    static char name[escaped_size(SERIAL_PORT_PATH_MAX)];
    static char escaped_identity[escaped_size(PORT_IDENTITY_TEXT_MAX)];
    console_error(FAILURE_PRIORITY, TEXT_CANDIDATE, escape_text(port.name, name, sizeof name),
                  escape_text(text, escaped_identity, sizeof escaped_identity));
    ++candidates.printed;
}

}  // namespace

// Prints the machine's serial ports, then PORT if it was named and is not among them; binds and
// opens nothing.
int list_ports(const Options& options)
{
    const SerialPortRoots roots;
    static SerialPortInfo named;
    PortListing listing;
    bool named_missing = false;
    if (options.port_named && names_port_identity(options.port_name)) {
        // A device's identity: its ports are among the machine's, listed with them.
        PortIdentity wanted;
        static char first[SERIAL_PORT_PATH_MAX];
        named_missing = !parse_port_identity(options.port_name, wanted) ||
                        serial_ports_find(roots, wanted, first, sizeof first) == 0;
    } else if (options.port_named) {
        if (serial_port_describe(roots, options.port_name, named)) {
            listing.named = &named;
        } else {
            named_missing = true;
        }
    }
    (void)serial_ports_list(roots, SerialPortVisitor{print_listed_port, &listing});
    if (listing.named != nullptr && !listing.named_listed) {
        print_port_line(named);
    }
    if (named_missing) {
        console_error(FAILURE_PRIORITY, TEXT_NO_SUCH_PORT, escaped_port(options.port_name));
        return EXIT_BIND_OR_OPEN;
    }
    return EXIT_DONE;
}

// Says that PORT, a device's identity `wanted`, is no one port, and which ports there are: those
// that are the device when several are, else every USB serial port.
int identity_failure(const PortOpenResult& failed, const PortIdentity& wanted, const char* port_name)
{
    const SerialPortRoots roots;
    Candidates candidates;
    if (failed.unavailable == PortUnavailable::SEVERAL_DEVICES) {
        candidates.wanted = &wanted;
        static char first[SERIAL_PORT_PATH_MAX];
        const std::size_t count = serial_ports_find(roots, wanted, first, sizeof first);
        console_error(FAILURE_PRIORITY, TEXT_SEVERAL_DEVICES, static_cast<unsigned long>(count),
                      escaped_port(port_name));
    } else {
        console_error(FAILURE_PRIORITY, TEXT_NO_SUCH_DEVICE, escaped_port(port_name));
    }
    (void)serial_ports_list(roots, SerialPortVisitor{print_candidate, &candidates});
    if (candidates.printed == 0) {
        console_error(FAILURE_PRIORITY, "%s", TEXT_NO_CANDIDATE);
    }
    return EXIT_BIND_OR_OPEN;
}
