// Names as the operator typed them, whatever their letters: a trace, a capture and the device's
// port named with letters outside ASCII (and, on Windows, outside any ANSI code page) are made
// and opened under exactly those names; --list of a port that is not there says so and fails.
// And what the bridge prints on standard output into a file: under wine every line ends in
// "\r\n", none in "\r\r\n"; natively "\n", but for the one text of its own that ends in "\r\n".

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace e2e {
namespace {

// Letters of two alphabets: Polish ones, of no one ANSI code page with the Japanese ones.
const std::string NAME_LETTERS = "\xC5\x81\xC3\xB3\x64\xC5\xBA-\xE6\x97\xA5\xE6\x9C\xAC";  // Łódź-日本

bool file_exists(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Whether the file at `path` holds `text`, and `then` after it, within `bound`; looked at every
// 10 ms.
bool wait_for_file_text(const std::string& path, const std::string& text, Millis bound,
                        const std::string& then = {})
{
    for (Millis waited{0}; waited <= bound; waited += Millis(10)) {
        const std::string held = read_text(path);
        const std::size_t at = held.find(text);
        if (at != std::string::npos && held.find(then, at + text.size()) != std::string::npos) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

TEST(Names, RecordsAreMadeUnderTheNamesTyped)
{
    const TestFile trace = test_file(NAME_LETTERS + ".trace");
    const TestFile capture = test_file(NAME_LETTERS + ".pcapng");
    Rig rig;
    rig.start(recorded_console(), {"--trace", trace.for_bridge, "--capture", capture.for_bridge});
    rig.read_round_trip();
    end_by_request(*rig.bridge);
    EXPECT_TRUE(file_exists(trace.path)) << trace.path << "\n" << rig.bridge->output();
    EXPECT_TRUE(file_exists(capture.path)) << capture.path;
    const std::vector<std::string> lines = lines_of(trace.path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind(trace_header(), 0), 0U) << lines.front();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find(" ctl>dev ") != std::string::npos; }),
              lines.end())
        << read_text(trace.path);
    // A pcapng file begins with its section header block.
    EXPECT_EQ(read_text(capture.path).substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4));
    unlink(trace.path.c_str());
    unlink(capture.path.c_str());
}

// The port named by a path with those letters: a link to the device. Under wine, a path on the
// drive that maps the Linux root, which Windows opens as the port it leads to; wine takes no
// such letters in a device's own name (it maps only names such as COM5 to its dosdevices).
TEST(Names, APortNamedWithLettersOutsideAsciiOpens)
{
    const TestFile link = test_file(NAME_LETTERS + ".port");
    Device device;
    device.link_at(link.path);
    Controller controller;
    {
        Bridge bridge(Console::PIPE, {}, {}, link.for_bridge);
        // The name is said back escaped, as every name is: a backslash before t, n, r or x (under
        // wine, that of "\tests") as \x5c.
        std::string said;
        for (std::size_t at = 0; at < link.for_bridge.size(); ++at) {
            const char next = at + 1 < link.for_bridge.size() ? link.for_bridge[at + 1] : '\0';
            const bool escaped = link.for_bridge[at] == '\\' && std::string("tnrx").find(next) != std::string::npos;
            said += escaped ? std::string("\\x5c") : std::string(1, link.for_bridge[at]);
        }
        ASSERT_TRUE(bridge.wait_for(startup_text(said), launch().patience)) << bridge.output();
        read_round_trip(device, controller);
    }
    unlink(link.path.c_str());
}

TEST(Names, ListOfAPortThatIsNotThereFails)
{
    // COM7 is no name of the prefix (it names COM1 and COM5 at most); natively a path of nothing.
    const std::string port = launch().wine ? "COM7" : launch().device_link + "-not-there";
    if (launch().wine) {
        const std::string link = launch().device_link.substr(0, launch().device_link.rfind('/') + 1) + "com7";
        unlink(link.c_str());
    }
    Bridge bridge(Console::PIPE, {}, {"--list"}, port);
    EXPECT_EQ(bridge.wait_exit(launch().patience), std::optional<int>(1)) << bridge.output();
    const std::string said = "combridge: no port at '" + port + "'\n";
    const std::string& output = bridge.output();
    ASSERT_GE(output.size(), said.size()) << output;
    EXPECT_EQ(output.substr(output.size() - said.size()), said);
    // And a port that is there is listed, with exit 0: natively the device, under the name the
    // link leads to; under wine the first port of the machine's listing, one that wine made
    // itself (a port that is only a link in the prefix's dosdevices, as the tests' COM5 is, is
    // no device name of the system's, which --list asks for).
    Device device;
    device.link_at(launch().device_link);
    std::string named = launch().port_name;
    std::string listed = device.slave_path();
    if (launch().wine) {
        Bridge all(Console::PIPE, {}, {"--list"}, "");
        EXPECT_EQ(all.wait_exit(launch().patience), std::optional<int>(0)) << all.output();
        named = all.output().substr(0, all.output().find('\t'));
        listed = named;
        if (all.output().find('\t') == std::string::npos) {
            GTEST_SKIP() << "wine made no port of its own here";
        }
    }
    Bridge present(Console::PIPE, {}, {"--list"}, named);
    EXPECT_EQ(present.wait_exit(launch().patience), std::optional<int>(0)) << present.output();
    EXPECT_EQ(present.output().find("no port at"), std::string::npos) << present.output();
    EXPECT_NE(present.output().find(listed + "\t"), std::string::npos) << present.output();
}

TEST(OutputLineEnds, StandardOutputInAFileEndsEveryLineAlike)
{
    const TestFile log = test_file("output-line-ends.log");
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    const std::string crc = "Recieved wrong CRC, calculated: df, recieved: a5";
    const std::string failure = "ReadFile() failed. Error code = ";
    {
        Bridge bridge(Console::PIPE, {}, {}, launch().port_name, {"sh", "-c", "exec \"$@\" >\"$0\"", log.path});
        ASSERT_TRUE(wait_for_file_text(log.path, "successfully reconfigured.", launch().patience))
            << read_text(log.path) << bridge.output();
        controller.send({0xA5, 0x01});
        ASSERT_TRUE(wait_for_file_text(log.path, crc, launch().patience)) << read_text(log.path);
        device.write({0x07});
        ASSERT_TRUE(wait_for_file_text(log.path, PRINTED_7.substr(0, PRINTED_7.size() - 1), launch().patience))
            << read_text(log.path);
        // The read failure's text ends its line in "\r\n" of its own.
        device.hang_up();
        ASSERT_TRUE(wait_for_file_text(log.path, failure, launch().patience, "\r\n")) << read_text(log.path);
        bridge.stop();
    }
    if (launch().wine) {
        // Its output went to the file: the Bridge cannot tell it bound the port.
        release_bridge_port_under_wine();
    }
    const std::string text = read_text(log.path);
    std::size_t line_ends = 0;
    std::size_t crlf = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n') {
            ++line_ends;
            crlf += at > 0 && text[at - 1] == '\r' ? 1U : 0U;
        }
    }
    EXPECT_EQ(text.find("\r\r"), std::string::npos) << text;
    EXPECT_GE(line_ends, 5U) << text;
    if (launch().wine) {
        EXPECT_EQ(crlf, line_ends) << text;
    } else {
        EXPECT_EQ(crlf, 1U) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 1) << text;
    }
    unlink(log.path.c_str());
}

}  // namespace
}  // namespace e2e
