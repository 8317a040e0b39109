/*
 * Runs a table of texts through parse_port_identity, checking the verdict and both fields, and
 * writes each accepted identity back with format_port_identity to compare the text. The checks
 * after the table cover the prefix test of names_port_identity and the fallback text given for an
 * empty identity.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/port_identity.h"

namespace {

// PORT as a device's identity: the ids in either case, taken in lower case as the system gives
// them; the serial number as it is, whatever it holds but nothing; anything else is no identity.
TEST(PortIdentityText, IsReadAndWrittenInTheFormPortTakes)
{
    // A refused text must leave both fields empty, even where its ids could be read:
    // "usb:0403:6001:" expects no id either.
    struct Case {
        const char* text;
        bool taken;
        const char* usb_id;
        const char* serial;
    };
    const std::vector<Case> cases = {
        {"usb:0403:6001", true, "0403:6001", ""},
        {"usb:0403:6001:A10KXYZ", true, "0403:6001", "A10KXYZ"},
        {"usb:1A86:7523", true, "1a86:7523", ""},
        {"usb:2341:0043:85736323838351F0E1C1", true, "2341:0043", "85736323838351F0E1C1"},
        {"usb:0403:6001:A:B", true, "0403:6001", "A:B"},
        {"usb:0403:6001:", false, "", ""},
        {"usb:0403:600", false, "", ""},
        {"usb:0403:60011", false, "", ""},
        {"usb:0403-6001", false, "", ""},
        {"usb:04g3:6001", false, "", ""},
        {"usb:", false, "", ""},
        {"/dev/ttyUSB0", false, "", ""},
        {"USB:0403:6001", false, "", ""},
    };
    for (const Case& c : cases) {
        PortIdentity identity;
        EXPECT_EQ(parse_port_identity(c.text, identity), c.taken) << c.text;
        EXPECT_EQ(std::string(identity.usb_id), c.usb_id) << c.text;
        EXPECT_EQ(std::string(identity.serial), c.serial) << c.text;
        if (c.taken) {
            char text[PORT_IDENTITY_TEXT_MAX];
            format_port_identity(identity, "none", text, sizeof text);
            // Built from the expected fields, not from the input, so "usb:1A86:7523" must come
            // back as "usb:1a86:7523". The colon before the serial number appears only when there
            // is one.
            std::string expected = std::string("usb:") + c.usb_id + (c.serial[0] != '\0' ? ":" : "") + c.serial;
            EXPECT_EQ(std::string(text), expected) << c.text;
        }
    }
    // Only a leading "usb:" decides: what follows need not be valid ids, and the same text further
    // in does not count.
    EXPECT_TRUE(names_port_identity("usb:zz"));
    EXPECT_FALSE(names_port_identity("/dev/usb:0403:6001"));
    char text[PORT_IDENTITY_TEXT_MAX];
    format_port_identity(PortIdentity{}, "no USB identity", text, sizeof text);
    EXPECT_EQ(std::string(text), "no USB identity");
}

}  // namespace
