#include "fake_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fake {

std::string printed;
std::string typed;
std::size_t chunk = 0;
namespace {
std::size_t typed_next = 0;
}

void reset()
{
    printed.clear();
    typed.clear();
    chunk = 0;
    typed_next = 0;
}

}  // namespace fake

void device_write(DevicePort& port, const std::uint8_t* frame, std::size_t length)
{
    port.frames.emplace_back(frame, frame + length);
}

void controller_send(ControllerEndpoint& endpoint, const std::uint8_t* datagram, std::size_t length)
{
    endpoint.datagrams.emplace_back(datagram, datagram + length);
}

void console_print(const char* text)
{
    fake::printed += text;
}

std::size_t console_read(std::uint8_t* buffer, std::size_t capacity)
{
    const std::string& typed = fake::typed;
    std::size_t& next = fake::typed_next;
    if (next >= typed.size()) {
        return 0;
    }
    std::size_t count = typed.size() - next;
    if (fake::chunk == 0) {
        const std::size_t line_end = typed.find('\n', next);
        if (line_end != std::string::npos) {
            count = line_end + 1 - next;
        }
    } else {
        count = std::min(count, fake::chunk);
    }
    count = std::min(count, capacity);
    std::memcpy(buffer, typed.data() + next, count);
    next += count;
    return count;
}
