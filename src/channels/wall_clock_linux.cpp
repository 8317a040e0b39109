// The wall clock on POSIX.

#include <time.h>

#include "channels/wall_clock.h"

std::uint64_t wall_clock_micros()
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}
