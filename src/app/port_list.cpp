#include "app/port_list.h"

#include <cstring>

#include "app/texts.h"

namespace {

struct LineWriter {
    char* out;
    std::size_t size;
    std::size_t used = 0;
};

void put(LineWriter& writer, char c)
{
    if (writer.used + 1 < writer.size) {
        writer.out[writer.used++] = c;
    }
}

void put_text(LineWriter& writer, const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        put(writer, *c);
    }
}

void put_field(LineWriter& writer, const char* field)
{
    if (field[0] == '\0') {
        put_text(writer, TEXT_PORT_UNKNOWN);
        return;
    }
    for (const char* c = field; *c != '\0'; ++c) {
        put(writer, *c == '\t' || *c == '\n' || *c == '\r' ? ' ' : *c);
    }
}

}  // namespace

std::size_t format_port_line(const SerialPortInfo& port, char* out, std::size_t size)
{
    // Room for the line end is kept even when the fields are cut, so that the next line stays one.
    constexpr std::size_t LINE_END_LENGTH = sizeof TEXT_PORT_LINE_END - 1;
    if (size < LINE_END_LENGTH + 1) {
        return 0;
    }
    LineWriter writer{out, size - LINE_END_LENGTH};
    const char* const fields[] = {port.name,   port.usb_id, port.serial, port.manufacturer, port.product,
                                  port.driver, port.link,   port.held};
    bool first = true;
    for (const char* field : fields) {
        if (!first) {
            put_text(writer, TEXT_PORT_FIELD_SEPARATOR);
        }
        first = false;
        put_field(writer, field);
    }
    std::memcpy(out + writer.used, TEXT_PORT_LINE_END, sizeof TEXT_PORT_LINE_END);
    return writer.used + LINE_END_LENGTH;
}
