#pragma once

// The device's serial port as the device line (link/device_link.h) drives it: open, write and
// close of bytes, handed in as a table of the platform channel's operations on one port. The
// line never reads: the loop reads the port when the wait says it has bytes, and hands what the
// read found (PortRead) to the link rules (handle_device_read, link/link.h).

#include <cstddef>
#include <cstdint>

// How the line is to be set up besides 115200 8N1.
struct LineOptions {
    bool rtscts = false;  // hardware flow control (RTS/CTS); off unless the device needs it
};

// The line settings as the driver holds them after they were written, in the Win32 codes:
// parity 0 none, 1 odd, 2 even; stop bits 0 one, 1 one and a half, 2 two.
struct PortSettings {
    unsigned baud_rate = 0;
    unsigned byte_size = 0;
    unsigned parity = 0;
    unsigned stop_bits = 0;
};

enum class PortOpenStep {
    OPENED,
    OPEN_FAILED,  // the port does not exist or another program has it locked
    GET_FAILED,   // its settings cannot be read (before or after writing them)
    SET_FAILED,   // its settings cannot be written
    // A port is at the name, but it is another device than the one the bridge opened there
    // first: it is left alone, not opened. Told by an open that checks what it opens.
    NOT_THE_DEVICE,
};

// Why an open failed at its first step (OPEN_FAILED), as far as the platform's error says.
enum class PortUnavailable : std::uint8_t {
    OTHER,           // a failure the bridge knows no cause of
    NO_SUCH_PORT,    // nothing is at the name (or the device behind it is gone)
    HELD,            // another program holds the port (its lock, or its exclusive open)
    DENIED,          // this user may not open it
    NO_SUCH_DEVICE,  // the port was asked for by its device's identity, and no port has it
    SEVERAL_DEVICES, // the same, and more than one port has it: none is chosen
};

struct PortOpenResult {
    PortOpenStep step = PortOpenStep::OPEN_FAILED;
    int error = 0;  // the platform's error number, taken where the step failed
    PortSettings settings;
    // OPENED: the driver refused the time-outs the port's operations rely on, with this error
    // number (0: it took them). The port still works.
    int timeouts_error = 0;
    // OPEN_FAILED: why, as far as `error` tells.
    PortUnavailable unavailable = PortUnavailable::OTHER;
    // Set by an open that checks what it opens; the texts are the opener's, for the operator,
    // and valid until its next open.
    //   OPENED: the name the port was found at, where the name asked for was not a port's (a
    //   device's identity); null: opened at the name asked for.
    const char* found_name = nullptr;
    //   OPENED again at a name whose line has no identity to check it by: taken as it is.
    bool unchecked = false;
    //   NOT_THE_DEVICE: the identity the port had when it was first opened, and the one at its
    //   name now.
    const char* expected_identity = nullptr;
    const char* found_identity = nullptr;
};

enum class PortWrite {
    TAKEN,   // `taken` bytes (0 to `length`) were taken; the rest cannot be taken now
    FAILED,  // `error` holds the platform's error number; nothing was taken; the port is still there
    LOST,    // the port is gone (the same rule as a read's loss); `error` says how; nothing was taken
};

// What a read of the port found, the read giving its bytes' `count` and its `error` beside it.
enum class PortRead {
    BYTES,   // `count` new bytes, 1 to the read's `capacity`, in the order the line brought them
    NONE,    // nothing arrived within the bound
    FAILED,  // `error` holds the platform's error number; the port is still there
    LOST,    // the port is gone (hung up, pulled out, powered off); `error` says how
};

// Errors the line's receiver found since they were last handed up, by kind. On Linux they are
// the driver's counts (TIOCGICOUNT); on Win32, ClearCommError only says which kinds occurred
// since it was last called, so there each is the number of looks that found it.
struct LineErrors {
    unsigned long overrun = 0;       // the receiver's hardware buffer overran: bytes were lost
    unsigned long queue_overrun = 0; // the driver's receive queue was full: bytes were lost
    unsigned long framing = 0;       // a byte without its stop bit (a wrong speed, noise)
    unsigned long parity = 0;        // a byte with the wrong parity bit
    unsigned long breaks = 0;        // the line was held at space longer than a byte
};

[[nodiscard]] inline unsigned long line_errors_total(const LineErrors& e)
{
    return e.overrun + e.queue_overrun + e.framing + e.parity + e.breaks;
}

inline void add_line_errors(LineErrors& to, const LineErrors& more)
{
    to.overrun += more.overrun;
    to.queue_overrun += more.queue_overrun;
    to.framing += more.framing;
    to.parity += more.parity;
    to.breaks += more.breaks;
}

struct PortOps {
    // Opens `name` exclusively, saves the line's settings as it finds them, then sets 115200
    // 8N1, raw, DTR and RTS on, hardware flow control only as `options` ask, and the driver's
    // time-outs; reads the settings back. On a failure the port is left for `close`.
    PortOpenResult (*open)(void* port, const char* name, const LineOptions& options) = nullptr;
    // Hands the line as many of `length` bytes as it takes now, without waiting; they then reach
    // the device in order, whole, unless the port is lost: bytes counted as taken are never
    // dropped by the port on its own (a write the driver ends short is sent on by the port). A
    // frame may be taken in part: the caller offers its rest first next time.
    PortWrite (*write)(void* port, const std::uint8_t* bytes, std::size_t length, std::size_t& taken,
                       int& error) = nullptr;
    // Gives the line back the settings saved when it was opened (and, on POSIX, lets other
    // programs open it again), then closes it. Harmless on a port that is not open or is gone.
    void (*close)(void* port) = nullptr;
    void* port = nullptr;
};
