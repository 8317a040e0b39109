#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "channels/serial_ports.h"

namespace {

namespace fs = std::filesystem;

// A sysfs tree and a /dev laid out as the kernel and udev lay them out, in a directory of its own:
// two USB adapters (one with a serial number, one without), a modem-class device whose tty hangs
// right off its USB interface, an on-board UART, a legacy UART slot with no UART behind it, and a
// virtual console, which has no device.
class SerialPortTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string name = (fs::temp_directory_path() / "combridge-ports-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        root = fs::canonical(name);
        sys = root / "sys";
        dev = root / "dev";
        // Above the sysfs root: a USB device's files here must not be taken for any port's.
        write(root / "idVendor", "dead");
        write(root / "idProduct", "beef");

        const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
        usb_device(usb / "1-1", "0403", "6001", "A10KXYZ", "FTDI", "FT232R USB UART");
        // A USB serial converter's port is a device of its own under the interface, holding the tty.
        class_tty(usb / "1-1/1-1:1.0/ttyUSB0", "ttyUSB0", "usb-serial/drivers/ftdi_sio");
        usb_device(usb / "1-2", "1a86", "7523", "", "", "USB Serial");
        class_tty(usb / "1-2/1-2:1.0/ttyUSB1", "ttyUSB1", "usb-serial/drivers/ch341-uart");
        usb_device(usb / "1-3", "2341", "0043", "85736323838351F0E1C1", "Arduino (www.arduino.cc)", "");
        class_tty(usb / "1-3/1-3:1.0", "ttyACM0", "usb/drivers/cdc_acm");

        class_tty(sys / "devices/pnp0/00:01", "ttyS0", "pnp/drivers/serial");
        write(sys / "devices/pnp0/00:01/tty/ttyS0/type", "4\n");
        class_tty(sys / "devices/platform/serial8250", "ttyS1", "platform/drivers/serial8250");
        write(sys / "devices/platform/serial8250/tty/ttyS1/type", "0\n");
        fs::create_directories(sys / "devices/virtual/tty/tty1");
        fs::create_symlink("../../devices/virtual/tty/tty1", sys / "class/tty/tty1");

        for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "tty1", "null"}) {
            write(dev / node, "");
        }
        fs::create_directories(dev / "serial/by-id");
        fs::create_directories(dev / "serial/by-path");
        fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0");
        fs::create_symlink("../../null", dev / "serial/by-id/not-a-port");
        fs::create_symlink("../../ttyUSB0", dev / "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
        // Two links to one port: the first by name is shown, whatever the directory's order.
        fs::create_symlink("../../ttyUSB1", dev / "serial/by-path/pci-0000:00:14.0-usbv2-0:2:1.0-port0");
        fs::create_symlink("../../ttyUSB1", dev / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
        fs::create_symlink("../../ttyACM0",
                           dev / "serial/by-id/usb-Arduino__www.arduino.cc__0043_85736323838351F0E1C1-if00");
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // A USB device's directory with the files the kernel gives it; an empty string has no file,
    // as for a device without that string descriptor.
    static void usb_device(const fs::path& dir, const char* vendor, const char* product_id, const std::string& serial,
                           const std::string& manufacturer, const std::string& product)
    {
        write(dir / "idVendor", std::string(vendor) + "\n");
        write(dir / "idProduct", std::string(product_id) + "\n");
        for (const auto& [file, text] : {std::pair{"serial", serial}, std::pair{"manufacturer", manufacturer},
                                         std::pair{"product", product}}) {
            if (!text.empty()) {
                write(dir / file, text + "\n");
            }
        }
    }

    // The device `device_dir` bound to the driver `driver` (under sys/bus).
    void bind(const fs::path& device_dir, const std::string& driver) const
    {
        fs::create_directories(sys / "bus" / driver);
        fs::create_directories(device_dir);
        fs::create_symlink(fs::relative(sys / "bus" / driver, device_dir), device_dir / "driver");
    }

    // The tty `name` of the device `device_dir`, bound to the driver `driver`, with its class
    // link, as the kernel makes them.
    void class_tty(const fs::path& device_dir, const char* name, const std::string& driver) const
    {
        bind(device_dir, driver);
        const fs::path tty = device_dir / "tty" / name;
        write(tty / "dev", "188:0\n");
        fs::create_symlink(fs::relative(device_dir, tty), tty / "device");
        fs::create_directories(sys / "class/tty");
        fs::create_symlink(fs::relative(tty, sys / "class/tty"), sys / "class/tty" / name);
    }

    SerialPortRoots roots() const
    {
        SerialPortRoots r;
        r.sys = sys_text.c_str();
        r.dev = dev_text.c_str();
        r.locks = locks_text.c_str();
        r.lock_dir = lock_dir_text.c_str();
        return r;
    }

    std::vector<std::vector<std::string>> listed()
    {
        sys_text = sys.string();
        dev_text = dev.string();
        std::vector<std::vector<std::string>> ports;
        const std::size_t count = serial_ports_list(
            roots(), SerialPortVisitor{[](void* context, const SerialPortInfo& port) {
                                           static_cast<std::vector<std::vector<std::string>>*>(context)->push_back(
                                               fields(port));
                                       },
                                       &ports});
        EXPECT_EQ(count, ports.size());
        return ports;
    }

    static std::vector<std::string> fields(const SerialPortInfo& port)
    {
        return {port.name,    port.usb_id, port.serial, port.manufacturer,
                port.product, port.driver, port.link,   port.held};
    }

    fs::path root;
    fs::path sys;
    fs::path dev;
    std::string sys_text;
    std::string dev_text;
    // No lock table and no lock files: no port is held.
    std::string locks_text = "/nonexistent/locks";
    std::string lock_dir_text = "/nonexistent/lock";
};

TEST_F(SerialPortTree, ListsTheSerialPortsInNameOrder)
{
    const std::string d = dev.string();
    const std::vector<std::vector<std::string>> expected = {
        {d + "/ttyACM0", "2341:0043", "85736323838351F0E1C1", "Arduino (www.arduino.cc)", "", "cdc_acm",
         d + "/serial/by-id/usb-Arduino__www.arduino.cc__0043_85736323838351F0E1C1-if00", ""},
        {d + "/ttyS0", "", "", "", "", "serial", "", ""},
        {d + "/ttyUSB0", "0403:6001", "A10KXYZ", "FTDI", "FT232R USB UART", "ftdi_sio",
         d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0", ""},
        {d + "/ttyUSB1", "1a86:7523", "", "", "USB Serial", "ch341-uart",
         d + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", ""},
    };
    EXPECT_EQ(listed(), expected);
}

// Without udev's links the ports are listed all the same, with none.
TEST_F(SerialPortTree, NoLinks)
{
    fs::remove_all(dev / "serial");
    const std::vector<std::vector<std::string>> ports = listed();
    ASSERT_EQ(ports.size(), 4U);
    for (const std::vector<std::string>& port : ports) {
        EXPECT_EQ(port[6], "") << port[0];
    }
}

// A tree with no ttys at all (a container without sysfs): nothing, and no failure.
TEST_F(SerialPortTree, NoTree)
{
    fs::remove_all(sys);
    EXPECT_TRUE(listed().empty());
}

// A port named on the command line: through a link, as the listing shows it; a node the sysfs
// tree does not know, by its resolved path alone; nothing at all, not described.
TEST_F(SerialPortTree, DescribesANamedPort)
{
    sys_text = sys.string();
    dev_text = dev.string();
    SerialPortInfo port;
    const fs::path by_id = dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0";
    ASSERT_TRUE(serial_port_describe(roots(), by_id.c_str(), port));
    EXPECT_EQ(fields(port), (std::vector<std::string>{(dev / "ttyUSB0").string(), "0403:6001", "A10KXYZ", "FTDI",
                                                      "FT232R USB UART", "ftdi_sio", by_id.string(), ""}));

    fs::create_symlink(dev / "null", root / "device");
    ASSERT_TRUE(serial_port_describe(roots(), (root / "device").c_str(), port));
    EXPECT_EQ(fields(port), (std::vector<std::string>{(dev / "null").string(), "", "", "", "", "", "", ""}));

    // The legacy slot with no UART is no port the listing shows, but it is there to be named.
    ASSERT_TRUE(serial_port_describe(roots(), (dev / "ttyS1").c_str(), port));
    EXPECT_EQ(fields(port), (std::vector<std::string>{(dev / "ttyS1").string(), "", "", "", "", "", "", ""}));

    EXPECT_FALSE(serial_port_describe(roots(), (dev / "ttyUSB9").c_str(), port));
}

std::vector<std::string> identity_of(const PortIdentity& identity)
{
    return {identity.usb_id, identity.serial};
}

// A port's identity by its device number, as the kernel's /sys/dev/char links give it, whatever
// the node is named or linked as: a pseudo-terminal stands for the node here, its number given a
// USB adapter's device in the tree. A number the tree does not know is a line with no identity;
// a name with nothing behind it has none to give.
TEST_F(SerialPortTree, APortsIdentityIsFoundByItsDeviceNumber)
{
    sys_text = sys.string();
    dev_text = dev.string();
    const int main_side = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(main_side, 0);
    ASSERT_EQ(::grantpt(main_side), 0);
    ASSERT_EQ(::unlockpt(main_side), 0);
    const std::string pty = ::ptsname(main_side);
    struct stat status {};
    ASSERT_EQ(::stat(pty.c_str(), &status), 0);
    const std::string number = std::to_string(::major(status.st_rdev)) + ":" + std::to_string(::minor(status.st_rdev));
    fs::create_directories(sys / "dev/char");
    fs::create_symlink("../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0",
                       sys / "dev/char" / number);
    fs::create_symlink(pty, root / "bench-adapter");

    PortIdentity identity;
    for (const std::string& name : {pty, (root / "bench-adapter").string()}) {
        ASSERT_TRUE(serial_port_identity(roots(), name.c_str(), identity)) << name;
        EXPECT_EQ(identity_of(identity), (std::vector<std::string>{"0403:6001", "A10KXYZ"})) << name;
    }
    fs::remove(sys / "dev/char" / number);
    fs::create_symlink("../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB1/tty/ttyUSB1",
                       sys / "dev/char" / number);
    ASSERT_TRUE(serial_port_identity(roots(), pty.c_str(), identity));
    EXPECT_EQ(identity_of(identity), (std::vector<std::string>{"1a86:7523", ""})) << "no serial number";
    // An on-board UART's device has no USB device above it; the walk stops at the tree's top.
    fs::remove(sys / "dev/char" / number);
    fs::create_symlink("../../devices/pnp0/00:01/tty/ttyS0", sys / "dev/char" / number);
    ASSERT_TRUE(serial_port_identity(roots(), pty.c_str(), identity));
    EXPECT_EQ(identity_of(identity), (std::vector<std::string>{"", ""}));
    fs::remove(sys / "dev/char" / number);
    ASSERT_TRUE(serial_port_identity(roots(), pty.c_str(), identity));
    EXPECT_EQ(identity_of(identity), (std::vector<std::string>{"", ""})) << "a number the tree does not know";
    ::close(main_side);

    EXPECT_FALSE(serial_port_identity(roots(), (dev / "ttyUSB9").c_str(), identity));
}

// The ports that are a device: by its ids alone or with its serial number, the first by name
// where there are several, at the node the kernel names in the tty's uevent.
TEST_F(SerialPortTree, PortsAreFoundByTheirDevicesIdentity)
{
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
    usb_device(usb / "1-4", "0403", "6001", "B20QRST", "FTDI", "FT232R USB UART");
    class_tty(usb / "1-4/1-4:1.0/ttyUSB2", "ttyUSB2", "usb-serial/drivers/ftdi_sio");
    write(usb / "1-4/1-4:1.0/ttyUSB2/tty/ttyUSB2/uevent", "MAJOR=188\nMINOR=2\nDEVNAME=serial-b\n");
    sys_text = sys.string();
    dev_text = dev.string();

    struct Case {
        const char* wanted;
        const char* serial;
        std::size_t count;
        std::string first;
    };
    const std::vector<Case> cases = {
        {"0403:6001", "", 2, dev_text + "/serial-b"},
        {"0403:6001", "A10KXYZ", 1, dev_text + "/ttyUSB0"},
        {"0403:6001", "B20QRST", 1, dev_text + "/serial-b"},
        {"0403:6001", "a10kxyz", 0, ""},
        {"1a86:7523", "", 1, dev_text + "/ttyUSB1"},
        {"2341:0043", "85736323838351F0E1C1", 1, dev_text + "/ttyACM0"},
        {"dead:beef", "", 0, ""},
    };
    for (const Case& c : cases) {
        PortIdentity wanted;
        copy_port_text(wanted.usb_id, sizeof wanted.usb_id, c.wanted);
        copy_port_text(wanted.serial, sizeof wanted.serial, c.serial);
        char name[SERIAL_PORT_PATH_MAX];
        EXPECT_EQ(serial_ports_find(roots(), wanted, name, sizeof name), c.count) << c.wanted << " " << c.serial;
        EXPECT_EQ(std::string(name), c.first) << c.wanted << " " << c.serial;
    }
}

// A port another program holds a lock on, as the kernel's table of file locks shows it (every
// user may read it): the lock's process, by the node's device and inode; a lock that waits, or on
// another file, is no one's hold on the port.
TEST_F(SerialPortTree, APortLockedByAnotherProgramShowsItsProcess)
{
    struct stat node {};
    ASSERT_EQ(::stat((dev / "ttyUSB0").c_str(), &node), 0);
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(node.st_dev), ::minor(node.st_dev),
                  static_cast<unsigned long long>(node.st_ino));
    const std::string other = std::string(file) + "9";
    write(root / "locks", "1: POSIX  ADVISORY  WRITE 77 " + other + " 0 EOF\n" +
                              "2: FLOCK  ADVISORY  WRITE 4321 " + file + " 0 EOF\n" +
                              "2: -> FLOCK  ADVISORY  WRITE 999 " + file + " 0 EOF\n");
    locks_text = (root / "locks").string();
    for (const std::vector<std::string>& port : listed()) {
        EXPECT_EQ(port[7], port[0] == (dev / "ttyUSB0").string() ? "pid 4321" : "") << port[0];
    }
    SerialPortInfo port;
    ASSERT_TRUE(serial_port_describe(roots(), (dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0").c_str(),
                                     port));
    EXPECT_EQ(std::string(port.held), "pid 4321");

    write(root / "locks", "2: -> FLOCK  ADVISORY  WRITE 999 " + std::string(file) + " 0 EOF\n");
    ASSERT_TRUE(serial_port_describe(roots(), (dev / "ttyUSB0").c_str(), port));
    EXPECT_EQ(std::string(port.held), "") << "a lock that waits holds nothing";
}

// Since the serial core has a bus of its own (serial-base), an on-board UART's tty hangs off a
// port device bound to the core's driver "port", under a controller device bound to "ctrl",
// under the UART's device: the driver shown is the UART's, as on kernels before it. Legacy slots
// with no UART stay out as before; the ports laid out the older way keep their drivers.
TEST_F(SerialPortTree, OnBoardUartsOnTheSerialCoresBusShowTheirUartsDriver)
{
    struct Uart {
        const char* tty;
        fs::path device;  // the UART's own device
        const char* driver;
        const char* controller;  // the serial core's devices under it, as the kernel names them
        const char* port;
        const char* type;
    };
    const std::vector<Uart> uarts = {
        {"ttyS4", sys / "devices/pnp0/00:05", "pnp/drivers/serial", "00:05:0", "00:05:0.0", "4\n"},
        {"ttyS5", sys / "devices/platform/serial8250", "platform/drivers/serial8250", "serial8250:0",
         "serial8250:0.5", "4\n"},
        {"ttyS6", sys / "devices/platform/serial8250", "platform/drivers/serial8250", "serial8250:0",
         "serial8250:0.6", "0\n"},
        {"ttyAMA0", sys / "devices/platform/soc/fe201000.serial", "amba/drivers/uart-pl011", "fe201000.serial:0",
         "fe201000.serial:0.0", ""},
    };
    for (const Uart& uart : uarts) {
        if (!fs::exists(uart.device / "driver")) {
            bind(uart.device, uart.driver);
        }
        const fs::path controller = uart.device / uart.controller;
        if (!fs::exists(controller / "driver")) {
            bind(controller, "serial-base/drivers/ctrl");
        }
        class_tty(controller / uart.port, uart.tty, "serial-base/drivers/port");
        if (uart.type[0] != '\0') {
            write(controller / uart.port / "tty" / uart.tty / "type", uart.type);
        }
        write(dev / uart.tty, "");
    }
    const std::map<std::string, std::string> expected = {
        {"ttyACM0", "cdc_acm"}, {"ttyAMA0", "uart-pl011"}, {"ttyS0", "serial"},       {"ttyS4", "serial"},
        {"ttyS5", "serial8250"}, {"ttyUSB0", "ftdi_sio"},   {"ttyUSB1", "ch341-uart"},
    };
    std::map<std::string, std::string> drivers;
    for (const std::vector<std::string>& port : listed()) {
        drivers[fs::path(port[0]).filename().string()] = port[5];
    }
    EXPECT_EQ(drivers, expected);

    // A port named on the command line is described the same way.
    SerialPortInfo port;
    ASSERT_TRUE(serial_port_describe(roots(), (dev / "ttyS5").c_str(), port));
    EXPECT_EQ(std::string(port.driver), "serial8250");
}

// A UUCP lock file, LCK.. and the node's name in the lock directory, as serial programs take
// them: the process it names, in the HDB form (ten characters and a line end) or near it, while
// that process lives and is not this one. Anything else holds nothing: no file, no number, a
// number that is no process's (0 and -1 would name a whole group of processes to kill(), a
// number past pid_t's range another process once cut down), a FIFO put in its place (which
// must not keep the reader waiting). A port named by a link is locked by its node's name.
TEST_F(SerialPortTree, AUucpLockFileNamesALiveHolder)
{
    const fs::path lock_dir = root / "lock";
    fs::create_directories(lock_dir);
    const std::string lock_dir_path = lock_dir.string();
    const fs::path lock_file = lock_dir / "LCK..ttyUSB0";
    const long other = static_cast<long>(::getppid());
    const long ours = static_cast<long>(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const long dead = static_cast<long>(child);
    const auto hdb = [](long pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", pid);
        return std::string(text);
    };

    struct Case {
        std::string text;
        long holder;
    };
    const std::vector<Case> cases = {
        {hdb(other), other},
        {std::to_string(other), other},
        {std::to_string(other) + "\n", other},
        {"  " + std::to_string(other) + " minicom root\n", other},
        {hdb(ours), 0},
        {hdb(dead), 0},
        {"", 0},
        {"\n", 0},
        {"garbage\n", 0},
        {"12ab\n", 0},
        {hdb(0), 0},
        {hdb(-1), 0},
        {"4294967297\n", 0},
        {"99999999999999999999999\n", 0},
    };
    const fs::path by_id = dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0";
    for (const Case& c : cases) {
        write(lock_file, c.text);
        for (const fs::path& name : {dev / "ttyUSB0", by_id}) {
            EXPECT_EQ(serial_port_lock_file_holder(lock_dir_path.c_str(), name.c_str()), c.holder)
                << "'" << c.text << "' for " << name;
        }
        EXPECT_EQ(serial_port_lock_file_holder(lock_dir_path.c_str(), (dev / "ttyUSB1").c_str()), 0)
            << "another port's lock file";
    }

    fs::remove(lock_file);
    EXPECT_EQ(serial_port_lock_file_holder(lock_dir_path.c_str(), (dev / "ttyUSB0").c_str()), 0) << "no lock file";
    ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
    EXPECT_EQ(serial_port_lock_file_holder(lock_dir_path.c_str(), (dev / "ttyUSB0").c_str()), 0) << "a FIFO";
    fs::remove(lock_file);
    EXPECT_EQ(serial_port_lock_file_holder("/nonexistent/lock", (dev / "ttyUSB0").c_str()), 0) << "no lock directory";
}

// The listing shows a lock file's holder as it shows a lock's.
TEST_F(SerialPortTree, APortWithALockFileShowsItsProcess)
{
    const long other = static_cast<long>(::getppid());
    write(root / "lock/LCK..ttyUSB1", std::to_string(other) + "\n");
    lock_dir_text = (root / "lock").string();
    for (const std::vector<std::string>& port : listed()) {
        EXPECT_EQ(port[7], port[0] == (dev / "ttyUSB1").string() ? "pid " + std::to_string(other) : "") << port[0];
    }
    SerialPortInfo port;
    ASSERT_TRUE(serial_port_describe(roots(), (dev / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0").c_str(),
                                     port));
    EXPECT_EQ(std::string(port.held), "pid " + std::to_string(other));
}

}  // namespace
