#pragma once

// The live view that --live PATH offers: every reader that connects to the bridge's socket
// (channels/live_socket.h) is given a pcapng section of its own (the section header and the two
// interfaces, as the capture begins a file) and from then on every block the capture builds,
// with the capture's times and verdicts; --capture and --live together give the same blocks to
// both. The capture builds each block once (record/capture.cpp) and hands it here, to be copied
// into each reader's ring; while no reader is connected it builds nothing for the view.
//
// A reader that falls behind has whole blocks dropped, and counted by interface; once it has
// caught up it is told in an interface statistics block for each interface (isb_ifdrop: the
// packets it was not given, isb_ifrecv: all it was offered since it joined). At the end each
// reader is given the interfaces' statistics, as the capture file is.

#include <cstddef>
#include <cstdint>

#include "channels/live_socket.h"
#include "record/record_time.h"

struct Capture;

// What the view counts for each reader, by interface, since it joined.
struct LiveCounts {
    std::uint64_t offered[2] = {};  // packets built while it watched
    std::uint64_t dropped[2] = {};  // of those, dropped for it
    std::uint64_t since_us = 0;     // the wall clock when it joined
    std::uint64_t write_at_us = 0;  // the records' clock: when what waits is written next
};

// A reader is written once every LIVE_WRITE_US at most, what came meanwhile in one write, or at
// once when a quarter of its buffer waits: a viewer does not see 10 ms, and a busy line's turns
// then cost one write a reader every 10 ms, not one a turn.
inline constexpr std::uint64_t LIVE_WRITE_US = 10000;
inline constexpr std::size_t LIVE_WRITE_LEVEL = LIVE_READER_BUFFER / 4;

struct Live {
    LiveSocket socket;
    LiveCounts counts[LIVE_READERS_MAX] = {};
};

[[nodiscard]] inline bool live_watched(const Live* live)
{
    return live != nullptr && live->socket.watching != 0;
}

// Listens at `path`. False, with `error` (errno), when it cannot.
[[nodiscard]] bool live_open(Live& live, const char* path, int& error);

void live_arm(Live& live, WaitSet& set);

// After the wait: readers gone closed, those that knock taken in or refused.
[[nodiscard]] LiveArrivals live_serve(Live& live, const WaitSet& set);

// Each reader that joined (`arrivals`) is given the capture's start of a file, its counts from
// `now`.
void live_welcome(Live& live, const Capture& capture, const LiveArrivals& arrivals, const RecordTime& now);

// A packet the capture built for `interface`: copied to every reader, or dropped for it.
void live_packet(Live& live, const std::uint8_t* block, std::size_t length, std::uint32_t interface);

// The interfaces' statistics for every reader at `micros`: what it was offered and dropped, and
// the datagrams the system dropped (`os_dropped`, for the controller link).
void live_statistics(Live& live, std::uint64_t micros, std::uint64_t os_dropped);

// Once a turn: what waits for each reader written as far as it takes it, when its time has come
// (LIVE_WRITE_US); a reader that has caught up after a loss told of it, at `now`.
void live_flush(Live& live, const RecordTime& now, std::uint64_t os_dropped);

// Milliseconds of the records' clock (`now_us`) until a reader's bytes are to be written, so
// that the wait does not outlast it; -1 for none.
[[nodiscard]] long live_due_ms(const Live& live, std::uint64_t now_us);

// Whether any reader has bytes that wait for their time (live_due_ms has a due time to give).
[[nodiscard]] bool live_pending(const Live& live);

// Writes out what waits for the readers for at most `bound_ms`, and closes the socket.
void live_close(Live& live, long bound_ms);
