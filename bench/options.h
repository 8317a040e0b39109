#pragma once

// The benchmark's command line, as the runner parses it (combridge_bench.cpp): how much to
// measure, which relays to set the bridge against and how to start them, and where the samples go.

#include <string>
#include <vector>

namespace bench {

struct Options {
    int rounds = 3;
    int samples = 2000;
    int idle_seconds = 20;
    std::string socat = "socat";
    bool with_socat = true;
    bool with_floor = true;
    std::vector<std::string> wrap;
    std::string wine;  // the Windows build to measure under wine, in place of the Linux one
    std::string wine_floor;  // the Win32 floor relay, set against it under wine in place of the Linux one
    std::string csv;
    std::string turns_csv;
    bool with_trace = true;
    std::string trace_to;  // where the traced bridge writes; default beside its device link
    bool with_capture = true;
    // The live view alone: the plain bridge beside the same offering --live, with no reader and
    // with one (--live-only).
    bool live_only = false;
    std::string baseline;
    // The steps of a session to run, by name (scenarios.cpp: "duplex", "turn cost", ...), each
    // given as --step NAME; none given: all of them.
    std::vector<std::string> steps;
};

}  // namespace bench
