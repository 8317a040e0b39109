#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/port_rules.h"

namespace {

// Whatever the last program left in the control block, the line comes out the same.
TEST(LineControl, EveryFieldIsSetWhateverWasLeft)
{
    LineControl clean;
    LineControl dirty;
    dirty.BaudRate = 9600;
    dirty.ByteSize = 7;
    dirty.Parity = 2;
    dirty.StopBits = 2;
    dirty.fBinary = false;
    dirty.fParity = true;
    dirty.fOutxCtsFlow = true;
    dirty.fOutxDsrFlow = true;
    dirty.fDtrControl = 2;
    dirty.fDsrSensitivity = true;
    dirty.fTXContinueOnXoff = false;
    dirty.fOutX = true;
    dirty.fInX = true;
    dirty.fErrorChar = true;
    dirty.fNull = true;
    dirty.fRtsControl = 3;
    dirty.fAbortOnError = true;

    struct Case {
        const char* name;
        LineControl start;
        bool rtscts;
        bool cts_flow;
        std::uint8_t rts_control;
    };
    const std::vector<Case> cases = {
        {"clean", clean, false, false, LINE_RTS_ON},
        {"left by a terminal program", dirty, false, false, LINE_RTS_ON},
        {"clean, --rtscts", clean, true, true, LINE_RTS_HANDSHAKE},
        {"left by a terminal program, --rtscts", dirty, true, true, LINE_RTS_HANDSHAKE},
    };
    for (const Case& c : cases) {
        LineControl line = c.start;
        LineOptions options;
        options.rtscts = c.rtscts;
        prepare_line_control(line, options);
        EXPECT_EQ(line.BaudRate, 115200U) << c.name;
        EXPECT_EQ(line.ByteSize, 8) << c.name;
        EXPECT_EQ(line.Parity, 0) << c.name;
        EXPECT_EQ(line.StopBits, 0) << c.name;
        EXPECT_TRUE(line.fBinary) << c.name;
        EXPECT_FALSE(line.fParity) << c.name;
        EXPECT_EQ(line.fOutxCtsFlow, c.cts_flow) << c.name;
        EXPECT_FALSE(line.fOutxDsrFlow) << c.name;
        EXPECT_EQ(line.fDtrControl, LINE_DTR_ON) << c.name;
        EXPECT_FALSE(line.fDsrSensitivity) << c.name;
        EXPECT_TRUE(line.fTXContinueOnXoff) << c.name;
        EXPECT_FALSE(line.fOutX) << c.name;
        EXPECT_FALSE(line.fInX) << c.name;
        EXPECT_FALSE(line.fErrorChar) << c.name;
        EXPECT_FALSE(line.fNull) << c.name;
        EXPECT_EQ(line.fRtsControl, c.rts_control) << c.name;
        EXPECT_FALSE(line.fAbortOnError) << c.name;
    }
}

TEST(DevicePath, ABareComNameGetsTheDevicePrefix)
{
    struct Case {
        const char* name;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"COM1", "\\\\.\\COM1"},
        {"COM5", "\\\\.\\COM5"},
        {"COM10", "\\\\.\\COM10"},
        {"com256", "\\\\.\\com256"},
        {"\\\\.\\COM12", "\\\\.\\COM12"},
        {"COM", "COM"},
        {"COMX", "COMX"},
        {"COM1:", "COM1:"},
        {"COM1x", "COM1x"},
        {"LPT1", "LPT1"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char path[64];
        ASSERT_TRUE(win32_device_path(c.name, path, sizeof path)) << c.name;
        EXPECT_EQ(std::string(path), c.path) << c.name;
    }
    // "\\.\COM123" and its terminating zero take 11 bytes.
    char tight[11];
    EXPECT_FALSE(win32_device_path("COM1234", tight, sizeof tight));
    EXPECT_TRUE(win32_device_path("COM123", tight, sizeof tight));
    EXPECT_EQ(std::string(tight), "\\\\.\\COM123");
}

// What a removed USB adapter, a powered-off device or a closed virtual line fail a read or a
// write with, directly or through the system's mapping of the driver's status; a missing file,
// a bad parameter or a time-out (121, 1121, 1460) is not the port going.
TEST(LossCodes, TellAPortGoneFromAFailureItOutlives)
{
    struct Case {
        unsigned long code;
        bool loss;
    };
    const std::vector<Case> cases = {
        {1, true},    {5, true},    {6, true},    {21, true},   {22, true},  {23, true},
        {31, true},   {55, true},   {109, true},  {433, true},  {995, true}, {1117, true},
        {1167, true}, {1617, true}, {0, false},   {2, false},   {87, false}, {121, false},
        {997, false}, {1121, false}, {1460, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32_error_is_loss(c.code), c.loss) << c.code;
    }
}

// Why CreateFile could not open a port, as the wait's line says it.
TEST(OpenCodes, TellWhyAPortCannotBeHad)
{
    struct Case {
        unsigned long code;
        PortUnavailable why;
    };
    const std::vector<Case> cases = {
        {2, PortUnavailable::NO_SUCH_PORT}, {3, PortUnavailable::NO_SUCH_PORT}, {1167, PortUnavailable::NO_SUCH_PORT},
        {5, PortUnavailable::HELD},         {32, PortUnavailable::HELD},        {87, PortUnavailable::OTHER},
        {0, PortUnavailable::OTHER},        {31, PortUnavailable::OTHER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32_open_unavailable(c.code), c.why) << c.code;
    }
}

}  // namespace
