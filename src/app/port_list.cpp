#include "app/port_list.h"

#include <cstring>

#include "app/texts.h"
#include "record/text_writer.h"

std::size_t format_port_line(const SerialPortInfo& port, char* out, std::size_t size)
{
    // Room for the line end is kept even when the fields are cut, so that the next line stays one.
    constexpr std::size_t LINE_END_LENGTH = sizeof TEXT_PORT_LINE_END - 1;
    if (size < LINE_END_LENGTH + 1) {
        return 0;
    }
    TextWriter line{out, out + size - LINE_END_LENGTH - 1};
    const char* const fields[] = {port.name,   port.usb_id, port.serial, port.manufacturer, port.product,
                                  port.driver, port.link,   port.held};
    bool first = true;
    for (const char* field : fields) {
        if (!first) {
            line.text(TEXT_PORT_FIELD_SEPARATOR);
        }
        first = false;
        if (field[0] == '\0') {
            line.text(TEXT_PORT_UNKNOWN);
        } else {
            line.escaped(field);
        }
    }
    std::memcpy(line.at, TEXT_PORT_LINE_END, sizeof TEXT_PORT_LINE_END);
    return line.length_from(out) + LINE_END_LENGTH;
}
