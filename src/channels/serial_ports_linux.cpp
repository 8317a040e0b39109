// The serial ports in the sysfs tree. Each tty the kernel knows has /sys/class/tty/NAME; one on
// real hardware (a UART, a USB adapter) has a `device` link there, and a driver bound to that
// device. A USB adapter's tty sits a few levels under the USB device, whose files give its ids and
// strings. udev's links in /dev/serial name a port by what it is rather than by its number. Who
// holds a port is in the kernel's table of file locks, or in a serial program's UUCP lock file.
// Everything is read from files and links: no port is opened.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "channels/serial_ports.h"

namespace {

// The majors of Unix 98 pseudo-terminals' secondary sides (/dev/pts/N): 136 to 143.
constexpr unsigned PTY_MAJOR_FIRST = 136;
constexpr unsigned PTY_MAJOR_LAST = 143;

// `a`, '/', `b` into `out`; false if that does not fit.
bool join(char* out, std::size_t size, const char* a, const char* b)
{
    const std::size_t a_length = std::strlen(a);
    const std::size_t b_length = std::strlen(b);
    if (a_length + 1 + b_length + 1 > size) {
        return false;
    }
    std::memcpy(out, a, a_length + 1);
    out[a_length] = '/';
    std::memcpy(out + a_length + 1, b, b_length + 1);
    return true;
}

bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The first line of the attribute file `dir`/`file` into `out`, cut to fit; false if there is
// none. An attribute is one value and a line end.
bool read_attribute(const char* dir, const char* file, char* out, std::size_t size)
{
    char path[SERIAL_PORT_PATH_MAX];
    if (!join(path, sizeof path, dir, file)) {
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = ::read(fd, out, size - 1);
    ::close(fd);
    if (got < 0) {
        return false;
    }
    std::size_t length = static_cast<std::size_t>(got);
    out[length] = '\0';
    const char* line_end = std::strchr(out, '\n');
    if (line_end != nullptr) {
        length = static_cast<std::size_t>(line_end - out);
    }
    while (length > 0 && (out[length - 1] == ' ' || out[length - 1] == '\r')) {
        --length;
    }
    out[length] = '\0';
    return true;
}

// The name of what the link `path` points to, into `out`; false if `path` is no link.
bool link_target(const char* path, char* out, std::size_t size)
{
    const ssize_t got = ::readlink(path, out, size - 1);
    if (got < 0) {
        return false;
    }
    out[got] = '\0';
    return true;
}

// The link in `dir` that points to a node named `name`, the first by name where there are
// several (a directory's own order is no order), into `out`; false if none does.
bool find_link(const char* dir, const char* name, char* out, std::size_t size)
{
    dirent** entries = nullptr;
    const int count = ::scandir(dir, &entries, nullptr, ::alphasort);
    if (count < 0) {
        return false;
    }
    bool found = false;
    char path[SERIAL_PORT_PATH_MAX];
    char target[SERIAL_PORT_PATH_MAX];
    for (int i = 0; i < count; ++i) {
        if (!found && entries[i]->d_name[0] != '.' && join(path, sizeof path, dir, entries[i]->d_name) &&
            link_target(path, target, sizeof target) && std::strcmp(base_name(target), name) == 0) {
            copy_port_text(out, size, path);
            found = true;
        }
        std::free(entries[i]);
    }
    std::free(entries);
    return found;
}

// The USB device above the tty's device `device_dir` (the nearest directory with an idVendor),
// not looked for above the sysfs root; its ids and strings into `port`.
void read_usb_device(const char* sys_root, const char* device_dir, SerialPortInfo& port)
{
    char root[SERIAL_PORT_PATH_MAX];
    char dir[SERIAL_PORT_PATH_MAX];
    if (::realpath(sys_root, root) == nullptr || ::realpath(device_dir, dir) == nullptr) {
        return;
    }
    const std::size_t root_length = std::strlen(root);
    char vendor[SERIAL_PORT_TEXT_MAX];
    char product_id[SERIAL_PORT_TEXT_MAX];
    while (std::strlen(dir) > root_length && starts_with(dir, root)) {
        if (read_attribute(dir, "idVendor", vendor, sizeof vendor) &&
            read_attribute(dir, "idProduct", product_id, sizeof product_id)) {
            if (std::strlen(vendor) == 4 && std::strlen(product_id) == 4) {
                std::memcpy(port.usb_id, vendor, 4);
                port.usb_id[4] = ':';
                std::memcpy(port.usb_id + 5, product_id, 5);
            }
            (void)read_attribute(dir, "serial", port.serial, sizeof port.serial);
            (void)read_attribute(dir, "manufacturer", port.manufacturer, sizeof port.manufacturer);
            (void)read_attribute(dir, "product", port.product, sizeof port.product);
            return;
        }
        *std::strrchr(dir, '/') = '\0';
    }
}

void node_name(const char* class_dir, const char* name, char* out, std::size_t size);
void read_holder(const SerialPortRoots& roots, const char* node, char* out, std::size_t size);

// The serial core's own devices between a UART's tty and the UART's device: its port and its
// controller, with room for one level more.
constexpr int SERIAL_CORE_LEVELS_MAX = 4;

// Whether the driver link's target `target` is a driver of the serial core's bus.
bool serial_core_driver(const char* target)
{
    return std::strstr(target, "bus/serial-base/drivers/") != nullptr;
}

// The driver that names the port whose tty's device is `device_dir`, bound to the driver the
// link's target `target` names, into `out`. Since the serial core has a bus of its own
// (serial-base), a UART's tty hangs off a port device bound to the core's "port", under a
// controller device bound to its "ctrl", under the UART's own device: every on-board UART would
// be "port". The driver shown is the first one up that is not the core's, the UART's (serial,
// serial8250, uart-pl011), as kernels before it showed; the core's own where none is found.
void port_driver(const char* device_dir, const char* target, char* out, std::size_t size)
{
    copy_port_text(out, size, base_name(target));
    char dir[SERIAL_PORT_PATH_MAX];
    char link[SERIAL_PORT_PATH_MAX];
    char bound[SERIAL_PORT_PATH_MAX];
    copy_port_text(dir, sizeof dir, device_dir);
    copy_port_text(bound, sizeof bound, target);
    for (int level = 0; level < SERIAL_CORE_LEVELS_MAX && serial_core_driver(bound); ++level) {
        // The link's "..": the kernel steps up from the device the path has reached.
        const std::size_t length = std::strlen(dir);
        if (length + 4 > sizeof dir) {
            return;
        }
        std::memcpy(dir + length, "/..", 4);
        if (!join(link, sizeof link, dir, "driver") || !link_target(link, bound, sizeof bound)) {
            return;
        }
    }
    if (!serial_core_driver(bound)) {
        copy_port_text(out, size, base_name(bound));
    }
}

// What sysfs says of the tty `name`, into `port`; false if it is no serial port: it has no device
// or no driver bound to it, or it is one of the legacy UART slots that the 8250 driver keeps
// whether a UART is there or not (its `type` is 0, no UART found).
bool describe_tty(const SerialPortRoots& roots, const char* name, SerialPortInfo& port)
{
    port = SerialPortInfo{};
    char class_dir[SERIAL_PORT_PATH_MAX];
    char tty_dir[SERIAL_PORT_PATH_MAX];
    char device_dir[SERIAL_PORT_PATH_MAX];
    char driver_link[SERIAL_PORT_PATH_MAX];
    char target[SERIAL_PORT_PATH_MAX];
    if (!join(class_dir, sizeof class_dir, roots.sys, "class/tty") || !join(tty_dir, sizeof tty_dir, class_dir, name) ||
        !join(device_dir, sizeof device_dir, tty_dir, "device") ||
        !join(driver_link, sizeof driver_link, device_dir, "driver") ||
        !link_target(driver_link, target, sizeof target)) {
        return false;
    }
    char type[SERIAL_PORT_TEXT_MAX];
    if (starts_with(name, "ttyS") && read_attribute(tty_dir, "type", type, sizeof type) &&
        std::strcmp(type, "0") == 0) {
        return false;
    }
    char node[SERIAL_PORT_PATH_MAX];
    node_name(class_dir, name, node, sizeof node);
    if (!join(port.name, sizeof port.name, roots.dev, node)) {
        return false;
    }
    port_driver(device_dir, target, port.driver, sizeof port.driver);
    read_usb_device(roots.sys, device_dir, port);
    read_holder(roots, port.name, port.held, sizeof port.held);
    // udev's by-id link names the device itself; by-path, for one with no id, the socket it is in.
    static constexpr const char* LINK_DIRS[] = {"serial/by-id", "serial/by-path"};
    char links[SERIAL_PORT_PATH_MAX];
    for (const char* kind : LINK_DIRS) {
        if (join(links, sizeof links, roots.dev, kind) && find_link(links, name, port.link, sizeof port.link)) {
            break;
        }
    }
    return true;
}

// The identity of the USB device above the sysfs directory `dir`, a link's target joined to the
// link's directory as the kernel's links give it (relative, "../../devices/..."): the nearest
// directory up with an idVendor and an idProduct. Only the part after the link's ".." steps is
// walked, so nothing above the devices tree is taken for the port's device; and nothing is
// resolved, since realpath may allocate. `dir` is cut on the way.
void identity_above(char* dir, PortIdentity& identity)
{
    identity = PortIdentity{};
    char vendor[SERIAL_PORT_TEXT_MAX];
    char product_id[SERIAL_PORT_TEXT_MAX];
    for (;;) {
        if (read_attribute(dir, "idVendor", vendor, sizeof vendor) &&
            read_attribute(dir, "idProduct", product_id, sizeof product_id)) {
            if (std::strlen(vendor) == 4 && std::strlen(product_id) == 4) {
                std::snprintf(identity.usb_id, sizeof identity.usb_id, "%s:%s", vendor, product_id);
                (void)read_attribute(dir, "serial", identity.serial, sizeof identity.serial);
            }
            return;
        }
        char* slash = std::strrchr(dir, '/');
        if (slash == nullptr || std::strcmp(slash + 1, "..") == 0 || slash == dir) {
            return;
        }
        *slash = '\0';
    }
}

// The directory the link `link` (in `link_dir`) points to, joined as `link_dir`/target, into
// `out`; false if `link` is no link.
bool link_directory(const char* link_dir, const char* link, char* out, std::size_t size)
{
    char path[SERIAL_PORT_PATH_MAX];
    char target[SERIAL_PORT_PATH_MAX];
    if (!join(path, sizeof path, link_dir, link) || !link_target(path, target, sizeof target)) {
        return false;
    }
    if (target[0] == '/') {
        copy_port_text(out, size, target);
        return true;
    }
    return join(out, size, link_dir, target);
}

// The node the kernel names for the tty `name` of the class directory, relative to the device
// directory: its uevent's DEVNAME (what udev makes the node's name), else the tty's own name.
void node_name(const char* class_dir, const char* name, char* out, std::size_t size)
{
    char tty_dir[SERIAL_PORT_PATH_MAX];
    char uevent[SERIAL_PORT_TEXT_MAX * 2];
    copy_port_text(out, size, name);
    if (!join(tty_dir, sizeof tty_dir, class_dir, name)) {
        return;
    }
    char path[SERIAL_PORT_PATH_MAX];
    if (!join(path, sizeof path, tty_dir, "uevent")) {
        return;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const ssize_t got = ::read(fd, uevent, sizeof uevent - 1);
    ::close(fd);
    if (got <= 0) {
        return;
    }
    uevent[got] = '\0';
    constexpr char KEY[] = "DEVNAME=";
    for (char* line = uevent; line != nullptr && *line != '\0';) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) {
            *end = '\0';
        }
        if (starts_with(line, KEY) && line[sizeof KEY - 1] != '\0') {
            copy_port_text(out, size, line + sizeof KEY - 1);
            return;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
}

// One line of the kernel's table of file locks, "1: FLOCK  ADVISORY  WRITE 1234 00:05:567 0 EOF"
// (its number; "->" for one that waits; the kind; its mode; read or write; the process; the
// file's device, major and minor in hex, and inode; the range): the process, if the lock is held
// on the file of device `device` and inode `inode`.
bool lock_line_holder(char* line, dev_t device, ino_t inode, long& pid)
{
    constexpr std::size_t WORDS = 8;
    char* words[WORDS] = {};
    std::size_t count = 0;
    for (char* at = line; *at != '\0' && count < WORDS;) {
        while (*at == ' ' || *at == '\t') {
            *at++ = '\0';
        }
        if (*at == '\0') {
            break;
        }
        words[count++] = at;
        while (*at != '\0' && *at != ' ' && *at != '\t') {
            ++at;
        }
    }
    if (count < 6 || std::strcmp(words[1], "->") == 0) {
        return false;
    }
    char* end = nullptr;
    const long holder = std::strtol(words[4], &end, 10);
    if (end == words[4] || *end != '\0') {
        return false;
    }
    const unsigned long file_major = std::strtoul(words[5], &end, 16);
    if (*end != ':') {
        return false;
    }
    const unsigned long file_minor = std::strtoul(end + 1, &end, 16);
    if (*end != ':') {
        return false;
    }
    const unsigned long long file_inode = std::strtoull(end + 1, &end, 10);
    if (*end != '\0' || file_major != ::major(device) || file_minor != ::minor(device) || file_inode != inode) {
        return false;
    }
    pid = holder;
    return true;
}

// The process that holds a lock (flock, as serial programs take, or a record lock) on the node
// `node`, as the table of file locks at `locks` says; 0 if none does.
long lock_table_holder(const char* locks, const char* node)
{
    struct stat status {};
    if (::stat(node, &status) != 0) {
        return 0;
    }
    const int fd = ::open(locks, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // Read a block at a time; a line cut at the block's end is carried over to the next.
    static char text[8192];
    std::size_t kept = 0;
    long pid = 0;
    bool found = false;
    for (;;) {
        const ssize_t got = ::read(fd, text + kept, sizeof text - 1 - kept);
        if (got <= 0) {
            break;
        }
        const std::size_t length = kept + static_cast<std::size_t>(got);
        text[length] = '\0';
        char* line = text;
        for (char* end = std::strchr(line, '\n'); end != nullptr; end = std::strchr(line, '\n')) {
            *end = '\0';
            found = found || lock_line_holder(line, status.st_dev, status.st_ino, pid);
            line = end + 1;
        }
        kept = length - static_cast<std::size_t>(line - text);
        std::memmove(text, line, kept);
        if (kept == sizeof text - 1) {
            kept = 0;  // a line longer than the block is no lock's
        }
    }
    ::close(fd);
    return found ? pid : 0;
}

// "pid N" into `out` when process N holds the node `node`: by a lock, as the kernel's table of
// them says, else by a UUCP lock file; "" if none does, as far as every user may tell. The
// table and the lock files are every user's to read; which program merely has a port open, and
// TIOCEXCL, are not.
void read_holder(const SerialPortRoots& roots, const char* node, char* out, std::size_t size)
{
    out[0] = '\0';
    long pid = lock_table_holder(roots.locks, node);
    if (pid == 0) {
        pid = serial_port_lock_file_holder(roots.lock_dir, node);
    }
    if (pid != 0) {
        std::snprintf(out, size, "pid %ld", pid);
    }
}

// Links followed from a port's name to its node, at most: as many as the kernel follows in one
// path.
constexpr int LINKS_FOLLOWED_MAX = 40;

// The node `name` leads to, its links followed, into `out`; false if nothing is there, a link
// cannot be read, or they go on past the bound. A step at a time rather than by realpath, which
// may allocate: a lost port is opened again from the loop.
bool follow_links(const char* name, char* out, std::size_t size)
{
    if (std::strlen(name) + 1 > size) {
        return false;
    }
    copy_port_text(out, size, name);
    char target[SERIAL_PORT_PATH_MAX];
    char joined[SERIAL_PORT_PATH_MAX];
    for (int followed = 0; followed <= LINKS_FOLLOWED_MAX; ++followed) {
        struct stat status {};
        if (::lstat(out, &status) != 0) {
            return false;
        }
        if (!S_ISLNK(status.st_mode)) {
            return true;
        }
        if (!link_target(out, target, sizeof target)) {
            return false;
        }
        // A relative target is taken from the link's own directory.
        char* slash = std::strrchr(out, '/');
        if (target[0] != '/' && slash != nullptr) {
            *slash = '\0';
            if (!join(joined, sizeof joined, out, target)) {
                return false;
            }
        } else {
            copy_port_text(joined, sizeof joined, target);
        }
        if (std::strlen(joined) + 1 > size) {
            return false;
        }
        copy_port_text(out, size, joined);
    }
    return false;
}

// A lock file holds a process id of ten characters and a line end; some programs add their
// name and their user's after it. What follows the id is not looked at.
constexpr std::size_t LOCK_FILE_READ_MAX = 64;

// The process id that the text of a lock file names: blanks, digits, then the text's end or a
// blank; 0 for anything else, and for a number no process can have.
long lock_file_pid(const char* text)
{
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return 0;
    }
    constexpr long PID_LARGEST = std::numeric_limits<pid_t>::max();
    long pid = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        pid = pid * 10 + (*text - '0');
        if (pid > PID_LARGEST) {
            return 0;
        }
    }
    const bool ended = *text == '\0' || *text == ' ' || *text == '\t' || *text == '\n' || *text == '\r';
    return ended ? pid : 0;
}

// The kernel's directory records (struct linux_dirent64) are read into this, a few dozen names
// a call; /sys/class/tty holds a few hundred.
constexpr std::size_t DIRECTORY_READ_BYTES = 8192;

}  // namespace

bool serial_port_identity(const SerialPortRoots& roots, const char* name, PortIdentity& identity)
{
    identity = PortIdentity{};
    struct stat status {};
    if (::stat(name, &status) != 0) {
        return false;
    }
    if (!S_ISCHR(status.st_mode)) {
        return true;
    }
    // The character device's number names its device in sysfs, whatever the node is called and
    // however it was reached (a by-id link, a link of the operator's own).
    char char_dir[SERIAL_PORT_PATH_MAX];
    char number[32];
    char dir[SERIAL_PORT_PATH_MAX];
    std::snprintf(number, sizeof number, "%u:%u", ::major(status.st_rdev), ::minor(status.st_rdev));
    if (join(char_dir, sizeof char_dir, roots.sys, "dev/char") && link_directory(char_dir, number, dir, sizeof dir)) {
        identity_above(dir, identity);
    }
    return true;
}

std::size_t serial_ports_find(const SerialPortRoots& roots, const PortIdentity& wanted, char* name, std::size_t size)
{
    char class_dir[SERIAL_PORT_PATH_MAX];
    if (size == 0 || !join(class_dir, sizeof class_dir, roots.sys, "class/tty")) {
        return 0;
    }
    name[0] = '\0';
    // getdents64 rather than opendir, which allocates its buffer.
    const int fd = ::open(class_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    alignas(8) static char records[DIRECTORY_READ_BYTES];
    static char dir[SERIAL_PORT_PATH_MAX];
    static char node[SERIAL_PORT_PATH_MAX];
    static char found[SERIAL_PORT_PATH_MAX];
    static PortIdentity identity;
    std::size_t count = 0;
    for (;;) {
        const ssize_t got = ::getdents64(fd, records, sizeof records);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* record = reinterpret_cast<const dirent64*>(records + at);
            at += record->d_reclen;
            const char* entry = record->d_name;
            if (entry[0] == '.' || !link_directory(class_dir, entry, dir, sizeof dir)) {
                continue;
            }
            identity_above(dir, identity);
            if (!port_identity_matches(wanted, identity)) {
                continue;
            }
            node_name(class_dir, entry, node, sizeof node);
            if (!join(found, sizeof found, roots.dev, node)) {
                continue;
            }
            if (count == 0 || std::strcmp(found, name) < 0) {
                copy_port_text(name, size, found);
            }
            ++count;
        }
    }
    ::close(fd);
    return count;
}

std::size_t serial_ports_list(const SerialPortRoots& roots, SerialPortVisitor visitor)
{
    char class_dir[SERIAL_PORT_PATH_MAX];
    if (!join(class_dir, sizeof class_dir, roots.sys, "class/tty")) {
        return 0;
    }
    dirent** names = nullptr;
    const int count = ::scandir(class_dir, &names, nullptr, ::alphasort);
    if (count < 0) {
        return 0;
    }
    // Off the stack: two paths and four texts.
    static SerialPortInfo port;
    std::size_t found = 0;
    for (int i = 0; i < count; ++i) {
        const char* name = names[i]->d_name;
        if (name[0] != '.' && describe_tty(roots, name, port)) {
            ++found;
            visitor.found(visitor.context, port);
        }
        std::free(names[i]);
    }
    std::free(names);
    return found;
}

bool serial_port_describe(const SerialPortRoots& roots, const char* path, SerialPortInfo& port)
{
    struct stat status {};
    char resolved[SERIAL_PORT_PATH_MAX];
    if (::stat(path, &status) != 0 || ::realpath(path, resolved) == nullptr) {
        return false;
    }
    // A node right in the device directory is described as the listing describes it.
    char dev_root[SERIAL_PORT_PATH_MAX];
    if (::realpath(roots.dev, dev_root) != nullptr) {
        const std::size_t dev_length = std::strlen(dev_root);
        const char* name = resolved + dev_length + 1;
        if (starts_with(resolved, dev_root) && resolved[dev_length] == '/' && std::strchr(name, '/') == nullptr &&
            describe_tty(roots, name, port)) {
            copy_port_text(port.name, sizeof port.name, resolved);
            return true;
        }
    }
    port = SerialPortInfo{};
    copy_port_text(port.name, sizeof port.name, resolved);
    const unsigned major_number = S_ISCHR(status.st_mode) ? ::major(status.st_rdev) : 0;
    if ((major_number >= PTY_MAJOR_FIRST && major_number <= PTY_MAJOR_LAST) || starts_with(resolved, "/dev/pts/")) {
        copy_port_text(port.driver, sizeof port.driver, "pty");
    }
    read_holder(roots, resolved, port.held, sizeof port.held);
    return true;
}

long serial_port_lock_file_holder(const char* lock_dir, const char* name)
{
    char node[SERIAL_PORT_PATH_MAX];
    char file_name[SERIAL_PORT_TEXT_MAX];
    char path[SERIAL_PORT_PATH_MAX];
    if (!follow_links(name, node, sizeof node)) {
        return 0;
    }
    const int length = std::snprintf(file_name, sizeof file_name, "LCK..%s", base_name(node));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof file_name ||
        !join(path, sizeof path, lock_dir, file_name)) {
        return 0;
    }
    // The lock directory is every user's to write: O_NONBLOCK, so that a FIFO put there in a
    // lock file's place does not keep the open waiting; and only a plain file is read.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat status {};
    char text[LOCK_FILE_READ_MAX + 1];
    ssize_t got = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        got = ::read(fd, text, LOCK_FILE_READ_MAX);
    }
    ::close(fd);
    if (got < 0) {
        return 0;
    }
    text[got] = '\0';
    const long pid = lock_file_pid(text);
    if (pid == 0 || pid == static_cast<long>(::getpid())) {
        return 0;
    }
    // A signal of 0 asks only whether the process is there; EPERM is another user's that is.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        return 0;
    }
    return pid;
}
