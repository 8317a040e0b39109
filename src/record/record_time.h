#pragma once

// When something the records tell of happened: read of the clocks once for each step of a turn
// of the loop, and shared by everything recorded in that step (the trace's lines, the capture's
// packets), so that every record of one event carries the same time.

#include <cstdint>

struct RecordTime {
    std::uint64_t since_start_us = 0;  // on the monotonic clock, since the records began
    std::uint64_t wall_us = 0;         // the wall clock, microseconds since 1970-01-01 UTC
};

[[nodiscard]] inline bool operator==(const RecordTime& a, const RecordTime& b)
{
    return a.since_start_us == b.since_start_us && a.wall_us == b.wall_us;
}
