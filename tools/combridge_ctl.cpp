// combridge-ctl: a controller for the bridge from the command line. Builds one checksummed command
// datagram and sends it to the bridge's listen port (127.0.0.1:8888 unless --listen-port names
// another); for a read it waits a bounded time for the device's answer on the bridge's reply port
// (127.0.0.1:5555 unless --reply-port). `listen` prints the datagrams that arrive on the reply
// port. `replay` plays the controller's side of a trace the bridge wrote (combridge --trace FILE).
// The two port options mean what the bridge's own do, so that one pair goes to both.
//
// The datagrams are built and checked exactly as the bridge does: in a zero-filled buffer of
// LINK_BUFFER_SIZE bytes, checksum = link_checksum(buffer), over 1023 bytes whatever the length.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "command_line/command_line.h"
#include "link/link.h"
#include "trace_line.h"
#include "udp_socket.h"

namespace {

#ifndef COMBRIDGE_VERSION
#error "COMBRIDGE_VERSION must give the program's version at build time"
#endif

constexpr int EXIT_ANSWER = 0;
constexpr int EXIT_NO_ANSWER = 1;   // nothing arrived within the time-out
constexpr int EXIT_PORT_BUSY = 2;   // another program holds the reply port of 127.0.0.1
constexpr int EXIT_BAD_ANSWER = 3;  // a datagram with a wrong checksum or length
constexpr int EXIT_USAGE = 4;       // the command line is not one this program takes (the bridge's code)
constexpr int EXIT_SOCKET = 5;      // any other socket failure
constexpr int EXIT_TRACE = 6;       // replay: the trace cannot be read, or a line of it is no trace line

constexpr double DEFAULT_READ_TIMEOUT_S = 1.0;
// One day is 86,400,000 ms, which keeps the wait computed in receive_until within an int.
constexpr double MAX_TIMEOUT_S = 24.0 * 3600.0;
// The longest command is "set T P N".
constexpr int MAX_WORDS = 4;

// The usage line, which also follows what is wrong with a command line on standard error.
const char USAGE_LINE[] = "usage: combridge-ctl [OPTION]... read T P | set T P N | a | listen | replay FILE\n";
const char HELP[] =
    "\n"
    "A controller for combridge: sends one checksummed datagram to the bridge's listen port of\n"
    "127.0.0.1 (8888); a read's answer comes to the bridge's reply port (5555).\n"
    "\n"
    "Commands (letters in either case):\n"
    "  read T P          read parameter P (A to L) of target T (L, R or H); waits for the answer\n"
    "                    on the reply port and prints it (0 to 255)\n"
    "  set T P N         set it to N, one byte: 0 to 255, or -128 to -1 (sent as 128 to 255)\n"
    "  a                 send the one-byte command A\n"
    "  listen            print every datagram that arrives on the reply port, checksum checked\n"
    "  replay FILE       send the controller's datagrams of a trace (combridge --trace FILE)\n"
    "                    again, at their recorded times since the bridge started: each ctl>dev\n"
    "                    frame with its checksum, and each ctl-x datagram as it was recorded\n"
    "                    where the trace holds it all\n"
    "\n"
    "Options:\n"
    "  --listen-port N   the bridge's listen port: send to 127.0.0.1:N (default 8888)\n"
    "  --reply-port N    the bridge's reply port: receive on 127.0.0.1:N (default 5555)\n"
    "  --timeout S       read: wait at most S seconds for the answer (default 1)\n"
    "                    listen: stop after S seconds (default: never)\n"
    "  --count N         listen: stop after N datagrams\n"
    "  -v, --verbose     print each datagram sent, in hexadecimal, on standard error\n"
    "  -h, --help        print this text and end\n"
    "  -V, --version     print the version and end\n"
    "An option that takes a value takes it after a space or '=' (--timeout=5), and is given once.\n"
    "\n"
    "An alert that arrives while a read waits is taken for its answer: the link cannot tell them\n"
    "apart.\n"
    "\n"
    "Exit codes: 0 done (an answer was printed); 1 no answer within the time-out (listen: fewer\n"
    "than N datagrams); 2 the reply port is busy; 3 an answer with a bad checksum or length;\n"
    "4 usage error; 5 another socket failure; 6 replay: the trace cannot be read or is not one, or\n"
    "it waits more than an hour for a line.\n";

enum class Command { READ, SET, A, LISTEN, REPLAY };

enum class Asked { RUN, HELP, VERSION };

struct Options {
    const char* words[MAX_WORDS] = {};
    int word_count = 0;
    double timeout_s = 0;
    bool has_timeout = false;
    long count = 0;
    bool has_count = false;
    bool verbose = false;
    Asked asked = Asked::RUN;
    std::uint16_t listen_port = CONTROLLER_LISTEN_PORT;  // the bridge's: where datagrams are sent
    std::uint16_t reply_port = CONTROLLER_REPLY_PORT;    // the bridge's: where answers are received
};

// Fields a command does not use stay 0, and send_request relies on that for the value of a read.
// `path` points into argv.
struct Request {
    Command command = Command::A;
    std::uint8_t target = 0;
    std::uint8_t parameter = 0;
    std::uint8_t value = 0;
    const char* path = nullptr;  // replay: the trace
};

// Says what is wrong with the command line, then how it goes, on standard error.
int usage_error(const char* text, const char* detail = nullptr)
{
    if (detail != nullptr) {
        std::fprintf(stderr, "combridge-ctl: %s%s\n", text, detail);
    } else {
        std::fprintf(stderr, "combridge-ctl: %s\n", text);
    }
    std::fputs(USAGE_LINE, stderr);
    return EXIT_USAGE;
}

// ASCII letters in either case; the words are all ASCII.
bool same_word(const char* a, const char* b)
{
    // Comparing ranges by hand keeps the result independent of the locale, and leaves a char with
    // a negative value as it is.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(*a) != lower(*b)) {
            return false;
        }
    }
    // At least one word has ended here, so they are equal only if both have: "rea" against "read"
    // compares the terminator with 'd' and fails.
    return *a == *b;
}

// The whole word must be a number: "1.5s" is refused for what follows it, an empty word for having
// no digits. strtod also accepts "inf" and "nan", hence the test for a finite value. `seconds` is
// untouched on failure.
bool parse_seconds(const char* text, double& seconds)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 || value > MAX_TIMEOUT_S) {
        return false;
    }
    seconds = value;
    return true;
}

// Decimal only, so "010" is ten. errno is cleared first because strtol sets it on overflow but
// does not reset it on success.
bool parse_long(const char* text, long& value)
{
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) {
        return false;
    }
    value = parsed;
    return true;
}

enum OptionId { HELP_OPTION, VERSION_OPTION, VERBOSE, TIMEOUT, COUNT, LISTEN_PORT, REPLY_PORT };

// The bridge's own forms where the two share an option (app/command_line.h).
constexpr CommandOption OPTION_TABLE[] = {
    {"--help", "-h", HELP_OPTION, false},
    {"--version", "-V", VERSION_OPTION, false},
    {"--verbose", "-v", VERBOSE, false},
    {"--timeout", nullptr, TIMEOUT, true},
    {"--count", nullptr, COUNT, true},
    {"--listen-port", nullptr, LISTEN_PORT, true},
    {"--reply-port", nullptr, REPLY_PORT, true},
};
static_assert(sizeof OPTION_TABLE / sizeof OPTION_TABLE[0] <= COMMAND_LINE_OPTIONS_MAX);

#ifdef _WIN32
constexpr CommandLineRules COMMAND_LINE_RULES = CommandLineRules::WINDOWS;
#else
constexpr CommandLineRules COMMAND_LINE_RULES = CommandLineRules::POSIX;
#endif

// Reads the options and the words of the command; options may stand anywhere among the words. The
// exit code of the usage error it reported; none when the options are good. --help and --version
// win over anything after them.
std::optional<int> parse_options(int argc, char** argv, Options& options)
{
    CommandLineScan scan;
    scan.argc = argc;
    scan.argv = argv;
    scan.options = OPTION_TABLE;
    scan.option_count = sizeof OPTION_TABLE / sizeof OPTION_TABLE[0];
    scan.rules = COMMAND_LINE_RULES;
    scan.slash_help_id = HELP_OPTION;
    // A value to set may be negative: "set L A -1".
    scan.negative_numbers = true;
    for (;;) {
        const ScannedArgument next = scan_argument(scan);
        switch (next.kind) {
        case ArgumentKind::END:
            if (options.listen_port == options.reply_port) {
                return usage_error("the listen port and the reply port must differ");
            }
            return std::nullopt;
        case ArgumentKind::UNKNOWN_OPTION:
            std::fprintf(stderr, "combridge-ctl: unknown option '%s'\n", next.argument);
            std::fputs(USAGE_LINE, stderr);
            return EXIT_USAGE;
        case ArgumentKind::MISSING_VALUE:
            return usage_error(next.option->name, " needs a value");
        case ArgumentKind::REPEATED:
            return usage_error(next.option->name, " is given more than once");
        case ArgumentKind::OPERAND:
            if (options.word_count == MAX_WORDS) {
                return usage_error("too many words; see combridge-ctl --help");
            }
            options.words[options.word_count++] = next.argument;
            break;
        case ArgumentKind::OPTION:
            switch (next.option->id) {
            case HELP_OPTION:
                options.asked = Asked::HELP;
                return std::nullopt;
            case VERSION_OPTION:
                options.asked = Asked::VERSION;
                return std::nullopt;
            case VERBOSE:
                options.verbose = true;
                break;
            case TIMEOUT:
                if (!parse_seconds(next.value, options.timeout_s)) {
                    return usage_error("--timeout takes a number of seconds above 0, not ", next.value);
                }
                options.has_timeout = true;
                break;
            case COUNT:
                if (!parse_long(next.value, options.count) || options.count < 1) {
                    return usage_error("--count takes a whole number above 0, not ", next.value);
                }
                options.has_count = true;
                break;
            case LISTEN_PORT:
            case REPLY_PORT: {
                std::uint16_t& port = next.option->id == LISTEN_PORT ? options.listen_port : options.reply_port;
                if (!parse_udp_port(next.value, port)) {
                    std::fprintf(stderr, "combridge-ctl: %s takes a UDP port from 1 to 65535, not '%s'\n",
                                 next.option->name, next.value);
                    std::fputs(USAGE_LINE, stderr);
                    return EXIT_USAGE;
                }
                break;
            }
            default:
                break;
            }
            break;
        }
    }
}

// One letter, in either case.
bool parse_target(const char* word, std::uint8_t& target)
{
    // The order matters: an empty word stops at the first test, before the character after its
    // terminator would be read. target_code then decides whether the letter is a known one.
    return word[0] != '\0' && word[1] == '\0' && target_code(word[0], target);
}

bool parse_parameter(const char* word, std::uint8_t& parameter)
{
    return word[0] != '\0' && word[1] == '\0' && parameter_code(word[0], parameter);
}

// One byte as a signed or an unsigned number: 0 to 255, or -128 to -1 for 128 to 255.
bool parse_value(const char* word, std::uint8_t& value)
{
    long number = 0;
    if (!parse_long(word, number) || number < -128 || number > 255) {
        return false;
    }
    // The mask keeps the low eight bits: -1 becomes 255 and -128 becomes 128, while 0 to 255 stay
    // as they are. So -56 and 200 send the same byte.
    value = static_cast<std::uint8_t>(number & 0xFF);
    return true;
}

// The exit code of the usage error it reported; none when the command is good.
std::optional<int> parse_request(const Options& options, Request& request)
{
    if (options.word_count == 0) {
        return usage_error("no command given; see combridge-ctl --help");
    }
    const char* name = options.words[0];
    int needed = 0;
    if (same_word(name, "read")) {
        request.command = Command::READ;
        needed = 2;
    } else if (same_word(name, "set")) {
        request.command = Command::SET;
        needed = 3;
    } else if (same_word(name, "a")) {
        request.command = Command::A;
    } else if (same_word(name, "listen")) {
        request.command = Command::LISTEN;
    } else if (same_word(name, "replay")) {
        request.command = Command::REPLAY;
        needed = 1;
    } else {
        return usage_error("unknown command ", name);
    }
    if (options.word_count - 1 != needed) {
        switch (request.command) {
        case Command::READ:
            return usage_error("read takes a target and a parameter, as in: combridge-ctl read L A");
        case Command::SET:
            return usage_error("set takes a target, a parameter and a value, as in: combridge-ctl set H L 100");
        case Command::REPLAY:
            return usage_error("replay takes the trace file, as in: combridge-ctl replay session.trace");
        case Command::A:
        case Command::LISTEN:
            return usage_error(name, " takes nothing after it");
        }
    }
    if (request.command == Command::REPLAY) {
        request.path = options.words[1];
    }
    if (options.has_count && request.command != Command::LISTEN) {
        return usage_error("--count is for listen only");
    }
    if (options.has_timeout && request.command != Command::LISTEN && request.command != Command::READ) {
        return usage_error("--timeout is for read and listen only");
    }
    if (needed >= 2) {
        if (!parse_target(options.words[1], request.target)) {
            std::fprintf(stderr, "combridge-ctl: unknown target '%s': use L, R or H\n", options.words[1]);
            std::fputs(USAGE_LINE, stderr);
            return EXIT_USAGE;
        }
        if (!parse_parameter(options.words[2], request.parameter)) {
            std::fprintf(stderr, "combridge-ctl: unknown parameter '%s': use a letter from A to L\n",
                         options.words[2]);
            std::fputs(USAGE_LINE, stderr);
            return EXIT_USAGE;
        }
    }
    if (needed == 3 && !parse_value(options.words[3], request.value)) {
        std::fprintf(stderr, "combridge-ctl: value '%s' does not fit one byte: use 0 to 255, or -128 to -1\n",
                     options.words[3]);
        std::fputs(USAGE_LINE, stderr);
        return EXIT_USAGE;
    }
    return std::nullopt;
}

// A datagram socket, closed when it goes.
struct Socket {
    // The one owner of the handle: copying is deleted because two copies would both close it.
    // NO_SOCKET marks an empty owner, which open_reply_socket can fill later.
    udp::Handle fd = udp::NO_SOCKET;

    Socket() = default;
    explicit Socket(udp::Handle handle) : fd(handle) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket()
    {
        if (fd != udp::NO_SOCKET) {
            udp::close(fd);
        }
    }
};

// Call this right after the call that failed, before anything else can replace the system's last
// error.
int socket_failure(const char* what)
{
    udp::report(what, udp::last_error());
    return EXIT_SOCKET;
}

// The same, for a call on a port of 127.0.0.1: "sendto 127.0.0.1:8888".
int socket_failure(const char* call, std::uint16_t port)
{
    const int error = udp::last_error();
    char what[64];
    std::snprintf(what, sizeof what, "%s 127.0.0.1:%u", call, static_cast<unsigned>(port));
    udp::report(what, error);
    return EXIT_SOCKET;
}

// Binds `sock` to the bridge's reply port of 127.0.0.1, where it sends. The exit code after
// reporting why it cannot; none when bound.
std::optional<int> open_reply_socket(Socket& sock, std::uint16_t reply_port)
{
    sock.fd = udp::open();
    if (sock.fd == udp::NO_SOCKET) {
        return socket_failure("socket");
    }
    switch (udp::bind_loopback(sock.fd, reply_port)) {
    case udp::Bound::YES:
        return std::nullopt;
    case udp::Bound::PORT_BUSY:
        std::fprintf(stderr, "combridge-ctl: port %u of 127.0.0.1 is busy: another program listens there\n",
                     static_cast<unsigned>(reply_port));
        return EXIT_PORT_BUSY;
    case udp::Bound::FAILED:
        break;
    }
    return socket_failure("bind to", reply_port);
}

// Sends the frame of `request` to the bridge's listen port, checksum first. The exit code after
// reporting why it cannot; none when sent.
std::optional<int> send_request(const Request& request, const Options& options)
{
    const std::uint8_t operation = request.command == Command::SET ? OP_SET
                                   : request.command == Command::READ ? OP_READ
                                                                      : OP_A;
    // The value is zero for a read, and only the frame's own bytes are sent.
    const std::uint8_t frame[] = {operation, request.target, request.parameter, request.value};
    std::uint8_t buffer[1 + sizeof frame] = {};
    const std::size_t length = build_datagram(frame, frame_length(operation), buffer);

    const Socket sock(udp::open());
    if (sock.fd == udp::NO_SOCKET) {
        return socket_failure("socket");
    }
    if (!udp::send_to_loopback(sock.fd, buffer, length, options.listen_port)) {
        return socket_failure("sendto", options.listen_port);
    }
    if (options.verbose) {
        std::fprintf(stderr, "sent");
        for (std::size_t i = 0; i < length; ++i) {
            std::fprintf(stderr, " %02x", static_cast<unsigned>(buffer[i]));
        }
        std::fprintf(stderr, " to 127.0.0.1:%u\n", static_cast<unsigned>(options.listen_port));
    }
    return std::nullopt;
}

// The steady clock does not jump when the time of day is set, so deadlines and replay gaps hold.
// Its starting point is arbitrary: only differences between two readings mean anything.
double now_s()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

enum class Wait { DATAGRAM, TIMED_OUT, FAILED };

// Waits until `deadline` (now_s() time; negative: for ever) for one datagram on `sock`, received
// into the zero-filled `buffer`; `length` is its real length, even when longer than the buffer.
Wait receive_until(udp::Handle sock, double deadline, std::uint8_t* buffer, std::size_t& length)
{
    // The time left is worked out again on each turn, so a wake-up without a datagram does not
    // lengthen the total wait.
    for (;;) {
        int bound_ms = -1;
        if (deadline >= 0) {
            const double left = deadline - now_s();
            if (left <= 0) {
                return Wait::TIMED_OUT;
            }
            // Rounded up, so that 0.4 ms left waits 1 ms. Rounded down it would be 0, and the loop
            // would spin until the deadline.
            bound_ms = static_cast<int>(std::ceil(left * 1000.0));
        }
        const udp::Ready ready = udp::wait_readable(sock, bound_ms);
        if (ready == udp::Ready::FAILED) {
            return Wait::FAILED;
        }
        // Not treated as a time-out here: the next turn compares the clock with the deadline and
        // decides.
        if (ready == udp::Ready::NOT_YET) {
            continue;
        }
        // Cleared before each receive because link_checksum reads beyond the datagram's own bytes:
        // what a longer datagram left behind would make a good answer look bad.
        std::memset(buffer, 0, LINK_BUFFER_SIZE);
        bool again = false;
        if (!udp::receive(sock, buffer, LINK_BUFFER_SIZE, length, again)) {
            // `again` marks a failed receive that does not end the wait. The loop goes back to
            // waiting under the same deadline.
            if (again) {
                continue;
            }
            return Wait::FAILED;
        }
        return Wait::DATAGRAM;
    }
}

// The length is tested first, so a datagram of another size fails whatever its first byte is. That
// byte is the checksum, and the one after it is the device's answer.
bool answer_holds(const std::uint8_t* buffer, std::size_t length)
{
    return length == REPLY_DATAGRAM_SIZE && buffer[0] == link_checksum(buffer);
}

// "b9 02" and so on, at most the first 8 bytes.
void print_bytes(std::FILE* out, const std::uint8_t* buffer, std::size_t length)
{
    // `length` may be larger than the buffer, since receive_until reports the real size. The limit
    // of 8 also keeps the reads inside it.
    const std::size_t shown = length < 8 ? length : 8;
    for (std::size_t i = 0; i < shown; ++i) {
        std::fprintf(out, i == 0 ? "%02x" : " %02x", static_cast<unsigned>(buffer[i]));
    }
    if (shown < length) {
        std::fprintf(out, " ...");
    }
}

// For datagrams that answer_holds refused. With the right length, the checksum is the one reason
// left, so it is not compared again.
void describe_bad_answer(std::FILE* out, const std::uint8_t* buffer, std::size_t length)
{
    if (length != REPLY_DATAGRAM_SIZE) {
        std::fprintf(out, "length %zu, not %zu", length, REPLY_DATAGRAM_SIZE);
    } else {
        std::fprintf(out, "bad checksum, expected %02x", static_cast<unsigned>(link_checksum(buffer)));
    }
}

int run_read(const Request& request, const Options& options)
{
    // Bound before sending, so that an answer quicker than this program cannot be missed.
    Socket sock;
    if (const std::optional<int> failed = open_reply_socket(sock, options.reply_port)) {
        return *failed;
    }
    if (const std::optional<int> failed = send_request(request, options)) {
        return *failed;
    }
    const double timeout_s = options.has_timeout ? options.timeout_s : DEFAULT_READ_TIMEOUT_S;
    std::uint8_t buffer[LINK_BUFFER_SIZE];
    std::size_t length = 0;
    const Wait waited = receive_until(sock.fd, now_s() + timeout_s, buffer, length);
    switch (waited) {
    case Wait::TIMED_OUT:
        std::fprintf(stderr, "combridge-ctl: no answer within %g s (is the bridge running?)\n", timeout_s);
        return EXIT_NO_ANSWER;
    case Wait::FAILED:
        return socket_failure("receive on", options.reply_port);
    case Wait::DATAGRAM:
        break;
    }
    if (!answer_holds(buffer, length)) {
        std::fprintf(stderr, "combridge-ctl: bad answer ");
        print_bytes(stderr, buffer, length);
        std::fprintf(stderr, ": ");
        describe_bad_answer(stderr, buffer, length);
        std::fprintf(stderr, "\n");
        return EXIT_BAD_ANSWER;
    }
    std::printf("%u\n", static_cast<unsigned>(buffer[1]));
    return EXIT_ANSWER;
}

int run_listen(const Options& options)
{
    Socket sock;
    if (const std::optional<int> failed = open_reply_socket(sock, options.reply_port)) {
        return *failed;
    }
    std::fprintf(stderr, "listening on 127.0.0.1:%u\n", static_cast<unsigned>(options.reply_port));
    const double deadline = options.has_timeout ? now_s() + options.timeout_s : -1.0;
    std::uint8_t buffer[LINK_BUFFER_SIZE];
    long received = 0;
    bool any_bad = false;
    while (!options.has_count || received < options.count) {
        std::size_t length = 0;
        const Wait waited = receive_until(sock.fd, deadline, buffer, length);
        if (waited == Wait::FAILED) {
            return socket_failure("receive on", options.reply_port);
        }
        if (waited == Wait::TIMED_OUT) {
            break;
        }
        ++received;
        print_bytes(stdout, buffer, length);
        if (answer_holds(buffer, length)) {
            std::printf("  checksum ok  byte %u%s\n", static_cast<unsigned>(buffer[1]),
                        buffer[1] == ALERT_BYTE ? " (alert, or an answer of 2)" : "");
        } else {
            any_bad = true;
            std::printf("  ");
            describe_bad_answer(stdout, buffer, length);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    if (options.has_count && received < options.count) {
        std::fprintf(stderr, "combridge-ctl: %ld of %ld datagrams within %g s\n", received, options.count,
                     options.timeout_s);
        return EXIT_NO_ANSWER;
    }
    return any_bad ? EXIT_BAD_ANSWER : EXIT_ANSWER;
}

// A datagram of a trace to send again, `micros` after the bridge started.
struct ReplayDatagram {
    std::uint64_t micros = 0;
    // One byte more than the bridge's buffer, so that a datagram which is too long can be sent as
    // such.
    std::uint8_t bytes[LINK_BUFFER_SIZE + 1] = {};
    std::size_t length = 0;
};

// The datagram a trace line stands for, or false (with `skip` saying why, or null for a line that
// is not the controller's) when it cannot be sent again from here.
bool datagram_of(const trace_line::Line& line, ReplayDatagram& out, const char*& skip)
{
    skip = nullptr;
    out.micros = line.micros;
    // The caller passes the same object for each line, so the bytes of the previous datagram must
    // go. A datagram cut in the trace also needs the zeros after its recorded bytes.
    std::memset(out.bytes, 0, sizeof out.bytes);
    if (trace_line::tag_is(line, "ctl>dev")) {
        // The frame as it reached the device, with the checksum a datagram of it carries.
        if (line.count == 0 || line.count > LINK_BUFFER_SIZE - 1) {
            skip = "no frame";
            return false;
        }
        out.length = build_datagram(line.bytes, line.count, out.bytes);
        return true;
    }
    // Other tags leave `skip` null, so the caller passes over them without a message and without
    // counting them.
    if (!trace_line::tag_is(line, "ctl-x")) {
        return false;
    }
    if (std::strncmp(line.note, "sender not on loopback", 22) == 0) {
        skip = "it came from outside 127.0.0.0/8, which this program cannot send from";
        return false;
    }
    // A dropped datagram was recorded whole, its own checksum included, so it is copied and not
    // rebuilt: a wrong checksum has to stay wrong. A count of 0 gives an empty datagram.
    std::memcpy(out.bytes, line.bytes, line.count);
    out.length = line.count;
    if (!line.cut) {
        return true;
    }
    // Only the first bytes were recorded. A datagram dropped for its length is sent at that
    // length, zeros after those bytes: dropped again for the same reason.
    constexpr const char* TOO_LONG = "more than 1024 bytes: ";
    if (std::strncmp(line.note, TOO_LONG, std::strlen(TOO_LONG)) == 0) {
        const long length = std::strtol(line.note + std::strlen(TOO_LONG), nullptr, 10);
        // The recorded size is not reproduced beyond the limit: 1100 is sent as LINK_BUFFER_SIZE +
        // 1 bytes, which is already too long for the bridge's buffer.
        out.length = length > static_cast<long>(LINK_BUFFER_SIZE) ? LINK_BUFFER_SIZE + 1 : line.count;
        return true;
    }
    skip = "the trace holds only its first bytes";
    return false;
}

int run_replay(const Request& request, const Options& options)
{
    std::FILE* file = std::fopen(request.path, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "combridge-ctl: cannot read %s: %s\n", request.path, std::strerror(errno));
        return EXIT_TRACE;
    }
    const Socket sock(udp::open());
    if (sock.fd == udp::NO_SOCKET) {
        const int code = socket_failure("socket");
        std::fclose(file);
        return code;
    }
    static ReplayDatagram datagram;
    trace_line::LineReader reader;
    long sent = 0;
    long skipped = 0;
    // The trace's start falls now, as the device side's falls when the bridge opens its line:
    // both sides count from the bridge's start, on one clock (trace_line::ReplayClock).
    const double origin = now_s();
    trace_line::ReplayClock clock;
    int code = EXIT_ANSWER;
    for (;;) {
        const trace_line::Got got = trace_line::read_line(reader, file);
        if (got == trace_line::Got::END) {
            if (std::ferror(file) != 0) {
                std::fprintf(stderr, "combridge-ctl: cannot read %s: %s\n", request.path, std::strerror(errno));
                code = EXIT_TRACE;
            }
            break;
        }
        const long number = reader.number;
        if (got == trace_line::Got::TOO_LONG) {
            std::fprintf(stderr, "combridge-ctl: %s:%ld: not a line of a trace: longer than the %zu characters of the "
                         "longest the bridge writes\n", request.path, number, trace_line::LONGEST_LINE);
            code = EXIT_TRACE;
            break;
        }
        trace_line::Line line;
        const trace_line::Parsed parsed = trace_line::parse(reader, line);
        if (parsed == trace_line::Parsed::MALFORMED) {
            std::fprintf(stderr, "combridge-ctl: %s:%ld: not a line of a trace: %s\n", request.path, number,
                         reader.text);
            code = EXIT_TRACE;
            break;
        }
        if (parsed == trace_line::Parsed::COMMENT) {
            trace_line::replay_comment(clock, reader.text);
            continue;
        }
        // Every event, the device's too, moves the clock both sides share.
        const std::uint64_t due = trace_line::replay_due(clock, line);
        if (trace_line::replay_waits_too_long(clock)) {
            std::fprintf(stderr, "combridge-ctl: %s:%ld: %llu.%06llu s after %s; a replay waits %llu s at most\n",
                         request.path, number, static_cast<unsigned long long>(clock.wait / 1000000U),
                         static_cast<unsigned long long>(clock.wait % 1000000U),
                         clock.from_run_start ? "the start of its run" : "the line before it",
                         static_cast<unsigned long long>(trace_line::MAX_WAIT_US / 1000000U));
            code = EXIT_TRACE;
            break;
        }
        const char* skip = nullptr;
        if (!datagram_of(line, datagram, skip)) {
            if (skip != nullptr) {
                std::fprintf(stderr, "combridge-ctl: %s:%ld: not sent: %s\n", request.path, number, skip);
                ++skipped;
            }
            continue;
        }
        const double at_s = static_cast<double>(due) / 1e6;
        double left = origin + at_s - now_s();
        while (left > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(left));
            left = origin + at_s - now_s();
        }
        if (!udp::send_to_loopback(sock.fd, datagram.bytes, datagram.length, options.listen_port)) {
            code = socket_failure("sendto", options.listen_port);
            break;
        }
        ++sent;
        if (options.verbose) {
            std::fprintf(stderr, "sent ");
            print_bytes(stderr, datagram.bytes, datagram.length);
            std::fprintf(stderr, " (%s, line %ld)\n", line.tag, number);
        }
    }
    std::fclose(file);
    if (code == EXIT_ANSWER) {
        std::fprintf(stderr, "combridge-ctl: replayed %ld datagrams of %s, %ld not sent\n", sent, request.path,
                     skipped);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const std::optional<int> failed = parse_options(argc, argv, options)) {
        return *failed;
    }
    if (options.asked == Asked::HELP) {
        std::fputs(USAGE_LINE, stdout);
        std::fputs(HELP, stdout);
        return EXIT_ANSWER;
    }
    if (options.asked == Asked::VERSION) {
        std::printf("combridge-ctl %s\n", COMBRIDGE_VERSION);
        return EXIT_ANSWER;
    }
    Request request;
    if (const std::optional<int> failed = parse_request(options, request)) {
        return *failed;
    }
    if (!udp::start()) {
        std::fprintf(stderr, "combridge-ctl: the system's sockets cannot be started\n");
        return EXIT_SOCKET;
    }
    switch (request.command) {
    case Command::READ:
        return run_read(request, options);
    case Command::LISTEN:
        return run_listen(options);
    case Command::REPLAY:
        return run_replay(request, options);
    case Command::SET:
    case Command::A:
        break;
    }
    return send_request(request, options).value_or(EXIT_ANSWER);
}
