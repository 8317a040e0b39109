#pragma once

// The wall clock: microseconds since 1970-01-01T00:00:00 UTC, leap seconds not counted (POSIX
// time). It moves when the clock is set; for durations use the monotonic clock.

#include <cstdint>

[[nodiscard]] std::uint64_t wall_clock_micros();
