// The bridge's start: its start-up text, the failures that end it there, and its command line:
// a port named at run time, other UDP ports, and the answers that start nothing.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "fixtures.h"

namespace e2e {
namespace {

TEST_F(Running, StartUpTextComesFirstAndAlone)
{
    EXPECT_EQ(bridge->output(), startup_text());
}

// Set-up failures: each ends the bridge with its message and exit code.
struct StartupFailure {
    const char* name;
    bool native_only;
    std::function<void(const Device&, const std::string& link)> arrange;
    std::string last_line;
    int exit_code;
    bool port_is_controlling_terminal = false;  // see Bridge's constructor
};

void PrintTo(const StartupFailure& c, std::ostream* os)
{
    *os << c.name;
}

class StartupFailures : public ::testing::TestWithParam<StartupFailure> {};

TEST_P(StartupFailures, EndWithTheirMessageAndCode)
{
    const StartupFailure& c = GetParam();
    if (c.native_only && launch().wine) {
        GTEST_SKIP() << "needs the Linux build";
    }
    Device device;
    c.arrange(device, launch().device_link);
    Bridge bridge(Console::PIPE, c.port_is_controlling_terminal ? device.slave_path() : std::string());
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, c.exit_code);
    EXPECT_EQ(bridge.output(), "UDP socket binded\n" + c.last_line);
}

int held_fd = -1;

INSTANTIATE_TEST_SUITE_P(
    Bridge, StartupFailures,
    ::testing::Values(
        StartupFailure{"missing_port", false,
                       [](const Device&, const std::string& link) { unlink(link.c_str()); },
                       "CreateFile failed with error 2.\n", 1},
        StartupFailure{"not_a_terminal", true,
                       [](const Device&, const std::string& link) {
                           unlink(link.c_str());
                           ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
                       },
                       "GetCommState failed with error 25.\n", 2},
        StartupFailure{"port_held_by_another_program", true,
                       [](const Device& device, const std::string& link) {
                           device.link_at(link);
                           // Another serial program's lock (root passes TIOCEXCL, not the lock).
                           if (held_fd >= 0) {
                               close(held_fd);
                           }
                           held_fd = open(device.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                           ASSERT_GE(held_fd, 0);
                           ASSERT_EQ(flock(held_fd, LOCK_EX | LOCK_NB), 0);
                       },
                       "CreateFile failed with error 11.\n", 1},
        // A terminal keeps its settings from a process group that no shell controls any more.
        StartupFailure{"settings_refused", true,
                       [](const Device& device, const std::string& link) { device.link_at(link); },
                       "SetCommState failed with error 5.\n", 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BindFailure, WaitsForOneCharacterThenEnds)
{
    const int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback_address(CONTROLLER_LISTEN_PORT);
    ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    Device device;
    device.link_at(launch().device_link);
    Bridge bridge;
    EXPECT_TRUE(bridge.wait_for("Binding error!\n", launch().patience)) << bridge.output();
    EXPECT_FALSE(bridge.wait_exit(quiet())) << "ended without waiting for the operator";
    bridge.type("\n");
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(bridge.output(), "Binding error!\n");
    close(squatter);
}

struct CommandLine {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;  // standard output and error, as one
};

void PrintTo(const CommandLine& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLines : public ::testing::TestWithParam<CommandLine> {};

// Port 8888 is held meanwhile: a bridge that tried to bind it would say "Binding error!" and
// wait, so the answer shows that nothing was bound; and no device is linked, so nothing was
// opened either (that would end with "CreateFile failed"). The command line is each case's alone,
// with no PORT added.
TEST_P(CommandLines, AnswerWithoutOpeningAnything)
{
    const CommandLine& c = GetParam();
    const int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback_address(CONTROLLER_LISTEN_PORT);
    ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    unlink(launch().device_link.c_str());
    Bridge bridge(Console::PIPE, {}, c.arguments, "");
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, c.exit_code);
    EXPECT_EQ(bridge.output(), c.output);
    close(squatter);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, CommandLines,
    ::testing::Values(
        CommandLine{"version", {"--version"}, 0, "combridge " E2E_VERSION "\n"},
        CommandLine{"version_short", {"-V"}, 0, "combridge " E2E_VERSION "\n"},
        CommandLine{"repeated_option", {"--trace", "a.trace", "--trace=b.trace"}, 4,
                    "combridge: --trace is given more than once\n" + USAGE},
        CommandLine{"unknown_option", {"--bogus"}, 4, "combridge: unknown option '--bogus'\n" + USAGE},
        CommandLine{"second_name", {"COM7", "COM8"}, 4, "combridge: one port only, 'COM8' is a second\n" + USAGE},
        CommandLine{"missing_value", {"--listen-port"}, 4, "combridge: --listen-port needs a value\n" + USAGE},
        CommandLine{"bad_port_number", {"--reply-port", "70000"}, 4,
                    "combridge: --reply-port takes a UDP port from 1 to 65535, not '70000'\n" + USAGE},
        CommandLine{"bad_port_number_after_equals", {"--listen-port=abc"}, 4,
                    "combridge: --listen-port takes a UDP port from 1 to 65535, not 'abc'\n" + USAGE},
        CommandLine{"same_ports", {"--listen-port", "5555"}, 4,
                    "combridge: the listen port and the reply port must differ\n" + USAGE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineHelp, ListsTheOptionsAndEnds)
{
    Bridge bridge(Console::PIPE, {}, {"--help"}, "");
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, 0);
    const std::string& text = bridge.output();
    ASSERT_EQ(text.rfind(USAGE, 0), 0U) << text;
    // And the port it opens when told none: the one this build was configured with.
    const std::string built_in = "PORT (default: " + launch().built_in_port + ")";
    EXPECT_NE(text.find(built_in), std::string::npos) << built_in << " missing from:\n" << text;
    // Each option is explained after the usage line, which names them all.
    const std::string explained = text.substr(USAGE.size());
    for (const char* option : {"--rtscts", "--wait", "--listen-port N", "--reply-port N", "--trace FILE",
                               "--capture FILE", "--list", "-h, --help", "-V, --version"}) {
        EXPECT_NE(explained.find(option), std::string::npos) << option << " missing from:\n" << text;
    }
    // Windows programs take "/?" for their help, and so does the bridge there; elsewhere it is a
    // path, named as the port.
    const bool slash_help = launch().wine;
    EXPECT_EQ(explained.find("/?") != std::string::npos, slash_help) << text;

    // The short forms print the same and end the same way.
    std::vector<std::string> short_forms = {"-h"};
    if (slash_help) {
        short_forms.emplace_back("/?");
    }
    for (const std::string& form : short_forms) {
        Bridge again(Console::PIPE, {}, {form}, "");
        const auto again_code = again.wait_exit(launch().patience);
        ASSERT_TRUE(again_code) << form << " still running: " << again.output();
        EXPECT_EQ(*again_code, 0) << form;
        EXPECT_EQ(again.output(), text) << form;
    }
}

// Where the device's line is found under wine: a COM name is a link in the prefix's dosdevices.
struct NamedPort {
    std::string name;  // as given on the command line
    std::string link;  // where the test links the device for it
};

// Under wine a one-digit and a two-digit COM name: Windows opens COM10 and above only by their
// device form (\\.\COM12), which the bridge makes of the bare name; the name is printed as given.
// Natively another path, and a name that begins with '-' (in the working directory), which the
// command line takes only after "--".
std::vector<NamedPort> other_ports()
{
    if (launch().wine) {
        const std::string& link = launch().device_link;
        const std::string devices = link.substr(0, link.rfind('/'));
        return {{"COM7", devices + "/com7"}, {"COM12", devices + "/com12"}};
    }
    return {{launch().device_link + "-other", launch().device_link + "-other"},
            {"-combridge-e2e-device", "-combridge-e2e-device"}};
}

TEST(CommandLinePort, IsOpenedInPlaceOfTheBuiltInOne)
{
    for (const NamedPort& port : other_ports()) {
        unlink(launch().device_link.c_str());
        Device device;
        device.link_at(port.link);
        Controller controller;
        Bridge bridge(Console::PIPE, {}, {}, port.name);
        ASSERT_TRUE(bridge.wait_for(startup_text(port.name), launch().patience)) << bridge.output();
        controller.send({0xDF, 0x01, 0x00, 0x00});
        ASSERT_EQ(hex(device.read(3, launch().patience)), hex({0x01, 0x00, 0x00})) << port.name;
        device.write({0x07});
        const auto reply = controller.receive(launch().patience);
        ASSERT_TRUE(reply) << port.name;
        EXPECT_EQ(hex(*reply), hex({0x13, 0x07})) << port.name;
        bridge.stop();
        unlink(port.link.c_str());
    }
}

// Told no PORT, the bridge takes its built-in one. Port 8888 is held, so that it stops at
// "Binding error!" before it opens any port, whatever ports this machine has; the header of the
// trace, written before that (here on standard error), names the port it took. Where the built-in
// port is the launch's own (COM5 under wine), it is also seen opened and carrying a read.
TEST(CommandLinePort, NoneNamedTakesTheBuiltInOne)
{
    {
        const int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local = loopback_address(CONTROLLER_LISTEN_PORT);
        ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        Bridge bridge(Console::PIPE, {}, {"--trace", "-"}, "");
        EXPECT_TRUE(bridge.wait_for("Binding error!", launch().patience)) << bridge.output();
        bridge.type("\n");
        const auto code = bridge.wait_exit(launch().patience);
        close(squatter);
        ASSERT_TRUE(code) << "still running: " << bridge.output();
        EXPECT_EQ(*code, 1);
        const std::string header = "# combridge " E2E_VERSION " trace of " + launch().built_in_port + ", started ";
        if (launch().wine) {
            // The trace and the console's output have a writer each there: no order between them.
            EXPECT_NE(bridge.output().find(header), std::string::npos) << bridge.output();
        } else {
            EXPECT_EQ(bridge.output().rfind(header, 0), 0U) << bridge.output();
        }
    }
    if (launch().built_in_port != launch().port_name) {
        return;  // the device cannot be put where the bridge would open it
    }
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(Console::PIPE, {}, {}, "");
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
    read_round_trip(device, controller);
}

// Other UDP ports, so that one machine can run a bridge per device. Neither 8888 nor 5555 is
// touched: both are held by the test meanwhile. The two others are ports no one else holds: the
// reply port the test's controller is bound to, the listen port one the kernel had free a moment
// before.
TEST(CommandLinePorts, ListenAndReplyWhereTheyAreTold)
{
    BoundSocket squatters[2] = {BoundSocket(CONTROLLER_LISTEN_PORT), BoundSocket(CONTROLLER_REPLY_PORT)};
    ASSERT_TRUE(squatters[0].bound && squatters[1].bound) << std::strerror(errno);
    const BoundSocket controller_socket(0);
    ASSERT_TRUE(controller_socket.bound) << std::strerror(errno);
    const int controller = controller_socket.fd;
    const std::uint16_t REPLY = controller_socket.port();
    const std::uint16_t LISTEN = BoundSocket(0).port();
    ASSERT_NE(LISTEN, 0);
    ASSERT_NE(REPLY, 0);

    Device device;
    device.link_at(launch().device_link);
    Bridge bridge(Console::PIPE, {}, {"--listen-port", std::to_string(LISTEN), "--reply-port=" + std::to_string(REPLY)});
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();

    const Bytes read = {0xDF, 0x01, 0x00, 0x00};
    const sockaddr_in bridge_address = loopback_address(LISTEN);
    ASSERT_EQ(sendto(controller, read.data(), read.size(), 0, reinterpret_cast<const sockaddr*>(&bridge_address),
                     sizeof bridge_address),
              static_cast<ssize_t>(read.size()));
    ASSERT_EQ(hex(device.read(3, launch().patience)), hex({0x01, 0x00, 0x00}));
    device.write({0x07});
    pollfd pfd{controller, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, static_cast<int>(launch().patience.count())), 1) << "no reply on " << REPLY;
    std::uint8_t reply[8] = {};
    const ssize_t n = recv(controller, reply, sizeof reply, 0);
    EXPECT_EQ(hex(Bytes(reply, reply + std::max<ssize_t>(n, 0))), hex({0x13, 0x07}));
    bridge.stop();
    // Free before the bridge goes: under wine its going waits for 8888 to be free.
    squatters[0].release();
    squatters[1].release();
}

}  // namespace
}  // namespace e2e
