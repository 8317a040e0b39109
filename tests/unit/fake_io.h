#pragma once

// A recording fake behind the core's device, controller and console operations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/link_io.h"
#include "console/char_source.h"
#include "hex.h"

using Bytes = std::vector<std::uint8_t>;

struct DevicePort {
    std::vector<Bytes> frames;  // one entry per write
};

struct ControllerEndpoint {
    std::vector<Bytes> datagrams;  // one entry per send
};

namespace fake {

// Everything console_print was given since the last reset.
extern std::string printed;

// What console_read hands out: `typed`, at most `chunk` bytes a read (one line a read when 0),
// then the end of input.
extern std::string typed;
extern std::size_t chunk;

void reset();

}  // namespace fake
