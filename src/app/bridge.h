#pragma once

// The running bridge as one value: its links, its channels and its records, made at start-up,
// driven one turn at a time, ended once. The entry function (main.cpp) reads the command line,
// takes the bridge through its start-up steps below, saying what each failure means, then turns
// it until it ends and maps the end to an exit code.
//
// One turn: each channel names what it waits on, the one wait waits, then the console's
// commands, the device's bytes, the controller's datagrams, the line's own work, each up to its
// bound (link/turn_bounds.h), and last what waits for the console and the records is written.

#include <cstddef>
#include <cstdint>

#include "app/port_identity.h"
#include "channels/console_input.h"
#include "channels/controller_endpoint.h"
#include "channels/device_port.h"
#include "channels/input_wait.h"
#include "console/char_source.h"
#include "console/console_commands.h"
#include "link/device_link.h"
#include "link/link.h"
#include "link/turn_bounds.h"
#include "record/records.h"

struct Bridge {
    LinkState link;
    ControllerEndpoint endpoint;
    DevicePort port;
    // The port as the device line opens it: by its name or its device's identity, checked to be
    // the same device at each return (app/port_identity.h).
    CheckedPort checked_port;
    DeviceLink line;
    ConsoleInput console;
    // Made with the console's read at start-up: a pointer set here would put the whole bridge in
    // initialized data.
    CharSource input{nullptr, nullptr};
    CommandParse parse;
    Records records;
    // The turn's device bytes and datagrams, off the stack.
    std::uint8_t device_bytes[DEVICE_BYTES_PER_TURN] = {};
    ReceiveBatch received;
    ReadHold read_hold;
    WaitSet wait;
};

// How a turn ended the bridge, or did not.
enum class TurnEnd {
    RUNNING,         // the next turn may follow
    END_REQUESTED,   // a signal or a console event asks the program to end (end_requested())
    SOCKET_FAILED,   // the controller's socket failed: `bridge.received.error`, said on the console
};

// The start-up steps, in their order. Each hands back what the entry program tells.

// A rotation's request to reopen the records is taken from here on; then the records the setup
// asks for are opened (records_open).
[[nodiscard]] bool bridge_open_records(Bridge& bridge, const RecordsSetup& setup, RecordId& failed, int& error);

// Binds the controller's endpoint and hands the core what it talks to. False when the endpoint
// cannot be had.
[[nodiscard]] bool bridge_bind(Bridge& bridge, std::uint16_t listen_port, std::uint16_t reply_port);

// Opens the device's port, named `port_name` (its identity already in bridge.checked_port where
// it names one), and starts the device line on it; from here a request to end gives the line
// back first.
[[nodiscard]] PortOpenResult bridge_open_port(Bridge& bridge, const char* port_name, const LineOptions& options);

// The port named could not be opened and is to be waited for: the line looks for it.
void bridge_wait_for_port(Bridge& bridge, const PortOpenResult& opened);

// The console is opened, and what start-up printed and recorded is written: the loop may turn.
void bridge_serve(Bridge& bridge);

// One turn of the loop.
[[nodiscard]] TurnEnd bridge_turn(Bridge& bridge);

// The end: first the device's line given back as it was found and closed (within
// DEVICE_PORT_CLOSE_BOUND_MS), whatever a reader or the console does; then the records' last
// records and what waits for the console, written for their readers within `bound_ms` in all (the
// console as long as it takes with `console_unbounded`). A record or the console left unfinished
// by then is said in one line on standard error, where that takes it at once, and left.
void bridge_end(Bridge& bridge, long bound_ms, bool console_unbounded);

// Gives the device's line back and closes it, with nothing else: an end at start-up.
void bridge_close_port(Bridge& bridge);

// An end at start-up after the records were opened: what waits for a reader of them (standard
// error, a FIFO; on Windows a writer thread's) is written for at most `bound_ms`, so that their
// start is not lost with the process, and they are closed.
void bridge_close_records(Bridge& bridge, long bound_ms);
