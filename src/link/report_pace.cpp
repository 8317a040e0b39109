/*
 * Sorts repeated events by the caller's clock into said now or counted in a shared ReportPace,
 * whose count the next due call hands out and clears.
 */
#include "link/report_pace.h"

namespace {

bool line_due(const ReportPace& pace, std::uint64_t now)
{
    // Unsigned: a `now` before `said_at` would wrap to a huge age and be due.
    return !pace.said || now - pace.said_at >= REPORT_PACE_MS;
}

}  // namespace

PaceStep pace_occurred(ReportPace& pace, std::uint64_t now, unsigned long& count)
{
    count = 0;
    if (!line_due(pace, now)) {
        ++pace.untold;
        return PaceStep::QUIET;
    }
    pace.said = true;
    pace.said_at = now;
    // Said at 0, untold at 3000 and 4000: a time at 10000 gives 3.
    if (pace.untold > 0) {
        // Times that waited for their line are said with this one, not dropped.
        count = pace.untold + 1;
        pace.untold = 0;
        return PaceStep::SAY_COUNT;
    }
    count = 1;
    return PaceStep::SAY_FIRST;
}

PaceStep pace_due(ReportPace& pace, std::uint64_t now, unsigned long& count)
{
    count = 0;
    if (pace.untold == 0 || !line_due(pace, now)) {
        return PaceStep::QUIET;
    }
    count = pace.untold;
    pace.untold = 0;
    // A summary restarts the interval too, so a time soon after it is counted, not said.
    pace.said_at = now;
    return PaceStep::SAY_COUNT;
}

long pace_due_ms(const ReportPace& pace, std::uint64_t now)
{
    if (pace.untold == 0) {
        return -1;
    }
    // Said at 5000, now 12000: 3000 ms left.
    const std::uint64_t at = pace.said_at + REPORT_PACE_MS;
    return at > now ? static_cast<long>(at - now) : 0;
}
