// The serial device port on termios.

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "channels/device_port.h"
#include "channels/input_wait.h"
#include "channels/monotonic_clock.h"
#include "channels/serial_ports.h"
#include "link/turn_bounds.h"

namespace {

unsigned speed_in_bits(speed_t speed)
{
    struct Entry {
        speed_t code;
        unsigned bits;
    };
    static constexpr Entry SPEEDS[] = {
        {B0, 0},         {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
        {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
        {B1800, 1800},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    };
    for (const Entry& entry : SPEEDS) {
        if (entry.code == speed) {
            return entry.bits;
        }
    }
    return 0;
}

PortSettings settings_of(const termios& tio)
{
    PortSettings settings;
    settings.baud_rate = speed_in_bits(cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
    case CS5:
        settings.byte_size = 5;
        break;
    case CS6:
        settings.byte_size = 6;
        break;
    case CS7:
        settings.byte_size = 7;
        break;
    default:
        settings.byte_size = 8;
        break;
    }
    if ((tio.c_cflag & PARENB) != 0) {
        settings.parity = (tio.c_cflag & PARODD) != 0 ? 1 : 2;
    }
    settings.stop_bits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 0;
    return settings;
}

// A terminal's defaults edit lines, echo, translate CR and NL and take XON/XOFF, none of which a
// device link may do: every byte value must pass both ways unchanged, at once. Hardware flow
// control is set as asked, whatever the last program left: left on, it holds back every write to
// a device with no handshake lines.
void make_raw(termios& tio, const LineOptions& options)
{
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    if (options.rtscts) {
        tio.c_cflag |= CRTSCTS;
    }
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
}

// DTR and RTS on, as a device that waits for them expects; a driver without modem lines (a pty)
// refuses the request, harmlessly.
void raise_modem_lines(int fd)
{
    const int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIS, &lines);
}

// A USB serial adapter holds received bytes for up to 16 ms unless asked for low latency. A
// driver that does not know the request (a pty, for one) is left as it is.
void ask_low_latency(int fd)
{
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        // The kernel keeps the flags in an int and spells the flag unsigned.
        serial.flags |= static_cast<int>(ASYNC_LOW_LATENCY);
        (void)ioctl(fd, TIOCSSERIAL, &serial);
    }
}

// A read or a write that fails with these means the device has gone: EIO once the line has hung
// up, ENXIO and ENODEV once a USB adapter's device is torn down.
bool errno_is_loss(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

// Why an open or its lock failed with `error`: ENOENT for a name with nothing behind it, ENODEV
// and ENXIO for a node whose device is gone; EBUSY for a terminal another program holds with
// TIOCEXCL, EWOULDBLOCK for the lock (flock) of another serial program; EACCES for a node this
// user may not open (not in the group that owns it, dialout).
PortUnavailable unavailable_for(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
        return PortUnavailable::NO_SUCH_PORT;
    case EBUSY:
    case EWOULDBLOCK:
        return PortUnavailable::HELD;
    case EACCES:
    case EPERM:
        return PortUnavailable::DENIED;
    default:
        return PortUnavailable::OTHER;
    }
}

// Another program's record lock on the line (fcntl or lockf, a process's or an open file
// description's), which flock does not see: Linux keeps the two kinds apart. Asked, not taken:
// a port the bridge may have it holds as before, by flock and TIOCEXCL.
bool record_locked(int fd)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from 0, and a length of 0: to the end, wherever that is
    return fcntl(fd, F_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
}

// The driver's receive counters change only as bytes arrive, and asking costs a system call:
// once a second is soon enough for a report said at most every ten.
constexpr std::uint64_t LINE_ERRORS_POLL_MS = 1000;

long long grown(long long now, long long before)
{
    return now > before ? now - before : 0;
}

}  // namespace

PortOpenResult device_port_open(DevicePort& port, const char* name, const LineOptions& options)
{
    PortOpenResult result;
    // Another serial program's UUCP lock file is looked at before the open: the first open of a
    // UART raises DTR and RTS, and many boards reset when DTR rises. EEXIST: what a program that
    // takes such a lock is told while another holds it.
    if (serial_port_lock_file_holder(SerialPortRoots{}.lock_dir, name) != 0) {
        result.error = EEXIST;
        result.unavailable = PortUnavailable::HELD;
        return result;
    }
    // O_NONBLOCK: do not wait for carrier on open; reads and writes never wait either, the loop's
    // poll does.
    const int fd = keep_off_standard_fds(open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        result.error = errno;
        result.unavailable = unavailable_for(result.error);
        return result;
    }
    port.fd.reset(fd);
    port.line_saved = false;
    port.resting = false;
    port.counts_known = false;
    port.counts_unsupported = false;
    // Exclusive use takes both: TIOCEXCL makes the kernel refuse later opens of the terminal
    // (except to root), and the advisory lock is what other serial programs check, root included.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result.error = errno;
        result.unavailable = unavailable_for(result.error);
        return result;
    }
    // Before anything of the line is read or written. EWOULDBLOCK, as a lock of its own would be
    // refused.
    if (record_locked(fd)) {
        result.error = EWOULDBLOCK;
        result.unavailable = PortUnavailable::HELD;
        return result;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        result.step = PortOpenStep::GET_FAILED;
        result.error = errno;
        return result;
    }
    port.saved_line = tio;
    port.line_saved = true;
    (void)ioctl(fd, TIOCEXCL);
    make_raw(tio, options);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        result.step = PortOpenStep::SET_FAILED;
        result.error = errno;
        return result;
    }
    raise_modem_lines(fd);
    termios applied{};
    if (tcgetattr(fd, &applied) != 0) {
        result.step = PortOpenStep::GET_FAILED;
        result.error = errno;
        return result;
    }
    ask_low_latency(fd);
    result.step = PortOpenStep::OPENED;
    result.settings = settings_of(applied);
    return result;
}

namespace {

// How long a close waits for the line to send what its driver still holds: a frame is at most 4
// bytes, so more than 100 ms of it is a line held back by flow control, not one still sending.
constexpr long PORT_DRAIN_BOUND_MS = 100;
static_assert(PORT_DRAIN_BOUND_MS < DEVICE_PORT_CLOSE_BOUND_MS);
// How often the driver's output queue is looked at meanwhile: a terminal has no event for it.
constexpr long DRAIN_LOOK_NS = 1000000;

void drain_within(int fd, long bound_ms)
{
    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(bound_ms);
    int queued = 0;
    while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && monotonic_ms() < deadline) {
        const timespec look{0, DRAIN_LOOK_NS};
        (void)nanosleep(&look, nullptr);
    }
}

}  // namespace

void device_port_close(DevicePort& port)
{
    const int fd = port.fd.get();
    if (fd < 0) {
        return;
    }
    // Only what the open set is undone: a port it was refused (another program's lock) it did
    // not touch, and that program's TIOCEXCL, which root opens past, stays that program's. The
    // open sets TIOCEXCL once the line is saved.
    if (port.line_saved) {
        // The last frames go out at the speed they were sent for; what flow control still holds
        // back after the bound is dropped, so that neither the new settings nor the close (which
        // a serial driver lets wait up to its closing_wait, 30 s by default) wait for it.
        drain_within(fd, PORT_DRAIN_BOUND_MS);
        (void)tcflush(fd, TCOFLUSH);
        (void)tcsetattr(fd, TCSANOW, &port.saved_line);
        port.line_saved = false;
        // A terminal keeps TIOCEXCL after its last close: cleared, so the next program can open it.
        (void)ioctl(fd, TIOCNXCL);
    }
    port.fd.reset();
}

void device_port_arm(DevicePort& port, WaitSet& set, bool open, bool writing)
{
    port.slot = NO_SLOT;
    if (!open || !port.fd.valid()) {
        return;
    }
    if (port.resting) {
        // A hung-up line polls as ready at once, forever: it is asked again after the bound.
        wait_set_within(set, FAILING_DEVICE_BOUND_MS);
        return;
    }
    const short events = writing ? static_cast<short>(POLLIN | POLLOUT) : static_cast<short>(POLLIN);
    port.slot = wait_set_add(set, port.fd.get(), events);
}

namespace {

// What the wait found for the port, or, when it was left out, what a look finds now.
PortRead port_readiness(DevicePort& port, const WaitSet& set, short& revents, int& error)
{
    if (port.slot != NO_SLOT) {
        revents = wait_set_revents(set, port.slot);
        return PortRead::BYTES;
    }
    pollfd pfd{port.fd.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, 0);
    if (ready < 0) {
        if (errno == EINTR) {
            return PortRead::NONE;
        }
        error = errno;
        return PortRead::FAILED;
    }
    revents = ready == 0 ? short{0} : pfd.revents;
    return PortRead::BYTES;
}

PortRead read_ready(DevicePort& port, const WaitSet& set, std::uint8_t* bytes, std::size_t capacity,
                    std::size_t& taken, int& error)
{
    short revents = 0;
    const PortRead looked = port_readiness(port, set, revents, error);
    if (looked != PortRead::BYTES) {
        return looked;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return PortRead::NONE;
    }
    const ssize_t count = read(port.fd.get(), bytes, capacity);
    if (count > 0) {
        taken = static_cast<std::size_t>(count);
        return PortRead::BYTES;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return PortRead::NONE;
    }
    if (count == 0 && (revents & (POLLHUP | POLLERR)) == 0) {
        // Readable a moment ago and empty now: the input was flushed in between.
        return PortRead::NONE;
    }
    // Hung up and nothing to read (the far end closed, the adapter was unplugged): that reads
    // as 0 bytes with no error number, or fails with EIO, or with ENXIO once the device is gone.
    error = count < 0 ? errno : EIO;
    if (count == 0 || errno_is_loss(error) || (revents & POLLHUP) != 0) {
        return PortRead::LOST;
    }
    return PortRead::FAILED;
}

}  // namespace

PortRead device_port_read(DevicePort& port, const WaitSet& set, std::uint8_t* bytes, std::size_t capacity,
                          std::size_t& count, int& error)
{
    count = 0;
    const PortRead read = read_ready(port, set, bytes, capacity, count, error);
    port.resting = read == PortRead::FAILED;
    return read;
}

PortWrite device_port_write(DevicePort& port, const std::uint8_t* bytes, std::size_t length, std::size_t& taken,
                            int& error)
{
    taken = 0;
    const ssize_t count = write(port.fd.get(), bytes, length);
    if (count >= 0) {
        taken = static_cast<std::size_t>(count);
        return PortWrite::TAKEN;
    }
    if (errno == EAGAIN || errno == EINTR) {
        return PortWrite::TAKEN;
    }
    error = errno;
    return errno_is_loss(error) ? PortWrite::LOST : PortWrite::FAILED;
}

LineErrors device_port_line_errors(DevicePort& port)
{
    LineErrors errors;
    if (!port.fd.valid() || port.counts_unsupported) {
        return errors;
    }
    const std::uint64_t now = monotonic_ms();
    if (port.counts_known && now - port.counts_asked_at < LINE_ERRORS_POLL_MS) {
        return errors;
    }
    port.counts_asked_at = now;
    serial_icounter_struct counters{};
    if (ioctl(port.fd.get(), TIOCGICOUNT, &counters) != 0) {
        // A driver without the counters (a pseudo-terminal: ENOTTY or EINVAL) is not asked again
        // while it is open; any other failure is left to the reads to find.
        port.counts_unsupported = errno == ENOTTY || errno == EINVAL;
        return errors;
    }
    const DevicePort::ReceiveCounts now_counted{counters.overrun, counters.buf_overrun, counters.frame,
                                                counters.parity, counters.brk};
    if (port.counts_known) {
        // The kernel's counters are ints that may wrap; a count that went back is taken as none.
        errors.overrun = static_cast<unsigned long>(grown(now_counted.overrun, port.counted.overrun));
        errors.queue_overrun = static_cast<unsigned long>(grown(now_counted.queue_overrun, port.counted.queue_overrun));
        errors.framing = static_cast<unsigned long>(grown(now_counted.framing, port.counted.framing));
        errors.parity = static_cast<unsigned long>(grown(now_counted.parity, port.counted.parity));
        errors.breaks = static_cast<unsigned long>(grown(now_counted.breaks, port.counted.breaks));
    }
    // The first answer after the open is where counting starts: what the driver counted before
    // is another program's.
    port.counted = now_counted;
    port.counts_known = true;
    return errors;
}
