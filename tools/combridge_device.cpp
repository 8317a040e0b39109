// combridge-device: a simulated device on a pseudo-terminal. Its slave side is linked at a path
// the bridge opens as its serial port; it answers the bridge's frames as a device would.
//
// The device: three targets (L, R, H) of twelve one-byte parameters (A to L), all 0 at start.
//   set   00 t p v   stores v, answers nothing
//   read  01 t p     answers the stored byte
//   A     02         answers the alert byte 2
// A frame whose target or parameter code is out of range is taken whole (its length follows
// from its operation byte), reported and not answered. A byte that is not an operation code
// where a frame should start is reported and dropped on its own: the next byte is taken as the
// start of a frame. A frame whose bytes stop coming for FRAME_GAP_MS is dropped, so that a frame
// cut short cannot swallow the start of the next. One line on standard output per frame taken.
//
// With --replay FILE it plays the device's side of a trace the bridge wrote (--trace): the device
// bytes of its dev>ctl and dev>op lines, each as long after the line is opened as it came after
// the bridge started. Frames are then taken and reported but not answered: the trace holds the
// answers.
//
// It can also be pulled out and put back, as a USB adapter is: unplugged, its pty is closed
// (whoever has the line open finds it hung up) and its link removed; plugged in again, a fresh
// pty is linked at the same path. The parameters stay as they were.

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "command_line/command_line.h"
#include "link/link.h"
#include "trace_line.h"

#ifndef DEVICE_PORT_NAME
#error "DEVICE_PORT_NAME must name the bridge's device port at build time"
#endif
#ifndef COMBRIDGE_VERSION
#error "COMBRIDGE_VERSION must give the program's version at build time"
#endif

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 4;  // the command line is not one this program takes (the bridge's code)

// A pty master reads as EIO and polls as hung up, at once, while no one has the slave open; the
// line is looked at again after this long instead of being polled in a loop.
constexpr int NO_PEER_RETRY_MS = 50;
// The bridge writes each frame in one piece: a frame still unfinished this long after its first
// byte will not be finished.
constexpr int FRAME_GAP_MS = 100;
constexpr double MAX_ALERT_PERIOD_S = 24.0 * 3600.0;
constexpr std::size_t MAX_FRAME = 4;

// The usage line, which also follows what is wrong with a command line on standard error.
const char USAGE_LINE[] =
    "usage: combridge-device [--alert-every S | --replay FILE] [--unplug-after S [--replug-after S]] [PATH]\n";
const char HELP[] =
    "\n"
    "A simulated device for combridge on a pseudo-terminal, linked at PATH (default: "
    DEVICE_PORT_NAME
    ",\n"
    "the port this build's bridge opens). PATH must not exist yet; a dangling link left by an\n"
    "earlier run is replaced. The link is removed when the device ends (Ctrl-C, SIGTERM).\n"
    "\n"
    "Three targets (L, R, H) of twelve one-byte parameters (A to L), all 0 at start:\n"
    "  set   00 t p v   stores v, answers nothing\n"
    "  read  01 t p     answers the stored byte\n"
    "  A     02         answers the alert byte 2\n"
    "A frame with a target or parameter code out of range is reported and not answered; a byte\n"
    "that is not an operation code where a frame should start is reported and dropped alone.\n"
    "\n"
    "Options:\n"
    "  --alert-every S  send the alert byte 2 every S seconds (while the line is open)\n"
    "  --replay FILE    play the device bytes of a trace (combridge --trace FILE) at their\n"
    "                   recorded times from the opening of the line, instead of answering\n"
    "  --unplug-after S pull the device out S seconds after the start: its line hangs up and the\n"
    "                   link is removed\n"
    "  --replug-after S put it back S seconds after it was pulled out: a fresh line at PATH\n"
    "  SIGUSR1 pulls the device out at once, SIGUSR2 puts it back.\n"
    "  -h, --help       print this text and end\n"
    "  -V, --version    print the version and end\n"
    "An option that takes a value takes it after a space or '=' (--alert-every=2), and is given\n"
    "once.\n"
    "\n"
    "Exit codes: 0 ended by a signal (or --help, --version); 1 the line or the trace could not be\n"
    "set up (a trace that is not one, or waits more than an hour for a line); 4 usage error.\n";

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t unplug_asked = 0;
volatile std::sig_atomic_t replug_asked = 0;

void on_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

void on_plug_signal(int signal_number)
{
    if (signal_number == SIGUSR1) {
        unplug_asked = 1;
    } else {
        replug_asked = 1;
    }
}

struct Device {
    bool replaying = false;  // the answers come from a trace: frames are taken, not answered
    std::uint8_t parameters[TARGET_COUNT][PARAMETER_COUNT] = {};
    std::uint8_t frame[MAX_FRAME] = {};
    std::size_t frame_have = 0;
    std::size_t frame_need = 0;
    long frame_started_ms = 0;
    bool peer = false;  // someone (the bridge) has the slave side open
};

long long now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000LL;
}

long now_ms()
{
    return static_cast<long>(now_us() / 1000);
}

// A device byte of a trace, due `micros` after the bridge started.
struct ReplayByte {
    std::uint64_t micros;
    std::uint8_t byte;
    const char* tag;
};

// Reads the device bytes of the trace at `path`: the second byte of each dev>ctl line (its first
// is the checksum), every byte of each dev>op line (one in older traces, a read's printed bytes
// in newer), each at its line's time. False after reporting a file that cannot be
// read, a line that is not one of a trace, or one that waits too long (trace_line::MAX_WAIT_US).
bool load_replay(const char* path, std::vector<ReplayByte>& bytes)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "combridge-device: cannot read %s: %s\n", path, std::strerror(errno));
        return false;
    }
    trace_line::LineReader reader;
    bool good = true;
    trace_line::ReplayClock clock;
    while (good) {
        const trace_line::Got got = trace_line::read_line(reader, file);
        if (got == trace_line::Got::END) {
            if (std::ferror(file) != 0) {
                std::fprintf(stderr, "combridge-device: cannot read %s: %s\n", path, std::strerror(errno));
                good = false;
            }
            break;
        }
        const long number = reader.number;
        if (got == trace_line::Got::TOO_LONG) {
            std::fprintf(stderr,
                         "combridge-device: %s:%ld: not a line of a trace: longer than the %zu characters of the "
                         "longest the bridge writes\n", path, number, trace_line::LONGEST_LINE);
            good = false;
            continue;
        }
        trace_line::Line line;
        const trace_line::Parsed parsed = trace_line::parse(reader, line);
        if (parsed == trace_line::Parsed::MALFORMED) {
            std::fprintf(stderr, "combridge-device: %s:%ld: not a line of a trace: %s\n", path, number, reader.text);
            good = false;
            continue;
        }
        if (parsed == trace_line::Parsed::COMMENT) {
            trace_line::replay_comment(clock, reader.text);
            continue;
        }
        // Every event, the controller's too, moves the clock both sides share.
        const std::uint64_t due = trace_line::replay_due(clock, line);
        if (trace_line::replay_waits_too_long(clock)) {
            std::fprintf(stderr, "combridge-device: %s:%ld: %llu.%06llu s after %s; a replay waits %llu s at most\n",
                         path, number, static_cast<unsigned long long>(clock.wait / 1000000U),
                         static_cast<unsigned long long>(clock.wait % 1000000U),
                         clock.from_run_start ? "the start of its run" : "the line before it",
                         static_cast<unsigned long long>(trace_line::MAX_WAIT_US / 1000000U));
            good = false;
            continue;
        }
        if (trace_line::tag_is(line, "dev>ctl") && line.count == 2) {
            bytes.push_back(ReplayByte{due, line.bytes[1], "dev>ctl"});
        } else if (trace_line::tag_is(line, "dev>op") && !line.cut) {
            for (std::size_t i = 0; i < line.count; ++i) {
                bytes.push_back(ReplayByte{due, line.bytes[i], "dev>op"});
            }
        }
    }
    std::fclose(file);
    return good;
}

// "01 00 00" for the frame.
void format_frame(const Device& device, char* text, std::size_t size)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < device.frame_have && used < size; ++i) {
        const int n = std::snprintf(text + used, size - used, i == 0 ? "%02x" : " %02x",
                                    static_cast<unsigned>(device.frame[i]));
        used += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

// Writes the answer byte. The bridge reads single bytes as they come; the pty takes a byte
// at once unless the bridge has stopped reading for kilobytes, when the answer is lost as it
// would be on a line whose far end is not listening.
bool answer(int master, std::uint8_t byte)
{
    for (;;) {
        const ssize_t count = write(master, &byte, 1);
        if (count == 1) {
            return true;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

void take_frame(Device& device, int master)
{
    char bytes[16] = {};
    format_frame(device, bytes, sizeof bytes);
    const std::uint8_t operation = device.frame[0];
    if (device.replaying) {
        std::printf("frame (%s): taken, not answered (replaying a trace)\n", bytes);
        return;
    }
    if (operation == OP_A) {
        const bool sent = answer(master, ALERT_BYTE);
        std::printf("A (%s): answered %u (alert byte)%s\n", bytes, static_cast<unsigned>(ALERT_BYTE),
                    sent ? "" : ", but the answer could not be written");
        return;
    }
    const std::uint8_t target = device.frame[1];
    const std::uint8_t parameter = device.frame[2];
    const char* name = operation == OP_SET ? "set" : "read";
    if (target >= TARGET_COUNT) {
        std::printf("%s (%s): rejected, target code %u is out of range (0 to %u), no answer\n", name, bytes,
                    static_cast<unsigned>(target), static_cast<unsigned>(TARGET_COUNT - 1));
        return;
    }
    if (parameter >= PARAMETER_COUNT) {
        std::printf("%s (%s): rejected, parameter code %u is out of range (0 to %u), no answer\n", name, bytes,
                    static_cast<unsigned>(parameter), static_cast<unsigned>(PARAMETER_COUNT - 1));
        return;
    }
    std::uint8_t& stored = device.parameters[target][parameter];
    if (operation == OP_SET) {
        stored = device.frame[3];
        std::printf("set %c %c = %u (%s): stored, no answer\n", target_letter(target), parameter_letter(parameter),
                    static_cast<unsigned>(stored), bytes);
        return;
    }
    const bool sent = answer(master, stored);
    std::printf("read %c %c (%s): answered %u%s\n", target_letter(target), parameter_letter(parameter), bytes,
                static_cast<unsigned>(stored), sent ? "" : ", but the answer could not be written");
}

void take_byte(Device& device, int master, std::uint8_t byte)
{
    if (device.frame_have == 0) {
        const std::size_t need = frame_length(byte);
        if (need == 0) {
            std::printf("byte %02x: not an operation code (00 set, 01 read, 02 A), dropped, no answer\n",
                        static_cast<unsigned>(byte));
            return;
        }
        device.frame_need = need;
        device.frame_started_ms = now_ms();
    }
    device.frame[device.frame_have++] = byte;
    if (device.frame_have == device.frame_need) {
        take_frame(device, master);
        device.frame_have = 0;
    }
}

void drop_partial_frame(Device& device, const char* why)
{
    if (device.frame_have == 0) {
        return;
    }
    char bytes[16] = {};
    format_frame(device, bytes, sizeof bytes);
    std::printf("frame cut short (%s), %s: dropped, no answer\n", bytes, why);
    device.frame_have = 0;
}

bool parse_seconds(const char* text, double& seconds)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 ||
        value > MAX_ALERT_PERIOD_S) {
        return false;
    }
    seconds = value;
    return true;
}

// Opens the master side of a new pty in raw mode, its slave unlocked. Returns -1 after reporting.
int open_pty(const char*& slave_name)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "combridge-device: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        if (master >= 0) {
            close(master);
        }
        return -1;
    }
    slave_name = ptsname(master);
    if (slave_name == nullptr) {
        std::fprintf(stderr, "combridge-device: cannot name the pseudo-terminal: %s\n", std::strerror(errno));
        close(master);
        return -1;
    }
    // Termios requests on the master act on the slave side, which is where the line discipline
    // sits: raw from the start, so that no byte is edited, echoed or held before the bridge sets
    // the mode itself.
    termios tio{};
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        (void)tcsetattr(master, TCSANOW, &tio);
    }
    // The master polls as hung up once the slave side has been opened and closed again, not
    // before: opened and closed here, so that the line reads as closed until the bridge opens it.
    const int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::fprintf(stderr, "combridge-device: cannot open %s: %s\n", slave_name, std::strerror(errno));
        close(master);
        return -1;
    }
    close(slave);
    const int flags = fcntl(master, F_GETFL);
    (void)fcntl(master, F_SETFL, flags | O_NONBLOCK);
    return master;
}

// Links `path` to `slave_name`. A dangling symbolic link is taken for one an earlier run left
// behind (killed before it could remove it) and replaced; anything else at `path` is kept.
bool make_link(const char* path, const char* slave_name)
{
    struct stat st{};
    if (lstat(path, &st) == 0) {
        struct stat target{};
        if (!S_ISLNK(st.st_mode) || stat(path, &target) == 0) {
            std::fprintf(stderr, "combridge-device: %s already exists; give a free path: combridge-device PATH\n",
                         path);
            return false;
        }
        (void)unlink(path);
    }
    if (symlink(slave_name, path) != 0) {
        std::fprintf(stderr, "combridge-device: cannot create the link %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

// Whether `path` is still the link this run made to `slave_name`.
bool link_is_ours(const char* path, const char* slave_name)
{
    char target[256] = {};
    const ssize_t length = readlink(path, target, sizeof target - 1);
    return length > 0 && std::strcmp(target, slave_name) == 0;
}

// Removes the link if it is still the one this run made.
void remove_link(const char* path, const char* slave_name)
{
    if (link_is_ours(path, slave_name)) {
        (void)unlink(path);
    }
}

// Whether the slave side is open: the master polls as hung up while it is not.
bool slave_open(int master)
{
    pollfd pfd{master, POLLIN, 0};
    return poll(&pfd, 1, 0) >= 0 && (pfd.revents & POLLHUP) == 0;
}

// The line: the master side of the pty that plays it, its slave's name and the link to it.
struct Line {
    int master = -1;  // -1 while the device is pulled out
    char slave_name[256] = {};
    const char* path = nullptr;
};

// Opens a fresh pty for the line and links `line.path` to it. False after reporting.
bool open_line(Line& line)
{
    const char* slave_name = nullptr;
    const int master = open_pty(slave_name);
    if (master < 0) {
        return false;
    }
    std::snprintf(line.slave_name, sizeof line.slave_name, "%s", slave_name);
    if (!make_link(line.path, line.slave_name)) {
        close(master);
        return false;
    }
    line.master = master;
    return true;
}

// Puts a fresh pty in place of one whose opener has just closed it. The bridge takes its line for
// itself (TIOCEXCL), and a pty keeps that mark after its last opener has gone, for as long as its
// master lives: every later open but root's would fail with EBUSY. The link moves to the fresh
// slave in one step, and only while it is still this run's link and no one has the old line
// open again; without a fresh pty the old one stays.
bool renew_line(Line& line)
{
    if (!link_is_ours(line.path, line.slave_name) || slave_open(line.master)) {
        return false;
    }
    const char* fresh_name = nullptr;
    const int fresh = open_pty(fresh_name);
    if (fresh < 0) {
        return false;
    }
    char staging[4096];
    std::snprintf(staging, sizeof staging, "%s.new-%ld", line.path, static_cast<long>(getpid()));
    if (symlink(fresh_name, staging) != 0) {
        close(fresh);
        return false;
    }
    if (rename(staging, line.path) != 0) {
        (void)unlink(staging);
        close(fresh);
        return false;
    }
    close(line.master);
    line.master = fresh;
    std::snprintf(line.slave_name, sizeof line.slave_name, "%s", fresh_name);
    return true;
}

// Called when the last opener of the slave side closed it; says so once the line is ready for
// the next opener.
void close_line(Device& device, Line& line)
{
    device.peer = false;
    drop_partial_frame(device, "the line was closed");
    // Bytes written for a bridge that has gone would otherwise wait in the pty and reach the
    // next one as answers to nothing; frames it left unread are not to be answered.
    (void)tcflush(line.master, TCIOFLUSH);
    if (renew_line(line)) {
        std::printf("line closed; %s now links to a fresh %s\n", line.path, line.slave_name);
    } else {
        std::printf("line closed\n");
    }
}

// Pulls the device out: the line hangs up for whoever has it open, and the link goes.
void unplug(Device& device, Line& line)
{
    drop_partial_frame(device, "the device was pulled out");
    device.peer = false;
    remove_link(line.path, line.slave_name);
    close(line.master);
    line.master = -1;
    std::printf("unplugged: %s hung up, link %s removed\n", line.slave_name, line.path);
}

// Puts the device back: a fresh line linked at its path.
bool replug(Line& line)
{
    if (!open_line(line)) {
        return false;
    }
    std::printf("replugged: %s now links to %s\n", line.path, line.slave_name);
    return true;
}

// The shorter of two waits in milliseconds, `bound` -1 standing for no bound; `left` may be
// overdue (negative), which waits not at all.
long earlier_bound(long bound, long left)
{
    if (left < 0) {
        left = 0;
    }
    return bound < 0 || left < bound ? left : bound;
}

// What the command line asks for.
struct Arguments {
    const char* path = DEVICE_PORT_NAME;
    double alert_every_s = 0;
    const char* replay_path = nullptr;
    double unplug_after_s = 0;
    double replug_after_s = 0;
};

enum OptionId { HELP_OPTION, VERSION_OPTION, ALERT_EVERY, REPLAY, UNPLUG_AFTER, REPLUG_AFTER };

constexpr CommandOption OPTION_TABLE[] = {
    {"--help", "-h", HELP_OPTION, false},
    {"--version", "-V", VERSION_OPTION, false},
    {"--alert-every", nullptr, ALERT_EVERY, true},
    {"--replay", nullptr, REPLAY, true},
    {"--unplug-after", nullptr, UNPLUG_AFTER, true},
    {"--replug-after", nullptr, REPLUG_AFTER, true},
};
static_assert(sizeof OPTION_TABLE / sizeof OPTION_TABLE[0] <= COMMAND_LINE_OPTIONS_MAX);

// Says what is wrong with the command line, then how it goes, on standard error.
int usage_error(const char* text, const char* detail = "")
{
    std::fprintf(stderr, "combridge-device: %s%s\n", text, detail);
    std::fputs(USAGE_LINE, stderr);
    return EXIT_USAGE;
}

// Reads the command line into `args`. An exit code when the program is to end at once (the help
// printed, or what is wrong with the command line reported); none when it is to run. --help and
// --version win over anything after them.
std::optional<int> parse_arguments(int argc, char** argv, Arguments& args)
{
    CommandLineScan scan;
    scan.argc = argc;
    scan.argv = argv;
    scan.options = OPTION_TABLE;
    scan.option_count = sizeof OPTION_TABLE / sizeof OPTION_TABLE[0];
    bool path_given = false;
    for (bool more = true; more;) {
        const ScannedArgument next = scan_argument(scan);
        switch (next.kind) {
        case ArgumentKind::END:
            more = false;
            break;
        case ArgumentKind::UNKNOWN_OPTION:
            std::fprintf(stderr, "combridge-device: unknown option '%s'\n", next.argument);
            std::fputs(USAGE_LINE, stderr);
            return EXIT_USAGE;
        case ArgumentKind::MISSING_VALUE:
            return usage_error(next.option->name, " needs a value");
        case ArgumentKind::REPEATED:
            return usage_error(next.option->name, " is given more than once");
        case ArgumentKind::OPERAND:
            if (path_given) {
                std::fprintf(stderr, "combridge-device: one path only, '%s' is a second\n", next.argument);
                std::fputs(USAGE_LINE, stderr);
                return EXIT_USAGE;
            }
            args.path = next.argument;
            path_given = true;
            break;
        case ArgumentKind::OPTION:
            switch (next.option->id) {
            case HELP_OPTION:
                std::fputs(USAGE_LINE, stdout);
                std::fputs(HELP, stdout);
                return EXIT_DONE;
            case VERSION_OPTION:
                std::printf("combridge-device %s\n", COMBRIDGE_VERSION);
                return EXIT_DONE;
            case REPLAY:
                args.replay_path = next.value;
                break;
            case ALERT_EVERY:
            case UNPLUG_AFTER:
            case REPLUG_AFTER: {
                double& seconds = next.option->id == ALERT_EVERY    ? args.alert_every_s
                                  : next.option->id == UNPLUG_AFTER ? args.unplug_after_s
                                                                  : args.replug_after_s;
                if (!parse_seconds(next.value, seconds)) {
                    return usage_error(next.option->name, " takes a number of seconds above 0");
                }
                break;
            }
            default:
                break;
            }
            break;
        }
    }
    if (args.replay_path != nullptr && args.alert_every_s > 0) {
        return usage_error("--replay and --alert-every exclude each other");
    }
    return std::nullopt;
}

// Catches the stop signals (SIGINT, SIGTERM, SIGHUP) and the plug signals (SIGUSR1, SIGUSR2).
// They are blocked except inside the wait, so one that comes between two waits ends the next
// wait at once instead of being lost. Returns the mask the wait lets them through with.
sigset_t catch_signals()
{
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGTERM);
    sigaddset(&caught, SIGHUP);
    sigaddset(&caught, SIGUSR1);
    sigaddset(&caught, SIGUSR2);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &caught, &wait_mask);
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        // Set even where the signal was ignored (a script's background job ignores SIGINT):
        // whoever started the device must be able to end it and have its link removed.
        sigaction(signal_number, &action, nullptr);
    }
    action.sa_handler = on_plug_signal;
    for (const int signal_number : {SIGUSR1, SIGUSR2}) {
        sigaction(signal_number, &action, nullptr);
    }
    return wait_mask;
}

// The device bytes of a trace being played, and how far.
struct Replay {
    std::vector<ReplayByte> bytes;
    std::size_t next = 0;
    long long origin_us = -1;  // when the line was first opened; -1 before
};

// When the loop has something to do of its own accord; -1 for never.
struct Schedule {
    long alert_period_ms = 0;  // 0: no alerts
    long next_alert_ms = 0;
    long unplug_at_ms = -1;     // the device is pulled out
    long replug_after_ms = -1;  // after being pulled out, it is put back this much later
    long replug_at_ms = -1;     // the device is put back
};

// Sends the alert byte when it is due.
void send_due_alert(const Device& device, const Line& line, Schedule& schedule, long now)
{
    if (schedule.alert_period_ms <= 0 || now < schedule.next_alert_ms) {
        return;
    }
    if (device.peer) {
        const bool sent = answer(line.master, ALERT_BYTE);
        std::printf("alert: sent %u%s\n", static_cast<unsigned>(ALERT_BYTE), sent ? "" : ", but it could not be written");
    } else {
        std::printf("alert: not sent, no one has the line open\n");
    }
    schedule.next_alert_ms += schedule.alert_period_ms;
    if (schedule.next_alert_ms <= now) {
        schedule.next_alert_ms = now + schedule.alert_period_ms;
    }
}

// Follows the bridge opening and closing the line. The replay's clock starts at the first
// opening; a closing ends the replay.
void follow_peer(Device& device, Line& line, Replay& replay)
{
    const bool open_now = slave_open(line.master);
    if (open_now && !device.peer) {
        device.peer = true;
        std::printf("line opened\n");
        if (replay.next < replay.bytes.size() && replay.origin_us < 0) {
            replay.origin_us = now_us();
        }
    } else if (!open_now && device.peer) {
        if (replay.origin_us >= 0 && replay.next < replay.bytes.size()) {
            std::printf("replay: the line was closed after %zu of %zu bytes; the rest is not sent\n", replay.next,
                        replay.bytes.size());
            replay.next = replay.bytes.size();
        }
        close_line(device, line);
    }
}

// Sends the replayed bytes that are due.
void play_due_bytes(const Device& device, const Line& line, Replay& replay)
{
    while (device.peer && replay.next < replay.bytes.size() &&
           now_us() >= replay.origin_us + static_cast<long long>(replay.bytes[replay.next].micros)) {
        const ReplayByte& next = replay.bytes[replay.next++];
        const bool sent = answer(line.master, next.byte);
        std::printf("replay: %02x (%s at %llu.%06llu)%s\n", static_cast<unsigned>(next.byte), next.tag,
                    static_cast<unsigned long long>(next.micros / 1000000U),
                    static_cast<unsigned long long>(next.micros % 1000000U),
                    sent ? "" : ", but it could not be written");
        if (replay.next == replay.bytes.size()) {
            std::printf("replay: done, %zu bytes\n", replay.bytes.size());
        }
    }
}

// How long the wait may last, in milliseconds (-1: until a byte or a signal comes).
long wait_bound_ms(const Device& device, const Schedule& schedule, const Replay& replay, long now)
{
    long bound_ms = device.peer ? -1 : NO_PEER_RETRY_MS;
    if (schedule.unplug_at_ms >= 0) {
        bound_ms = earlier_bound(bound_ms, schedule.unplug_at_ms - now);
    }
    if (schedule.alert_period_ms > 0) {
        bound_ms = earlier_bound(bound_ms, schedule.next_alert_ms - now);
    }
    if (device.frame_have > 0) {
        bound_ms = earlier_bound(bound_ms, device.frame_started_ms + FRAME_GAP_MS - now);
    }
    if (device.peer && replay.next < replay.bytes.size()) {
        // Rounded up, so that the wait does not end just before the byte is due.
        const long long due_us = replay.origin_us + static_cast<long long>(replay.bytes[replay.next].micros) - now_us();
        bound_ms = earlier_bound(bound_ms, static_cast<long>((due_us + 999) / 1000));
    }
    return bound_ms;
}

timespec as_timespec(long ms)
{
    timespec bound{};
    bound.tv_sec = ms / 1000;
    bound.tv_nsec = (ms % 1000) * 1000000L;
    return bound;
}

// Serves the line until a stop signal. False when the device could not be put back.
bool serve(Device& device, Line& line, Schedule& schedule, Replay& replay, const sigset_t& wait_mask)
{
    while (stop_signal == 0) {
        const long now = now_ms();
        if (line.master >= 0 && (unplug_asked != 0 || (schedule.unplug_at_ms >= 0 && now >= schedule.unplug_at_ms))) {
            unplug(device, line);
            schedule.unplug_at_ms = -1;
            if (schedule.replug_after_ms >= 0) {
                schedule.replug_at_ms = now + schedule.replug_after_ms;
            }
        }
        unplug_asked = 0;
        if (line.master < 0 && (replug_asked != 0 || (schedule.replug_at_ms >= 0 && now >= schedule.replug_at_ms))) {
            schedule.replug_at_ms = -1;
            if (!replug(line)) {
                return false;
            }
        }
        replug_asked = 0;
        if (line.master < 0) {
            // Pulled out: nothing to look at but the time and the signals.
            const long bound_ms = schedule.replug_at_ms >= 0 ? earlier_bound(-1, schedule.replug_at_ms - now) : -1;
            const timespec bound = as_timespec(bound_ms);
            (void)ppoll(nullptr, 0, bound_ms < 0 ? nullptr : &bound, &wait_mask);
            continue;
        }
        send_due_alert(device, line, schedule, now);
        if (device.frame_have > 0 && now - device.frame_started_ms >= FRAME_GAP_MS) {
            drop_partial_frame(device, "no more bytes came");
        }
        follow_peer(device, line, replay);
        play_due_bytes(device, line, replay);

        const long bound_ms = wait_bound_ms(device, schedule, replay, now);
        const timespec bound = as_timespec(bound_ms);
        pollfd pfd{line.master, POLLIN, 0};
        // With no peer the master would poll as hung up at once: wait on nothing but the time.
        const int ready = ppoll(&pfd, device.peer ? 1 : 0, bound_ms < 0 ? nullptr : &bound, &wait_mask);
        if (ready <= 0 || (pfd.revents & POLLIN) == 0) {
            continue;
        }
        std::uint8_t bytes[64];
        const ssize_t count = read(line.master, bytes, sizeof bytes);
        if (count < 0 && errno == EIO) {
            close_line(device, line);
            continue;
        }
        for (ssize_t i = 0; i < count; ++i) {
            take_byte(device, line.master, bytes[i]);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments args;
    if (const std::optional<int> code = parse_arguments(argc, argv, args)) {
        return *code;
    }
    Replay replay;
    if (args.replay_path != nullptr && !load_replay(args.replay_path, replay.bytes)) {
        return EXIT_FAILED;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const sigset_t wait_mask = catch_signals();

    static Line line;
    line.path = args.path;
    if (!open_line(line)) {
        return EXIT_FAILED;
    }
    std::printf("combridge-device: device on %s (%s), targets L R H, parameters A to L, all 0", line.path,
                line.slave_name);
    if (args.alert_every_s > 0) {
        std::printf(", an alert every %g s", args.alert_every_s);
    }
    if (args.replay_path != nullptr) {
        std::printf(", replaying %zu device bytes of %s once the line is opened", replay.bytes.size(),
                    args.replay_path);
    }
    std::printf("\n");

    static Device device;
    device.replaying = args.replay_path != nullptr;
    Schedule schedule;
    schedule.alert_period_ms = static_cast<long>(std::llround(args.alert_every_s * 1000.0));
    schedule.next_alert_ms = now_ms() + schedule.alert_period_ms;
    schedule.unplug_at_ms = args.unplug_after_s > 0 ? now_ms() + std::lround(args.unplug_after_s * 1000.0) : -1;
    schedule.replug_after_ms = args.replug_after_s > 0 ? std::lround(args.replug_after_s * 1000.0) : -1;
    if (!serve(device, line, schedule, replay, wait_mask)) {
        return EXIT_FAILED;
    }

    if (line.master >= 0) {
        remove_link(line.path, line.slave_name);
        std::printf("combridge-device: stopped, link %s removed\n", line.path);
    } else {
        std::printf("combridge-device: stopped\n");
    }
    return EXIT_DONE;
}
