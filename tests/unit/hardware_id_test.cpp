#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/serial_ports.h"

namespace {

// The forms Windows gives its USB serial devices' ids in, and what is no USB id at all.
TEST(HardwareId, Forms)
{
    struct Case {
        const char* text;
        bool parsed;
        std::string usb_id;
        std::string serial;
    };
    const std::vector<Case> cases = {
        {R"(USB\VID_0403&PID_6001\A10KXYZ)", true, "0403:6001", "A10KXYZ"},
        // FTDI's own bus: the serial number joined with '+', with the chip's port letter kept.
        {R"(FTDIBUS\VID_0403+PID_6001+A10KXYZA\0000)", true, "0403:6001", "A10KXYZA"},
        {R"(FTDIBUS\VID_0403+PID_6010+FT4ABCDB\0000)", true, "0403:6010", "FT4ABCDB"},
        // An instance id with '&' is Windows' own, for a device with no serial number.
        {R"(USB\VID_1A86&PID_7523\5&2B0C1E4&0&3)", true, "1a86:7523", ""},
        // One interface of a composite device: the instance is Windows' again.
        {R"(USB\VID_2341&PID_0043&MI_00\6&1A2B3C&0&0000)", true, "2341:0043", ""},
        {R"(USB\VID_10C4&PID_EA60)", true, "10c4:ea60", ""},
        {R"(USB\VID_10C4&PID_EA60\)", true, "10c4:ea60", ""},
        {R"(usb\vid_10c4&pid_ea60\0001)", true, "10c4:ea60", "0001"},
        {R"(ACPI\PNP0501\1)", false, "", ""},
        {R"(USB\VID_0403)", false, "", ""},
        {R"(USB\VID_040&PID_6001\X)", false, "", ""},
        {R"(USB\VID_04031&PID_6001\X)", false, "", ""},
        {R"(USB\VID_04G3&PID_6001\X)", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        HardwareId id;
        EXPECT_EQ(parse_hardware_id(c.text, id), c.parsed) << c.text;
        EXPECT_EQ(id.usb_id, c.usb_id) << c.text;
        EXPECT_EQ(id.serial, c.serial) << c.text;
    }
}

// A serial number longer than a USB string descriptor holds is cut, never written past its field.
TEST(HardwareId, LongSerialIsCut)
{
    const std::string text = "FTDIBUS\\VID_0403+PID_6001+" + std::string(1000, 'S') + "\\0000";
    HardwareId id;
    ASSERT_TRUE(parse_hardware_id(text.c_str(), id));
    EXPECT_EQ(std::string(id.serial), std::string(SERIAL_PORT_TEXT_MAX - 1, 'S'));
}

}  // namespace
