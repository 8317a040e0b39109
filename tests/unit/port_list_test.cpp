#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/port_list.h"

namespace {

std::string line_of(const SerialPortInfo& port)
{
    static char line[PORT_LINE_MAX];
    const std::size_t length = format_port_line(port, line, sizeof line);
    EXPECT_EQ(length, std::strlen(line));
    return line;
}

void set(char* field, std::size_t size, const std::string& text)
{
    copy_port_text(field, size, text.c_str());
}

// The fields in their documented order, "-" for each that is not known; a device's strings cannot
// shift the fields with a tab, break the line, or drive a terminal: each field is escaped.
TEST(PortLine, Layout)
{
    SerialPortInfo port;
    set(port.name, sizeof port.name, "/dev/ttyS0");
    EXPECT_EQ(line_of(port), "/dev/ttyS0\t-\t-\t-\t-\t-\t-\t-\n");

    set(port.usb_id, sizeof port.usb_id, "0403:6001");
    set(port.manufacturer, sizeof port.manufacturer, "FTDI");
    set(port.product, sizeof port.product, "FT232R\tUSB\nUART\r");
    set(port.serial, sizeof port.serial, "A1\x1b[2J\x07\xff");
    set(port.driver, sizeof port.driver, "ftdi_sio");
    set(port.link, sizeof port.link, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0");
    set(port.held, sizeof port.held, "pid 4321");
    EXPECT_EQ(line_of(port), "/dev/ttyS0\t0403:6001\tA1\\x1b[2J\\x07\\xff\tFTDI\tFT232R\\tUSB\\nUART\\r\tftdi_sio\t"
                             "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ-if00-port0\tpid 4321\n");
}

// Every field full to its bound, and every byte of it an escape, still fits the line's buffer,
// whole, with its line end.
TEST(PortLine, FullFieldsFit)
{
    SerialPortInfo port;
    set(port.name, sizeof port.name, std::string(sizeof port.name - 1, '\x01'));
    set(port.usb_id, sizeof port.usb_id, std::string(sizeof port.usb_id - 1, '\x01'));
    for (char* field : {port.serial, port.manufacturer, port.product, port.driver}) {
        set(field, SERIAL_PORT_TEXT_MAX, std::string(SERIAL_PORT_TEXT_MAX - 1, '\x01'));
    }
    set(port.link, sizeof port.link, std::string(sizeof port.link - 1, '\x01'));
    set(port.held, sizeof port.held, std::string(sizeof port.held - 1, '\x01'));
    const std::string line = line_of(port);
    EXPECT_EQ(line.size(), PORT_LINE_MAX - 1);
    EXPECT_EQ(line.back(), '\n');

    set(port.name, sizeof port.name, std::string(sizeof port.name - 1, 'n'));

    // A buffer too short for the line cuts the fields, not the line end.
    char short_line[16];
    EXPECT_EQ(format_port_line(port, short_line, sizeof short_line), sizeof short_line - 1);
    EXPECT_EQ(std::string(short_line), std::string(14, 'n') + "\n");
}

}  // namespace
