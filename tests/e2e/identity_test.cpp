// The device followed by what it is, the real bridge on real pseudo-terminals: another device at
// the port's name is not taken, a line with no identity is, and a device named by its identity
// is found again under another name.
//
// What the bridge knows of a port's device it reads from sysfs. Here the bridge gets a sysfs tree
// of the test's own, laid out as the kernel lays it out, mounted over /sys for the bridge's
// process alone (a user and mount namespace of its own, made by unshare before the bridge is
// exec'd, so its pid is the one started): the bridge itself has no way to be pointed elsewhere.
// In that tree, a pseudo-terminal's device number stands for a USB adapter's tty. Linux only:
// the Windows build reads SetupAPI, which wine does not fill with USB devices.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The device numbers' place in sysfs, and the USB devices on one bus.
constexpr char USB_BUS[] = "devices/pci0000:00/0000:00:14.0/usb1";

struct UsbAdapter {
    const char* vendor;
    const char* product;
    const char* serial;  // "" for none
};

constexpr UsbAdapter FTDI_A = {"0403", "6001", "A10KXYZ"};
constexpr UsbAdapter FTDI_B = {"0403", "6001", "B20QRST"};
constexpr UsbAdapter CH340 = {"1a86", "7523", ""};
// A serial number as a device may give it: a terminal's escape sequence, a bell, a tab, a byte
// that is not UTF-8. The bridge prints it escaped, as ESCAPED_SERIAL.
constexpr UsbAdapter ODD = {"0403", "6001", "A\x1b[2J\x07\tB\xff"};
constexpr char ESCAPED_SERIAL[] = "A\\x1b[2J\\x07\\tB\\xff";

// A sysfs tree in a directory of its own, removed at the end.
class SysTree {
public:
    SysTree()
    {
        std::string name = (fs::temp_directory_path() / "combridge-sys-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
        }
        root_ = name;
        fs::create_directories(root_ / "dev/char");
        fs::create_directories(root_ / "class/tty");
    }
    ~SysTree()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    SysTree(const SysTree&) = delete;
    SysTree& operator=(const SysTree&) = delete;

    const fs::path& root() const { return root_; }

    // The USB adapter `adapter` in USB socket `socket`, its tty `tty` standing at the device number
    // of `line`'s pseudo-terminal, and named, as its uevent says, by that pseudo-terminal's node.
    void plug(const std::string& tty, int socket, const UsbAdapter& adapter, const Device& line) const
    {
        const std::string usb = std::string(USB_BUS) + "/1-" + std::to_string(socket);
        write(usb + "/idVendor", adapter.vendor);
        write(usb + "/idProduct", adapter.product);
        if (adapter.serial[0] != '\0') {
            write(usb + "/serial", adapter.serial);
        }
        const std::string port = usb + "/1-" + std::to_string(socket) + ":1.0/" + tty;
        const std::string tty_dir = port + "/tty/" + tty;
        fs::create_directories(root_ / "bus/usb-serial/drivers/ftdi_sio");
        fs::create_directories(root_ / port);
        relink(fs::relative(root_ / "bus/usb-serial/drivers/ftdi_sio", root_ / port), root_ / port / "driver");
        write(tty_dir + "/uevent", "DEVNAME=" + line.slave_path().substr(std::string("/dev/").size()));
        relink(fs::relative(root_ / port, root_ / tty_dir), root_ / tty_dir / "device");
        relink("../../" + tty_dir, root_ / "class/tty" / tty);
        numbers_[tty] = number(line);
        relink("../../" + tty_dir, root_ / "dev/char" / numbers_[tty]);
    }

    // The tty `tty` and the device number it stood at are no longer any device's.
    void unplug(const std::string& tty) const
    {
        fs::remove(root_ / "class/tty" / tty);
        fs::remove(root_ / "dev/char" / numbers_[tty]);
    }

    // The wrapper that starts a bridge with this tree as its /sys.
    std::vector<std::string> wrap() const
    {
        return {"unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
                "mount --bind \"$0\" /sys && exec \"$@\"", root_.string()};
    }

private:
    static std::string number(const Device& line)
    {
        struct stat status {};
        if (::stat(line.slave_path().c_str(), &status) != 0) {
            ADD_FAILURE() << "stat " << line.slave_path();
        }
        return std::to_string(::major(status.st_rdev)) + ":" + std::to_string(::minor(status.st_rdev));
    }
    void write(const std::string& relative, const std::string& text) const
    {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text << "\n";
    }
    static void relink(const fs::path& target, const fs::path& link)
    {
        std::error_code ignored;
        fs::remove(link, ignored);
        fs::create_symlink(target, link);
    }

    fs::path root_;
    mutable std::map<std::string, std::string> numbers_;  // each tty's device number, as plugged
};

// Whether this machine lets a process have a mount namespace of its own (a container may not).
bool namespaces_available()
{
    const SysTree tree;
    std::vector<std::string> words = tree.wrap();
    words.emplace_back("true");
    return run_program(words, (tree.root() / "unshare").string(), launch().patience).status == 0;
}

#define SKIP_WITHOUT_NAMESPACES()                                                                             \
    do {                                                                                                      \
        if (launch().wine) {                                                                                  \
            GTEST_SKIP() << "a USB identity is read from sysfs: the Linux build's alone";                     \
        }                                                                                                     \
        if (!namespaces_available()) {                                                                        \
            GTEST_SKIP() << "no user and mount namespace here (unshare -Urm fails): the sysfs tree cannot be " \
                            "given to the bridge";                                                            \
        }                                                                                                     \
    } while (false)

// The bridge on a USB adapter's port, named by a link as an operator names it; the adapter pulled
// out, and another line put at that name: no identity at all (a stranger's pseudo-terminal),
// another adapter, the same model with another serial number. None is taken, each said once
// with what was expected and what was found; its line is left as it was. The adapter put back,
// at yet another pseudo-terminal, is taken.
TEST(Identity, AnotherDeviceAtThePortsNameIsNotTaken)
{
    SKIP_WITHOUT_NAMESPACES();
    struct Case {
        const char* what;
        const UsbAdapter* stranger;  // null: a line with no USB identity
        std::string found;
    };
    const std::vector<Case> cases = {
        {"a stranger's pseudo-terminal", nullptr, "no USB identity"},
        {"another adapter", &CH340, "usb:1a86:7523"},
        {"the same model, another serial number", &FTDI_B, "usb:0403:6001:B20QRST"},
        {"the same model, a serial number of control characters", &ODD,
         std::string("usb:0403:6001:") + ESCAPED_SERIAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SysTree tree;
        auto device = std::make_unique<Device>();
        tree.plug("ttyUSB0", 1, FTDI_A, *device);
        device->link_at(launch().device_link);
        Controller controller;
        Bridge bridge(Console::PIPE, {}, {}, launch().port_name, tree.wrap());
        ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();

        device->hang_up();
        tree.unplug("ttyUSB0");
        unlink(launch().device_link.c_str());
        const std::string waiting =
            "Waiting for serial port " + launch().port_name + "\nThe port is not there (error 2).\n";
        ASSERT_TRUE(bridge.wait_for(waiting, launch().patience)) << bridge.output();

        Device stranger;
        if (c.stranger != nullptr) {
            tree.plug("ttyUSB0", 2, *c.stranger, stranger);
        }
        const termios before = stranger.line_settings();
        stranger.link_at(launch().device_link);
        const std::string refused = "Serial port " + launch().port_name + " is another device now (" + c.found +
                                    ", not usb:0403:6001:A10KXYZ): not taken\n";
        ASSERT_TRUE(bridge.wait_for(refused, launch().patience)) << bridge.output();
        // Looked at again every half second, said no more, and never opened.
        controller.send(datagram({0x02}));
        EXPECT_TRUE(bridge.wait_for("Dropping frames for the device until its port is back\n", launch().patience));
        EXPECT_EQ(hex(stranger.drain(Millis(1200))), hex({}));
        EXPECT_EQ(occurrences(bridge.output(), refused), 1U) << bridge.output();
        EXPECT_EQ(occurrences(bridge.output(), opened_text(launch().port_name)), 1U) << bridge.output();
        const termios after = stranger.line_settings();
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the stranger's line was set";
        EXPECT_EQ(after.c_iflag, before.c_iflag) << "the stranger's line was set";
        EXPECT_FALSE(stranger.exclusive());

        // The adapter back, at another pseudo-terminal: the same device, taken.
        Device back;
        tree.plug("ttyUSB0", 1, FTDI_A, back);
        back.link_at(launch().device_link);
        ASSERT_TRUE(bridge.wait_for_count(opened_text(launch().port_name), 2, launch().patience)) << bridge.output();
        read_round_trip(back, controller);
        EXPECT_EQ(bridge.output().find("no USB identity to tell it"), std::string::npos) << bridge.output();
        EXPECT_FALSE(bridge.wait_exit(Millis(0)));
    }
}

// A line with no identity (a pseudo-terminal, as a virtual line or a simulated device is) cannot
// be told from another at its name: the line back at its name is taken, as it always was, and
// says so after its two lines.
TEST(Identity, ALineWithNoIdentityIsTakenAndSaysSo)
{
    SKIP_WITHOUT_NAMESPACES();
    const SysTree tree;
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(Console::PIPE, {}, {}, launch().port_name, tree.wrap());
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
    device.hang_up();
    Device stranger;
    stranger.link_at(launch().device_link);
    const std::string taken = opened_text(launch().port_name) + "Serial port " + launch().port_name +
                              " has no USB identity to tell it from another line at that name: taken as it is\n";
    ASSERT_TRUE(bridge.wait_for(taken, launch().patience)) << bridge.output();
    read_round_trip(stranger, controller);
}

// PORT as the device's identity: the one port that is it is opened and said by its name; pulled
// out and plugged into another socket it comes back under another name, where it is found.
TEST(Identity, ADeviceNamedByItsIdentityIsFoundUnderANewName)
{
    SKIP_WITHOUT_NAMESPACES();
    const SysTree tree;
    auto device = std::make_unique<Device>();
    Device other;
    // Made now, so that its name is not the one the first frees.
    Device back;
    tree.plug("ttyUSB0", 1, FTDI_A, *device);
    tree.plug("ttyUSB1", 2, FTDI_B, other);
    Controller controller;
    Bridge bridge(Console::PIPE, {}, {}, "usb:0403:6001:A10KXYZ", tree.wrap());
    ASSERT_TRUE(bridge.wait_for(startup_text(device->slave_path()), launch().patience)) << bridge.output();
    read_round_trip(*device, controller);

    device->hang_up();
    tree.unplug("ttyUSB0");
    ASSERT_TRUE(bridge.wait_for("Waiting for serial port usb:0403:6001:A10KXYZ\nNo serial port is that device.\n",
                                launch().patience))
        << bridge.output();
    tree.plug("ttyUSB2", 3, FTDI_A, back);
    ASSERT_TRUE(bridge.wait_for(opened_text(back.slave_path()), launch().patience)) << bridge.output();
    read_round_trip(back, controller);
    EXPECT_EQ(hex(other.drain(Millis(100))), hex({})) << "the other adapter of the same model was written to";
}

// No port is the device, or more than one: a start-up error on standard error that lists the
// candidates, with the exit code of a port that cannot be opened; with --wait, none is waited
// for, but more than one is still an error.
TEST(Identity, NoneOrSeveralPortsThatAreTheDeviceEndTheStart)
{
    SKIP_WITHOUT_NAMESPACES();
    const SysTree tree;
    Device a;
    Device b;
    Device ch340;
    tree.plug("ttyUSB0", 1, FTDI_A, a);
    tree.plug("ttyUSB1", 2, FTDI_B, b);
    tree.plug("ttyUSB2", 3, CH340, ch340);
    struct Case {
        std::vector<std::string> arguments;
        const char* port;
        std::string said;
    };
    // The candidates in the order of their ttys' names, each by the node its tty's uevent names.
    const std::string both = "  " + a.slave_path() + "\tusb:0403:6001:A10KXYZ\n  " + b.slave_path() +
                             "\tusb:0403:6001:B20QRST\n";
    const std::string several =
        "combridge: 2 serial ports are the USB device usb:0403:6001; name one by its serial number, or by its "
        "port's name or link:\n" +
        both;
    const std::vector<Case> cases = {
        {{}, "usb:0403:6001:C30XXXX",
         "combridge: no serial port is the USB device usb:0403:6001:C30XXXX; the USB serial ports here:\n" + both +
             "  " + ch340.slave_path() + "\tusb:1a86:7523\n"},
        {{}, "usb:0403:6001", several},
        {{"--wait"}, "usb:0403:6001", several},
    };
    for (const Case& c : cases) {
        Bridge bridge(Console::PIPE, {}, c.arguments, c.port, tree.wrap());
        EXPECT_EQ(bridge.wait_exit(launch().patience), std::optional<int>(1)) << c.port << "\n" << bridge.output();
        EXPECT_EQ(bridge.output(), "UDP socket binded\n" + c.said) << c.port;
    }
    Bridge waiting(Console::PIPE, {}, {"--wait"}, "usb:0403:6001:C30XXXX", tree.wrap());
    EXPECT_TRUE(waiting.wait_for("UDP socket binded\nWaiting for serial port usb:0403:6001:C30XXXX\n"
                                 "No serial port is that device.\n",
                                 launch().patience))
        << waiting.output();
    EXPECT_FALSE(waiting.wait_exit(Millis(300)));

    // Not a device's identity at all: the command line is wrong.
    Bridge wrong(Console::PIPE, {}, {}, "usb:0403", tree.wrap());
    EXPECT_EQ(wrong.wait_exit(launch().patience), std::optional<int>(4)) << wrong.output();
    EXPECT_EQ(wrong.output().rfind("combridge: 'usb:0403' is no USB identity", 0), 0U) << wrong.output();
}

// Whether `line` holds a control character (C0 or DEL) other than a tab, or a byte that is never
// UTF-8: what a device's serial number would put on a terminal or in a script's fields.
bool holds_raw_control(const std::string& line)
{
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F || byte == 0xFF;
    });
}

// A serial number of control characters and a byte that is not UTF-8 is printed escaped wherever
// the bridge prints it: in --list, whose lines keep their eight fields, and in the candidates of
// a device's identity, whose lines keep their two; so is the operator's PORT said back.
TEST(Identity, WhatADeviceSaysIsPrintedEscaped)
{
    SKIP_WITHOUT_NAMESPACES();
    const SysTree tree;
    Device plain;
    Device odd;
    tree.plug("ttyUSB0", 1, FTDI_A, plain);
    tree.plug("ttyUSB1", 2, ODD, odd);

    std::vector<std::string> words = tree.wrap();
    words.push_back(launch().bridge);
    words.emplace_back("--list");
    const ProgramRun list = run_program(words, (tree.root() / "list").string(), launch().patience);
    EXPECT_EQ(list.status, 0) << list.errors;
    std::size_t listed = 0;
    for (const std::string& line : lines_in(list.output)) {
        EXPECT_FALSE(holds_raw_control(line)) << line;
        const std::vector<std::string> fields = [&] {
            std::vector<std::string> all(1);
            for (const char c : line) {
                if (c == '\t') {
                    all.emplace_back();
                } else {
                    all.back() += c;
                }
            }
            return all;
        }();
        ASSERT_EQ(fields.size(), 8U) << line;
        if (fields[0] == odd.slave_path()) {
            ++listed;
            EXPECT_EQ(fields[1], "0403:6001") << line;
            EXPECT_EQ(fields[2], ESCAPED_SERIAL) << line;
            EXPECT_EQ(fields[5], "ftdi_sio") << line;
        }
    }
    EXPECT_EQ(listed, 1U) << list.output;

    const std::string candidates = "  " + plain.slave_path() + "\tusb:0403:6001:A10KXYZ\n  " + odd.slave_path() +
                                   "\tusb:0403:6001:" + ESCAPED_SERIAL + "\n";
    struct Case {
        const char* port;
        std::string said;
    };
    const Case cases[] = {
        {"usb:0403:6001",
         "combridge: 2 serial ports are the USB device usb:0403:6001; name one by its serial number, or by its "
         "port's name or link:\n" +
             candidates},
        {"usb:0403:6001:X\x1b[2J\xff",
         "combridge: no serial port is the USB device usb:0403:6001:X\\x1b[2J\\xff; the USB serial ports here:\n" +
             candidates},
    };
    for (const Case& c : cases) {
        Bridge bridge(Console::PIPE, {}, {}, c.port, tree.wrap());
        EXPECT_EQ(bridge.wait_exit(launch().patience), std::optional<int>(1)) << bridge.output();
        EXPECT_EQ(bridge.output(), "UDP socket binded\n" + c.said);
        for (const std::string& line : lines_in(bridge.output())) {
            EXPECT_FALSE(holds_raw_control(line)) << line;
        }
    }
}

}  // namespace
}  // namespace e2e
