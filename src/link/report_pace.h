#pragma once

// How a thing that may happen many times a second is said on the console in a bounded number of
// lines: the first time whole, at once; the times after it counted and said together, at most
// once every REPORT_PACE_MS while they go on. Once REPORT_PACE_MS pass with nothing new, the
// next time is said whole again, as a first. The pace decides only when; what is said, and the
// counting of its parts, is the caller's.

#include <cstdint>

// A failing port read again at once fails about 100 times a second (see FAILING_DEVICE_BOUND_MS);
// a line that picks up noise can report errors as often. One line in ten seconds keeps the
// console readable and still says within seconds that it goes on.
inline constexpr std::uint64_t REPORT_PACE_MS = 10000;

struct ReportPace {
    bool said = false;          // a line has been said, at `said_at`
    std::uint64_t said_at = 0;
    unsigned long untold = 0;   // times since that line, not said yet
};

enum class PaceStep {
    QUIET,      // counted; nothing to say now
    SAY_FIRST,  // say this time whole
    SAY_COUNT,  // say `count` times together (this one among them)
};

// One time at `now`. For SAY_COUNT, `count` is how many to say.
[[nodiscard]] PaceStep pace_occurred(ReportPace& pace, std::uint64_t now, unsigned long& count);

// SAY_COUNT, with `count`, when times wait and the last line is REPORT_PACE_MS old; else QUIET.
[[nodiscard]] PaceStep pace_due(ReportPace& pace, std::uint64_t now, unsigned long& count);

// Milliseconds until pace_due has something to say, or -1 for nothing.
[[nodiscard]] long pace_due_ms(const ReportPace& pace, std::uint64_t now);
