// combridge-extcap: a running bridge's live view (combridge --live PATH) as a capture interface of
// Wireshark, which runs this program from its extcap folder. Wireshark asks it, each time it
// lists its interfaces, for the interfaces it offers (--extcap-interfaces): one for every live
// socket found in the service's folder (/run/combridge) and in the user's runtime folder
// ($XDG_RUNTIME_DIR/combridge), each named by the bridge's port as its capture names it, and one
// that takes the socket's name as an option, for a bridge that listens anywhere else. For an
// interface, it says the link type (--extcap-dlts) and the options (--extcap-config); a capture
// (--capture) connects to the socket and copies the bridge's pcapng stream into the FIFO
// Wireshark reads, until Wireshark closes it or the bridge ends.
//
// On Windows the live view is a named pipe (\\.\pipe\NAME): every pipe whose name ends in .live
// is an interface, and Wireshark's FIFO is a pipe of its own, opened as a file.
//
// The stream is the bridge's own: a section header and the two interfaces of the capture
// (record/capture.h: the controller link, RAW; the device line, USER0), then its blocks. Nothing
// is decoded here beyond the device line's name, for the interface's display.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "command_line/command_line.h"

namespace {

#ifndef COMBRIDGE_VERSION
#error "COMBRIDGE_VERSION must give the program's version at build time"
#endif

constexpr int EXIT_DONE = 0;
constexpr int EXIT_NO_BRIDGE = 1;  // the capture's socket cannot be connected to (no bridge there)
constexpr int EXIT_FIFO = 2;       // the capture's FIFO cannot be opened
constexpr int EXIT_USAGE = 4;      // the command line is not one this program takes (the bridge's code)

// Where a bridge's live socket is looked for: the service's folder (combridge@.service), then the
// user's own, below $XDG_RUNTIME_DIR. A socket is a name ending in LIVE_SUFFIX.
constexpr char SERVICE_FOLDER[] = "/run/combridge";
constexpr char USER_FOLDER[] = "combridge";  // below $XDG_RUNTIME_DIR
constexpr char LIVE_SUFFIX[] = ".live";

// The interfaces' names: a found socket's is the prefix and its name without the suffix (the
// service's instance); one in the user's folder has "user-" in front of that. The interface that
// takes its socket as an option is the prefix alone.
constexpr char INTERFACE_PREFIX[] = "combridge";

// The link type Wireshark is told (--extcap-dlts): the device line's, USER0 (147), as the
// capture's second interface has it. The stream is pcapng, whose interface descriptions carry
// each interface's own (the controller link's RAW beside it), and Wireshark reads those.
constexpr int DLT_NUMBER = 147;
constexpr char DLT_NAME[] = "USER0";

// How long a listing waits for a bridge to send the start of its stream, for the port's name:
// a bridge sends it as it takes the connection, within a turn; one that does not in half a second
// is listed by its socket's name.
constexpr int NAME_WAIT_MS = 500;

// The start of the stream read for the name: the section header and both interface descriptions
// fit in it (the bridge's RECORD_START_MAX).
constexpr std::size_t START_READ_MAX = 2048;

// What a capture copies at a time.
constexpr std::size_t COPY_BUFFER = std::size_t{64} * 1024;

const char USAGE_LINE[] =
    "usage: combridge-extcap --extcap-interfaces | --extcap-dlts --extcap-interface I | "
    "--extcap-config --extcap-interface I | --capture --extcap-interface I --fifo F [--socket PATH]\n";
const char HELP[] =
    "\n"
    "A running combridge's live view (combridge --live PATH) as a capture interface of Wireshark,\n"
    "which runs this program from its extcap folder. Every live socket in /run/combridge and in\n"
    "$XDG_RUNTIME_DIR/combridge is an interface, named by the bridge's port; the interface\n"
    "'combridge' takes the socket as its option (--socket PATH), for a bridge that listens anywhere\n"
    "else.\n"
    "\n"
    "  --extcap-interfaces    list the interfaces\n"
    "  --extcap-dlts          the link type of the interface --extcap-interface names\n"
    "  --extcap-config        its options\n"
    "  --capture              copy its bridge's stream into the FIFO --fifo names, until that is\n"
    "                         closed or the bridge ends\n"
    "  --socket PATH          the live socket to capture from, in place of the interface's own\n"
    "  -h, --help             print this text and end\n"
    "  -V, --version          print the version and end\n"
    "\n"
    "Exit codes: 0 done; 1 no bridge listens at the socket; 2 the FIFO cannot be opened; 4 usage\n"
    "error.\n";

enum Flag {
    HELP_FLAG,
    VERSION_FLAG,
    INTERFACES,
    DLTS,
    CONFIG,
    CAPTURE,
    INTERFACE,
    FIFO,
    SOCKET,
    EXTCAP_VERSION,
    CAPTURE_FILTER,
    CONTROL_IN,
    CONTROL_OUT,
    DEBUG,
    DEBUG_FILE,
};

// Wireshark's own options are taken as it gives them; the filter, the control pipes and the debug
// options it may add are let go (the live view has no filter and no controls).
constexpr CommandOption OPTION_TABLE[] = {
    {"--help", "-h", HELP_FLAG, false},
    {"--version", "-V", VERSION_FLAG, false},
    {"--extcap-interfaces", nullptr, INTERFACES, false},
    {"--extcap-dlts", nullptr, DLTS, false},
    {"--extcap-config", nullptr, CONFIG, false},
    {"--capture", nullptr, CAPTURE, false},
    {"--extcap-interface", nullptr, INTERFACE, true},
    {"--fifo", nullptr, FIFO, true},
    {"--socket", nullptr, SOCKET, true},
    {"--extcap-version", nullptr, EXTCAP_VERSION, true},
    {"--extcap-capture-filter", nullptr, CAPTURE_FILTER, true},
    {"--extcap-control-in", nullptr, CONTROL_IN, true},
    {"--extcap-control-out", nullptr, CONTROL_OUT, true},
    {"--debug", nullptr, DEBUG, false},
    {"--debug-file", nullptr, DEBUG_FILE, true},
};

struct Request {
    int step = -1;  // INTERFACES, DLTS, CONFIG, CAPTURE; -1: none asked
    const char* interface = nullptr;
    const char* fifo = nullptr;
    const char* socket = nullptr;
};

// A live socket found, as an interface.
struct Found {
    std::string value;  // the interface's name
    std::string path;   // the socket
};

std::uint32_t le32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The name (if_name) of the section's second interface description, the device line's, in the
// start of a stream; empty while the start holds none yet.
std::string device_name(const std::uint8_t* bytes, std::size_t length)
{
    constexpr std::uint32_t INTERFACE_BLOCK = 1;
    constexpr std::uint16_t IF_NAME = 2;
    std::size_t at = 0;
    int interfaces = 0;
    while (at + 12 <= length) {
        const std::uint32_t type = le32(bytes + at);
        const std::uint32_t total = le32(bytes + at + 4);
        if (total < 12 || total % 4 != 0 || at + total > length) {
            break;
        }
        if (type == INTERFACE_BLOCK && interfaces++ == 1) {
            // Link type, reserved, snap length: 8 bytes after the block's head; then the options.
            std::size_t option = at + 16;
            const std::size_t end = at + total - 4;
            while (option + 4 <= end) {
                const std::uint16_t code = static_cast<std::uint16_t>(bytes[option] | bytes[option + 1] << 8);
                const std::uint16_t size = static_cast<std::uint16_t>(bytes[option + 2] | bytes[option + 3] << 8);
                if (code == 0 || option + 4 + size > end) {
                    break;
                }
                if (code == IF_NAME) {
                    return std::string(reinterpret_cast<const char*>(bytes + option + 4), size);
                }
                option += 4 + (size + 3U) / 4 * 4;
            }
            return {};
        }
        at += total;
    }
    return {};
}

#ifdef _WIN32
// The pipes whose names end in LIVE_SUFFIX, as the system lists them (\\.\pipe\*).
std::vector<Found> find_sockets()
{
    std::vector<Found> found;
    WIN32_FIND_DATAA entry{};
    const HANDLE listing = FindFirstFileA("\\\\.\\pipe\\*", &entry);
    if (listing == INVALID_HANDLE_VALUE) {
        return found;
    }
    const std::size_t suffix = sizeof LIVE_SUFFIX - 1;
    do {
        const std::string name = entry.cFileName;
        if (name.size() > suffix && name.compare(name.size() - suffix, suffix, LIVE_SUFFIX) == 0) {
            found.push_back(Found{std::string(INTERFACE_PREFIX) + "-" + name.substr(0, name.size() - suffix),
                                  "\\\\.\\pipe\\" + name});
        }
    } while (FindNextFileA(listing, &entry) != 0);
    FindClose(listing);
    for (std::size_t i = 1; i < found.size(); ++i) {
        for (std::size_t j = i; j > 0 && found[j].value < found[j - 1].value; --j) {
            std::swap(found[j], found[j - 1]);
        }
    }
    return found;
}

HANDLE connect_pipe(const char* path)
{
    return CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The bridge's port, as the start of its stream names it; empty when it says nothing in time.
std::string port_of(const std::string& path)
{
    const HANDLE pipe = connect_pipe(path.c_str());
    if (pipe == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::uint8_t start[START_READ_MAX];
    std::size_t length = 0;
    std::string name;
    // A pipe has no wait with a bound: what has come is looked at every 10 ms.
    for (int looks = 0; name.empty() && length < sizeof start && looks < NAME_WAIT_MS / 10; ++looks) {
        DWORD waiting = 0;
        if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) == 0) {
            break;
        }
        if (waiting == 0) {
            Sleep(10);
            continue;
        }
        DWORD count = 0;
        const DWORD room = static_cast<DWORD>(sizeof start - length);
        if (ReadFile(pipe, start + length, waiting < room ? waiting : room, &count, nullptr) == 0 || count == 0) {
            break;
        }
        length += count;
        name = device_name(start, length);
    }
    CloseHandle(pipe);
    return name;
}

#else
void append_found(std::vector<Found>& found, const std::string& folder, const char* prefix)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const std::size_t suffix = sizeof LIVE_SUFFIX - 1;
    std::vector<Found> here;
    // One thread reads the folder; readdir_r, which cppcheck would have, is deprecated by glibc.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, LIVE_SUFFIX) != 0) {
            continue;
        }
        std::string path = folder;
        path += '/';
        path += name;
        struct stat seen {};
        if (stat(path.c_str(), &seen) != 0 || !S_ISSOCK(seen.st_mode)) {
            continue;
        }
        here.push_back(Found{std::string(INTERFACE_PREFIX) + "-" + prefix + name.substr(0, name.size() - suffix), path});
    }
    closedir(dir);
    // The order of the folder's entries is the file system's: the list is given in name order.
    for (std::size_t i = 1; i < here.size(); ++i) {
        for (std::size_t j = i; j > 0 && here[j].value < here[j - 1].value; --j) {
            std::swap(here[j], here[j - 1]);
        }
    }
    found.insert(found.end(), here.begin(), here.end());
}

std::vector<Found> find_sockets()
{
    std::vector<Found> found;
    append_found(found, SERVICE_FOLDER, "");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        append_found(found, std::string(runtime) + "/" + USER_FOLDER, "user-");
    }
    return found;
}

// A connection to the socket at `path`, or -1 (errno set).
int connect_socket(const char* path)
{
    sockaddr_un address{};
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The bridge's port, as the start of its stream names it; empty when it says nothing in time.
std::string port_of(const std::string& path)
{
    const int fd = connect_socket(path.c_str());
    if (fd < 0) {
        return {};
    }
    std::uint8_t start[START_READ_MAX];
    std::size_t length = 0;
    std::string name;
    for (int waits = 0; name.empty() && length < sizeof start && waits < 16; ++waits) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, NAME_WAIT_MS / 4) <= 0) {
            break;
        }
        const ssize_t count = read(fd, start + length, sizeof start - length);
        if (count <= 0) {
            break;
        }
        length += static_cast<std::size_t>(count);
        name = device_name(start, length);
    }
    close(fd);
    return name;
}

#endif

// Text for a field of an extcap sentence: its braces are Wireshark's, so none goes in.
std::string field(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        out += c == '{' ? '(' : c == '}' ? ')' : c;
    }
    return out;
}

void list_interfaces()
{
    std::printf("extcap {version=%s}{display=combridge live view}\n", COMBRIDGE_VERSION);
    for (const Found& found : find_sockets()) {
        const std::string port = port_of(found.path);
        const std::string display =
            port.empty() ? "combridge (" + found.path + ", not answering)" : "combridge " + port + " (" + found.path + ")";
        std::printf("interface {value=%s}{display=%s}\n", field(found.value).c_str(), field(display).c_str());
    }
    std::printf("interface {value=%s}{display=combridge at the live socket its options name}\n", INTERFACE_PREFIX);
}

// The socket an interface stands for: its option, or the one found by its name; empty for none.
std::string socket_of(const Request& request)
{
    if (request.socket != nullptr && request.socket[0] != '\0') {
        return request.socket;
    }
    if (request.interface == nullptr) {
        return {};
    }
    for (const Found& found : find_sockets()) {
        if (found.value == request.interface) {
            return found.path;
        }
    }
    return {};
}

bool known_interface(const char* interface)
{
    if (interface == nullptr) {
        return false;
    }
    const std::size_t prefix = sizeof INTERFACE_PREFIX - 1;
    return std::strncmp(interface, INTERFACE_PREFIX, prefix) == 0 &&
           (interface[prefix] == '\0' || interface[prefix] == '-');
}

void list_config(const Request& request)
{
    const std::string path = socket_of(request);
    std::printf("arg {number=0}{call=--socket}{display=Live socket}{type=fileselect}{mustexist=true}%s%s%s"
                "{tooltip=The socket the bridge offers its live view at (combridge --live PATH)}\n",
                path.empty() ? "" : "{default=", field(path).c_str(), path.empty() ? "" : "}");
}

#ifdef _WIN32
int capture(const Request& request)
{
    const std::string path = socket_of(request);
    if (path.empty()) {
        std::fprintf(stderr, "combridge-extcap: no live pipe for the interface '%s'\n",
                     request.interface != nullptr ? request.interface : "");
        return EXIT_NO_BRIDGE;
    }
    const HANDLE bridge = connect_pipe(path.c_str());
    if (bridge == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "combridge-extcap: no bridge listens at '%s' (error %lu)\n", path.c_str(),
                     static_cast<unsigned long>(GetLastError()));
        return EXIT_NO_BRIDGE;
    }
    const HANDLE fifo = CreateFileA(request.fifo, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (fifo == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "combridge-extcap: cannot open the FIFO '%s' (error %lu)\n", request.fifo,
                     static_cast<unsigned long>(GetLastError()));
        CloseHandle(bridge);
        return EXIT_FIFO;
    }
    static std::uint8_t buffer[COPY_BUFFER];
    for (;;) {
        DWORD count = 0;
        if (ReadFile(bridge, buffer, sizeof buffer, &count, nullptr) == 0 || count == 0) {
            break;
        }
        DWORD written = 0;
        DWORD at = 0;
        while (at < count && WriteFile(fifo, buffer + at, count - at, &written, nullptr) != 0 && written > 0) {
            at += written;
        }
        if (at < count) {
            break;
        }
    }
    CloseHandle(fifo);
    CloseHandle(bridge);
    return EXIT_DONE;
}

#else
// Writes all of `length` bytes to `fd`; false when the reader has gone (or any other failure).
bool write_all(int fd, const std::uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t count = write(fd, bytes, length);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

int capture(const Request& request)
{
    const std::string path = socket_of(request);
    if (path.empty()) {
        std::fprintf(stderr, "combridge-extcap: no live socket for the interface '%s'\n",
                     request.interface != nullptr ? request.interface : "");
        return EXIT_NO_BRIDGE;
    }
    const int bridge = connect_socket(path.c_str());
    if (bridge < 0) {
        std::fprintf(stderr, "combridge-extcap: no bridge listens at '%s': %s\n", path.c_str(), std::strerror(errno));
        return EXIT_NO_BRIDGE;
    }
    const int fifo = open(request.fifo, O_WRONLY | O_CLOEXEC);
    if (fifo < 0) {
        std::fprintf(stderr, "combridge-extcap: cannot open the FIFO '%s': %s\n", request.fifo, std::strerror(errno));
        close(bridge);
        return EXIT_FIFO;
    }
    // A reader gone is a failed write, not the end of this program by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    static std::uint8_t buffer[COPY_BUFFER];
    for (;;) {
        // The FIFO is watched too: Wireshark that stops the capture while the bridge is quiet
        // closes its end, and the copy ends then rather than at the next block.
        pollfd ready[2] = {{bridge, POLLIN, 0}, {fifo, 0, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((ready[1].revents & (POLLERR | POLLHUP)) != 0) {
            break;
        }
        if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t count = read(bridge, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || !write_all(fifo, buffer, static_cast<std::size_t>(count))) {
            break;
        }
    }
    close(fifo);
    close(bridge);
    return EXIT_DONE;
}

#endif

int usage(const char* what, const char* argument)
{
    if (what != nullptr) {
        std::fprintf(stderr, what, argument);
    }
    std::fputs(USAGE_LINE, stderr);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    CommandLineScan scan;
    scan.argc = argc;
    scan.argv = argv;
    scan.options = OPTION_TABLE;
    scan.option_count = sizeof OPTION_TABLE / sizeof OPTION_TABLE[0];
    Request request;
    for (;;) {
        const ScannedArgument next = scan_argument(scan);
        if (next.kind == ArgumentKind::END) {
            break;
        }
        switch (next.kind) {
        case ArgumentKind::OPERAND:
            return usage("combridge-extcap: unexpected '%s'\n", next.argument);
        case ArgumentKind::UNKNOWN_OPTION:
            return usage("combridge-extcap: unknown option '%s'\n", next.argument);
        case ArgumentKind::MISSING_VALUE:
            return usage("combridge-extcap: %s needs a value\n", next.argument);
        case ArgumentKind::REPEATED:
            return usage("combridge-extcap: %s is given more than once\n", next.option->name);
        case ArgumentKind::END:
        case ArgumentKind::OPTION:
            break;
        }
        switch (next.option->id) {
        case HELP_FLAG:
            std::fputs(USAGE_LINE, stdout);
            std::fputs(HELP, stdout);
            return EXIT_DONE;
        case VERSION_FLAG:
            std::printf("combridge-extcap %s\n", COMBRIDGE_VERSION);
            return EXIT_DONE;
        case INTERFACES:
        case DLTS:
        case CONFIG:
        case CAPTURE:
            if (request.step >= 0 && request.step != next.option->id) {
                return usage("combridge-extcap: %s and another step are given\n", next.argument);
            }
            request.step = next.option->id;
            break;
        case INTERFACE:
            request.interface = next.value;
            break;
        case FIFO:
            request.fifo = next.value;
            break;
        case SOCKET:
            request.socket = next.value;
            break;
        default:
            break;
        }
    }
    switch (request.step) {
    case INTERFACES:
        list_interfaces();
        return EXIT_DONE;
    case DLTS:
        if (!known_interface(request.interface)) {
            return usage("combridge-extcap: no interface '%s'\n", request.interface != nullptr ? request.interface : "");
        }
        std::printf("dlt {number=%d}{name=%s}{display=combridge device line and controller link}\n", DLT_NUMBER,
                    DLT_NAME);
        return EXIT_DONE;
    case CONFIG:
        if (!known_interface(request.interface)) {
            return usage("combridge-extcap: no interface '%s'\n", request.interface != nullptr ? request.interface : "");
        }
        list_config(request);
        return EXIT_DONE;
    case CAPTURE:
        if (!known_interface(request.interface) || request.fifo == nullptr) {
            return usage("combridge-extcap: --capture needs %s\n", "--extcap-interface and --fifo");
        }
        return capture(request);
    default:
        return usage(nullptr, nullptr);
    }
}
