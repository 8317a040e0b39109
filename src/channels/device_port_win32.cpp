// The serial device port on the Win32 communications functions, opened for overlapped I/O so
// that the loop's one wait covers the line as well as the socket and the console.

#include <windows.h>

#include <cstring>

#include "channels/device_port.h"
#include "channels/input_wait.h"
#include "channels/unicode_text.h"
#include "link/port_rules.h"
#include "link/turn_bounds.h"

namespace {

// The Win32 layout of the device control block: DCBlength must say so before GetCommState.
static_assert(sizeof(DCB) == 28);

// Long enough for any device name CreateFileW takes without the "\\?\" prefix.
constexpr int PORT_NAME_CAPACITY = MAX_PATH;

// The driver's receive queue: what the line brings while the loop is busy elsewhere (a console
// command waiting for its line, above all) stays there. 16 KiB is well over a second of the line.
// The transmit queue holds frames on their way out; frames are at most 4 bytes.
constexpr DWORD RECEIVE_QUEUE_BYTES = 16384;
constexpr DWORD TRANSMIT_QUEUE_BYTES = 4096;

// Closing a port waits this long at most for its cancelled read and its cancelled write to end
// (DEVICE_PORT_CLOSE_BOUND_MS holds both).
constexpr DWORD CANCEL_BOUND_MS = 100;
static_assert(2 * CANCEL_BOUND_MS < DEVICE_PORT_CLOSE_BOUND_MS);
// How long a turn waits for the outstanding read to take bytes the driver already holds.
constexpr DWORD ARRIVING_READ_BOUND_MS = 10;

PortSettings settings_of(const DCB& dcb)
{
    PortSettings settings;
    settings.baud_rate = dcb.BaudRate;
    settings.byte_size = dcb.ByteSize;
    settings.parity = dcb.Parity;
    settings.stop_bits = dcb.StopBits;
    return settings;
}

LineControl line_control_of(const DCB& dcb)
{
    LineControl line;
    line.BaudRate = dcb.BaudRate;
    line.ByteSize = dcb.ByteSize;
    line.Parity = dcb.Parity;
    line.StopBits = dcb.StopBits;
    line.fBinary = dcb.fBinary != 0;
    line.fParity = dcb.fParity != 0;
    line.fOutxCtsFlow = dcb.fOutxCtsFlow != 0;
    line.fOutxDsrFlow = dcb.fOutxDsrFlow != 0;
    line.fDtrControl = static_cast<std::uint8_t>(dcb.fDtrControl);
    line.fDsrSensitivity = dcb.fDsrSensitivity != 0;
    line.fTXContinueOnXoff = dcb.fTXContinueOnXoff != 0;
    line.fOutX = dcb.fOutX != 0;
    line.fInX = dcb.fInX != 0;
    line.fErrorChar = dcb.fErrorChar != 0;
    line.fNull = dcb.fNull != 0;
    line.fRtsControl = static_cast<std::uint8_t>(dcb.fRtsControl);
    line.fAbortOnError = dcb.fAbortOnError != 0;
    return line;
}

void apply_line_control(DCB& dcb, const LineControl& line)
{
    dcb.BaudRate = line.BaudRate;
    dcb.ByteSize = line.ByteSize;
    dcb.Parity = line.Parity;
    dcb.StopBits = line.StopBits;
    dcb.fBinary = line.fBinary ? 1 : 0;
    dcb.fParity = line.fParity ? 1 : 0;
    dcb.fOutxCtsFlow = line.fOutxCtsFlow ? 1 : 0;
    dcb.fOutxDsrFlow = line.fOutxDsrFlow ? 1 : 0;
    dcb.fDtrControl = line.fDtrControl & 0x3U;  // a two-bit field
    dcb.fDsrSensitivity = line.fDsrSensitivity ? 1 : 0;
    dcb.fTXContinueOnXoff = line.fTXContinueOnXoff ? 1 : 0;
    dcb.fOutX = line.fOutX ? 1 : 0;
    dcb.fInX = line.fInX ? 1 : 0;
    dcb.fErrorChar = line.fErrorChar ? 1 : 0;
    dcb.fNull = line.fNull ? 1 : 0;
    dcb.fRtsControl = line.fRtsControl & 0x3U;  // a two-bit field
    dcb.fAbortOnError = line.fAbortOnError ? 1 : 0;
}

// An OVERLAPPED ready for its next operation: only its event is kept.
void rearm(OVERLAPPED& overlapped)
{
    const HANDLE event = overlapped.hEvent;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
}

// Counts the errors a look at the line status found (ClearCommError's flags, each set once
// however often it occurred since the last look).
void note_line_errors(DevicePort& port, DWORD flags)
{
    port.line_errors.overrun += (flags & CE_OVERRUN) != 0 ? 1U : 0U;
    port.line_errors.queue_overrun += (flags & CE_RXOVER) != 0 ? 1U : 0U;
    port.line_errors.framing += (flags & CE_FRAME) != 0 ? 1U : 0U;
    port.line_errors.parity += (flags & CE_RXPARITY) != 0 ? 1U : 0U;
    port.line_errors.breaks += (flags & CE_BREAK) != 0 ? 1U : 0U;
}

// Looks at the line status: its errors are counted (and cleared, which a driver set to abort on
// errors needs before it reads again), and `queued` says what the driver's receive queue holds.
// A port whose status cannot be had is failing: a removed FTDI or CP210x adapter fails this with
// 5 or 22 before any read does. Its error is then the port's failed read, unless one waits.
bool look_at_line(DevicePort& port, DWORD& queued)
{
    DWORD flags = 0;
    COMSTAT status{};
    queued = 0;
    if (!ClearCommError(port.handle.get(), &flags, &status)) {
        if (port.error == 0) {
            port.error = GetLastError();
        }
        return false;
    }
    note_line_errors(port, flags);
    queued = status.cbInQue;
    return true;
}

// Takes the outstanding read's result if it has completed.
void collect_read(DevicePort& port)
{
    if (!port.reading || !HasOverlappedIoCompleted(&port.read)) {
        return;
    }
    DWORD count = 0;
    const BOOL done = GetOverlappedResult(port.handle.get(), &port.read, &count, FALSE);
    const DWORD error = done ? 0 : GetLastError();
    if (!done && error == ERROR_IO_INCOMPLETE) {
        return;
    }
    port.reading = false;
    if (!done) {
        port.error = error;
        return;
    }
    port.next = 0;
    port.end = count;
    // A read that comes back empty with no time-out set (a line that has hung up, as some
    // virtual port drivers and wine's pseudo-terminals report it) would be issued again at once,
    // and again: the port rests for the failing bound first; a run of them is the port lost.
    port.resting = count == 0;
    port.empty_reads = count == 0 ? port.empty_reads + 1 : 0;
    if (port.empty_reads >= EMPTY_READS_LOST) {
        port.empty_reads = 0;
        port.error = ERROR_DEVICE_NOT_CONNECTED;
    }
}

// Starts a read of what the driver's queue holds, or of one byte when it holds nothing: that
// read is the wake-up, completing the moment the next byte arrives. A read of the queue's count
// completes at once; neither depends on the driver's read time-outs, which are off.
void start_read(DevicePort& port)
{
    const HANDLE handle = port.handle.get();
    DWORD queued = 0;
    if (!look_at_line(port, queued)) {
        // Counted as the read's failure: the read is not started on a port in that state.
        return;
    }
    DWORD wanted = 1;
    if (queued > 0) {
        wanted = queued < PORT_READ_CAPACITY ? queued : static_cast<DWORD>(PORT_READ_CAPACITY);
    }
    rearm(port.read);
    port.next = 0;
    port.end = 0;
    if (ReadFile(handle, port.bytes, wanted, nullptr, &port.read) || GetLastError() == ERROR_IO_PENDING) {
        port.reading = true;
        collect_read(port);
        return;
    }
    port.error = GetLastError();
}

// No read time-outs: a read waits for the bytes it asks for, which are either already in the
// driver's queue or the one byte of the wake-up (see start_read). Time-outs that return at once
// with nothing differ between drivers (and between wine and Windows) and would make the loop
// poll. No write time-outs either: a write stays outstanding until the line has taken all its
// bytes, so that a line held back never ends a frame half sent; the device line keeps the frames
// behind it meanwhile and drops new ones when full. The error code when the driver refuses them,
// 0 when it takes them.
int apply_timeouts(HANDLE handle)
{
    COMMTIMEOUTS timeouts{};
    return SetCommTimeouts(handle, &timeouts) ? 0 : static_cast<int>(GetLastError());
}

// Whether the blocks of a read or write cancelled at the last close are the bridge's again: the
// operation has ended, or there was none.
bool blocks_given_back(DevicePort& port)
{
    if (port.read_left && HasOverlappedIoCompleted(&port.read)) {
        port.read_left = false;
    }
    if (port.write_left && HasOverlappedIoCompleted(&port.write)) {
        port.write_left = false;
    }
    if (port.read_left || port.write_left) {
        return false;
    }
    port.read = OVERLAPPED{};
    port.write = OVERLAPPED{};
    return true;
}

// Cancels the outstanding read and write and waits for each to end, at most CANCEL_BOUND_MS:
// one that has not ended by then keeps its blocks (blocks_given_back).
void cancel_operations(DevicePort& port)
{
    if (!port.reading && !port.writing) {
        return;
    }
    (void)CancelIoEx(port.handle.get(), nullptr);
    if (port.reading) {
        (void)WaitForSingleObject(port.read_done.get(), CANCEL_BOUND_MS);
        port.read_left = !HasOverlappedIoCompleted(&port.read);
    }
    if (port.writing) {
        (void)WaitForSingleObject(port.write_done.get(), CANCEL_BOUND_MS);
        port.write_left = !HasOverlappedIoCompleted(&port.write);
    }
}

}  // namespace

PortOpenResult device_port_open(DevicePort& port, const char* name, const LineOptions& options)
{
    PortOpenResult result;
    device_port_close(port);
    if (!blocks_given_back(port)) {
        // The last close's cancelled read or write has not ended: the port is busy until it has.
        result.error = ERROR_BUSY;
        return result;
    }
    // The name comes in UTF-8, the command line's as the entry function converted it, and goes
    // to the wide call as it came, whatever its letters. A bare COMn becomes \\.\COMn, which
    // Windows needs from COM10 on.
    char path[PORT_NAME_CAPACITY];
    if (!win32_device_path(name, path, sizeof path)) {
        result.error = ERROR_FILENAME_EXCED_RANGE;
        return result;
    }
    wchar_t wide_name[PORT_NAME_CAPACITY];
    if (!utf8_to_utf16_text(path, wide_name, PORT_NAME_CAPACITY)) {
        result.error = ERROR_FILENAME_EXCED_RANGE;
        return result;
    }
    const HANDLE handle = CreateFileW(wide_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        result.error = static_cast<int>(code);
        result.unavailable = win32_open_unavailable(code);
        return result;
    }
    port.handle.reset(handle);
    // Manual-reset events, as overlapped I/O requires: ReadFile and WriteFile reset them when an
    // operation starts, the driver sets them when it ends. Made once, kept across reopenings.
    if (!port.read_done.valid()) {
        port.read_done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    if (!port.write_done.valid()) {
        port.write_done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    if (!port.read_done.valid() || !port.write_done.valid()) {
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    port.read.hEvent = port.read_done.get();
    port.write.hEvent = port.write_done.get();
    // Only a request: a driver keeps its own queue sizes if it wants to, so the result is not
    // examined.
    (void)SetupComm(handle, RECEIVE_QUEUE_BYTES, TRANSMIT_QUEUE_BYTES);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        result.step = PortOpenStep::GET_FAILED;
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    port.saved_line = dcb;
    port.line_saved = true;
    LineControl line = line_control_of(dcb);
    prepare_line_control(line, options);
    apply_line_control(dcb, line);
    if (!SetCommState(handle, &dcb)) {
        result.step = PortOpenStep::SET_FAILED;
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    // A driver may adjust what it was given: the settings reported are the ones it holds.
    if (!GetCommState(handle, &dcb)) {
        result.step = PortOpenStep::GET_FAILED;
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    // Whatever the line brought before it had these settings is noise at another speed, and
    // whatever an earlier program left queued to send is not this bridge's: both are dropped.
    (void)PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    result.step = PortOpenStep::OPENED;
    result.settings = settings_of(dcb);
    // Given back at close with the control block: another program's time-outs are its own.
    port.timeouts_saved = GetCommTimeouts(handle, &port.saved_timeouts) != 0;
    result.timeouts_error = apply_timeouts(handle);
    return result;
}

void device_port_arm(DevicePort& port, WaitSet& set, bool open, bool writing)
{
    if (!open || !port.handle.valid()) {
        return;
    }
    collect_read(port);
    if (!port.reading && port.next == port.end && port.error == 0 && !port.resting) {
        start_read(port);
    }
    if (port.next != port.end || port.error != 0) {
        // Bytes or a failure are waiting: the wait only looks.
        wait_set_within(set, 0);
        return;
    }
    if (port.resting) {
        // One rest per failed or empty read: the next wait starts a read again.
        port.resting = false;
        wait_set_within(set, FAILING_DEVICE_BOUND_MS);
    } else {
        (void)wait_set_add(set, port.read_done.get());
    }
    // Frames wait behind the outstanding write: its end lets the next ones go.
    if (writing && port.writing) {
        (void)wait_set_add(set, port.write_done.get());
    }
}

PortRead device_port_read(DevicePort& port, const WaitSet&, std::uint8_t* bytes, std::size_t capacity,
                          std::size_t& count, int& error)
{
    count = 0;
    if (!port.handle.valid()) {
        return PortRead::NONE;
    }
    if (port.reading && !HasOverlappedIoCompleted(&port.read)) {
        // Bytes in the driver's queue while the read that will take them is still outstanding:
        // they came before whatever woke this turn, and are served first. Windows completes an
        // outstanding read as its byte arrives, so there this is at most a moment; wine completes
        // it on the program's own thread, in a later call into its server, which these are.
        DWORD queued = 0;
        (void)look_at_line(port, queued);
        (void)WaitForSingleObject(port.read_done.get(), queued > 0 ? ARRIVING_READ_BOUND_MS : 0);
    }
    collect_read(port);
    if (port.next != port.end) {
        count = port.end - port.next < capacity ? port.end - port.next : capacity;
        std::memcpy(bytes, port.bytes + port.next, count);
        port.next += count;
        return PortRead::BYTES;
    }
    if (port.error != 0) {
        error = static_cast<int>(port.error);
        port.error = 0;
        // A port that fails once (unplugged, hung up) mostly fails again at once: the next read
        // waits out the failing bound first.
        port.resting = true;
        return win32_error_is_loss(static_cast<unsigned long>(error)) ? PortRead::LOST : PortRead::FAILED;
    }
    return PortRead::NONE;
}

void device_port_close(DevicePort& port)
{
    if (port.handle.valid()) {
        // The line's settings first: whatever follows, the line is given back. A write held by
        // flow control is cancelled, its bytes unsent, as at any end.
        cancel_operations(port);
        if (port.line_saved) {
            (void)SetCommState(port.handle.get(), &port.saved_line);
        }
        if (port.timeouts_saved) {
            (void)SetCommTimeouts(port.handle.get(), &port.saved_timeouts);
        }
    }
    port.handle.reset();
    if (!port.read_left) {
        rearm(port.read);
    }
    if (!port.write_left) {
        rearm(port.write);
    }
    port.reading = false;
    port.writing = false;
    port.resting = false;
    port.error = 0;
    port.empty_reads = 0;
    port.line_errors = LineErrors{};
    port.next = 0;
    port.end = 0;
    port.write_length = 0;
    port.line_saved = false;
    port.timeouts_saved = false;
}

namespace {

// Starts the write of the first `length` bytes of port.written.
bool start_write(DevicePort& port, DWORD length, int& error)
{
    rearm(port.write);
    port.write_length = length;
    if (!WriteFile(port.handle.get(), port.written, length, nullptr, &port.write) &&
        GetLastError() != ERROR_IO_PENDING) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    port.writing = true;
    return true;
}

PortWrite write_failure(int error)
{
    return win32_error_is_loss(static_cast<unsigned long>(error)) ? PortWrite::LOST : PortWrite::FAILED;
}

}  // namespace

PortWrite device_port_write(DevicePort& port, const std::uint8_t* bytes, std::size_t length, std::size_t& taken,
                            int& error)
{
    taken = 0;
    if (port.writing) {
        DWORD done = 0;
        if (!GetOverlappedResult(port.handle.get(), &port.write, &done, FALSE)) {
            const DWORD failure = GetLastError();
            if (failure == ERROR_IO_INCOMPLETE) {
                return PortWrite::TAKEN;
            }
            port.writing = false;
            error = static_cast<int>(failure);
            return write_failure(error);
        }
        port.writing = false;
        if (done < port.write_length) {
            // Ended short (a write time-out left by another program, which the driver would not
            // let the bridge replace): the bytes were counted as taken, so the rest is sent on,
            // and nothing new is taken before it has gone.
            const DWORD rest = port.write_length - done;
            std::memmove(port.written, port.written + done, rest);
            return start_write(port, rest, error) ? PortWrite::TAKEN : write_failure(error);
        }
    }
    if (length > sizeof port.written) {
        length = sizeof port.written;
    }
    std::memcpy(port.written, bytes, length);
    if (!start_write(port, static_cast<DWORD>(length), error)) {
        return write_failure(error);
    }
    // Taken: with no write time-out, the write ends when the line has sent every byte of it, or
    // when the port is gone; one that ends short is sent on above.
    taken = length;
    return PortWrite::TAKEN;
}

LineErrors device_port_line_errors(DevicePort& port)
{
    const LineErrors errors = port.line_errors;
    port.line_errors = LineErrors{};
    return errors;
}
