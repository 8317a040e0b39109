// combridge-bench: forwarding latency, throughput, system calls and idle cost of the bridge,
// measured the same way and in the same run for socat relaying the same pseudo-terminal and ports
// raw, and for the floor relay (combridge-floor-relay, the least any relay can do). The relays
// take turns round by round, each pinned to the same CPUs, and the table quotes medians over the
// rounds (losses: totals).
//
//   combridge-bench [--rounds N] [--samples N] [--idle-seconds N] [--socat PATH] [--no-socat]
//                   [--no-floor] [--wrap "COMMAND ..."] [--wine COMBRIDGE.EXE] [--wine-floor FLOOR.EXE]
//                   [--csv FILE]
//                   [--turns-csv FILE] [--no-trace] [--trace-to FILE] [--no-capture] [--baseline PATH]
//                   [--live-only]
//
// The bridge is also measured keeping a trace (--trace, into a file beside its device link, or
// --trace-to FILE), and
// a second table sets those figures beside the plain ones; and keeping a trace and a capture
// (--trace and --capture, both beside its device link), which a third table sets beside the
// traced ones: what capturing costs on top of the trace. --live-only measures the bridge plain
// beside the same offering its live view (--live) with no reader and with one reader taking all it
// is given, and a table of their ratios to plain (and nothing else). --baseline PATH measures another build
// of the bridge as well (one that takes its port on the command line), for a before-and-after.
// --wrap runs the bridge under another program (a profiler, say): "valgrind --tool=callgrind".
// --csv writes every latency sample, one line each: relay,round,direction,microseconds.
// --turns-csv writes what a turn costs against how much is ready: relay,round,run,CPU per byte.
// --wine measures the Windows build in place of the Linux one: COMBRIDGE.EXE runs under wine in
// the prefix WINEPREFIX names, on COM5, which is linked to the pty there (scripts/bench --windows
// sets it all up). Wine's own server then stands between the bridge and every handle, so those figures
// are wine's as much as the bridge's, not those of Windows. --wine-floor sets it against the floor
// relay built for Win32 (floor_relay_win32.cpp), under the same wine server on the same COM5, in
// place of the Linux floor relay: that floor pays wine's hops too, and the goals under wine are
// against it. Wine's server's CPU over the duplex run is measured too, and added to the relay's.
//
// Here are the options and the rounds; the relays and how each is started are in relays.cpp, the
// steps each is measured by in scenarios.cpp, and the tables and CSV files in tables.cpp.

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "options.h"
#include "ports_lock.h"
#include "relays.h"
#include "scenarios.h"
#include "tables.h"

namespace {

using namespace bench;

// A count on the command line: at least 1, and 1 for what is not a number.
int count_at_least_1(const char* text)
{
    const long parsed = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp(parsed, 1L, long{std::numeric_limits<int>::max()}));
}

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--rounds" && has_value) {
            options.rounds = count_at_least_1(argv[++i]);
        } else if (arg == "--samples" && has_value) {
            options.samples = count_at_least_1(argv[++i]);
        } else if (arg == "--idle-seconds" && has_value) {
            options.idle_seconds = count_at_least_1(argv[++i]);
        } else if (arg == "--socat" && has_value) {
            options.socat = argv[++i];
        } else if (arg == "--wine" && has_value) {
            options.wine = argv[++i];
            bridge_label = "combridge.exe";
        } else if (arg == "--wine-floor" && has_value) {
            options.wine_floor = argv[++i];
        } else if (arg == "--no-socat") {
            options.with_socat = false;
        } else if (arg == "--no-floor") {
            options.with_floor = false;
        } else if (arg == "--turns-csv" && has_value) {
            options.turns_csv = argv[++i];
        } else if (arg == "--csv" && has_value) {
            options.csv = argv[++i];
        } else if (arg == "--no-trace") {
            options.with_trace = false;
        } else if (arg == "--no-capture") {
            options.with_capture = false;
        } else if (arg == "--live-only") {
            options.live_only = true;
        } else if (arg == "--trace-to" && has_value) {
            options.trace_to = argv[++i];
        } else if (arg == "--step" && has_value) {
            options.steps.emplace_back(argv[++i]);
        } else if (arg == "--baseline" && has_value) {
            options.baseline = argv[++i];
        } else if (arg == "--wrap" && has_value) {
            std::istringstream words(argv[++i]);
            std::string word;
            while (words >> word) {
                options.wrap.push_back(word);
            }
        } else {
            std::fprintf(stderr,
                         "usage: combridge-bench [--rounds N] [--samples N] [--idle-seconds N] [--socat PATH] "
                         "[--no-socat] [--no-floor] [--wrap \"COMMAND ...\"] [--wine COMBRIDGE.EXE] [--wine-floor FLOOR.EXE] [--csv FILE] "
                         "[--turns-csv FILE] [--no-trace] [--trace-to FILE] [--no-capture] [--baseline PATH] [--live-only] "
                         "[--step NAME]...\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        return 2;
    }
    // It uses the fixed ports, as the end-to-end tests do: one user at a time.
    const ports_lock::Holding ports(std::chrono::seconds(1800));
    if (!ports.held()) {
        std::fprintf(stderr, "combridge-bench: %s\n", ports.why().c_str());
        return 1;
    }
    // Sleeps end when asked, not up to 50 us later: the pacing of the line-rate run depends on it.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Off the relay's CPUs, so that the benchmark's own work never waits for the relay's turn.
    const bool benchmark_pinned = pin_benchmark();

    std::FILE* csv = nullptr;
    if (!options.csv.empty()) {
        csv = std::fopen(options.csv.c_str(), "w");
        if (csv == nullptr) {
            std::fprintf(stderr, "combridge-bench: cannot write %s: %s\n", options.csv.c_str(), std::strerror(errno));
            return 1;
        }
        write_samples_header(csv);
    }
    std::FILE* turns = nullptr;
    if (!options.turns_csv.empty()) {
        turns = std::fopen(options.turns_csv.c_str(), "w");
        if (turns == nullptr) {
            std::fprintf(stderr, "combridge-bench: cannot write %s: %s\n", options.turns_csv.c_str(),
                         std::strerror(errno));
            return 1;
        }
        write_turns_header(turns);
    }
    // Under wine only the Windows build is measured: its trace's cost would be wine's as much.
    std::vector<Relay> relays{Relay::COMBRIDGE};
    if (options.live_only) {
        relays.push_back(Relay::LIVE);
        relays.push_back(Relay::WATCHED);
    } else if (options.with_trace && options.wine.empty()) {
        relays.push_back(Relay::TRACED);
        if (options.with_capture) {
            relays.push_back(Relay::CAPTURED);
        }
    }
    if (!options.baseline.empty() && options.wine.empty() && !options.live_only) {
        relays.push_back(Relay::BASELINE);
    }
    if (options.with_socat && !options.live_only) {
        relays.push_back(Relay::SOCAT);
    }
    if (options.with_floor && !options.live_only) {
        relays.push_back(Relay::FLOOR);
    }
    std::vector<Figures> figures[RELAY_COUNT];
    for (int round = 0; round < options.rounds; ++round) {
        // Each round starts with the next relay, so that none is always first or last.
        std::vector<Relay> order = relays;
        std::rotate(order.begin(), order.begin() + round % static_cast<int>(order.size()), order.end());
        for (const Relay relay : order) {
            std::fprintf(stderr, "round %d/%d: %s\n", round + 1, options.rounds, relay_name(relay));
            Figures f;
            if (!run_session(relay, ConsoleKind::DEV_NULL, round, options, f)) {
                return 1;
            }
            // A bridge's console to a pipe and to a terminal: a session of its own for each, as
            // the console is the bridge's standard output from its start. Not for the traced
            // bridge, whose cost the /dev/null figures show.
            if (is_bridge(relay) && relay != Relay::TRACED && relay != Relay::CAPTURED && relay != Relay::LIVE &&
                relay != Relay::WATCHED) {
                for (const ConsoleKind console : {ConsoleKind::PIPE, ConsoleKind::TERMINAL}) {
                    std::fprintf(stderr, "round %d/%d: %s, console %s\n", round + 1, options.rounds, relay_name(relay),
                                 console == ConsoleKind::PIPE ? "a pipe" : "a terminal");
                    if (!run_session(relay, console, round, options, f)) {
                        return 1;
                    }
                }
            }
            if (csv != nullptr) {
                write_samples(csv, relay, round + 1, f);
            }
            if (turns != nullptr) {
                write_turns(turns, relay, round + 1, f);
            }
            figures[static_cast<int>(relay)].push_back(f);
        }
    }
    if (csv != nullptr && std::fclose(csv) != 0) {
        std::fprintf(stderr, "combridge-bench: cannot write %s\n", options.csv.c_str());
        return 1;
    }
    if (turns != nullptr && std::fclose(turns) != 0) {
        std::fprintf(stderr, "combridge-bench: cannot write %s\n", options.turns_csv.c_str());
        return 1;
    }
    print_table(options, figures[static_cast<int>(Relay::COMBRIDGE)], figures[static_cast<int>(Relay::FLOOR)],
                figures[static_cast<int>(Relay::SOCAT)], benchmark_pinned);
    const std::vector<Figures>& traced = figures[static_cast<int>(Relay::TRACED)];
    if (!traced.empty() || !figures[static_cast<int>(Relay::BASELINE)].empty()) {
        print_cost_table(figures[static_cast<int>(Relay::COMBRIDGE)], traced, figures[static_cast<int>(Relay::BASELINE)]);
    }
    const std::vector<Figures>& captured = figures[static_cast<int>(Relay::CAPTURED)];
    if (!traced.empty() && !captured.empty()) {
        print_capture_table(figures[static_cast<int>(Relay::COMBRIDGE)], traced, captured);
    }
    const std::vector<Figures>& live = figures[static_cast<int>(Relay::LIVE)];
    const std::vector<Figures>& watched = figures[static_cast<int>(Relay::WATCHED)];
    if (!live.empty() && !watched.empty()) {
        print_live_table(figures[static_cast<int>(Relay::COMBRIDGE)], live, watched);
    }
    print_checksum_cost();
    return 0;
}
