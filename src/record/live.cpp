/*
 * Keeps a set of counts beside each reader slot of the socket; index i names the same reader in
 * live.counts and live.socket.readers. live_serve reports who joined, and live_welcome has to run
 * before the next live_packet, so that a reader's section opens with its header and its counts
 * begin at zero. Packets and statistics are put in the readers' rings, live_flush drains them, and
 * live_due_ms tells the wait when the next drain falls due.
 */
#include "record/live.h"

#include <initializer_list>

#include "record/capture.h"
#include "record/pcapng.h"

namespace {

// Room for one statistics block: five options of a timestamp or a count.
constexpr std::size_t STATISTICS_ROOM = 128;

// The interfaces' statistics for reader `i`, at `micros`, as one run of blocks in `out`.
std::size_t statistics_blocks(const Live& live, std::size_t i, std::uint64_t micros, std::uint64_t os_dropped,
                              std::uint8_t (&out)[2 * STATISTICS_ROOM])
{
    const LiveCounts& counts = live.counts[i];
    std::size_t used = 0;
    // Each block takes 20 + 5 * 12 + 8 = 88 bytes, so the two (176) fit the 256 of `out` and
    // neither call returns 0.
    for (const std::uint32_t interface : {CAPTURE_INTERFACE_CONTROLLER, CAPTURE_INTERFACE_DEVICE}) {
        PcapngStatistics statistics;
        statistics.interface = interface;
        statistics.micros = micros;
        statistics.start_micros = counts.since_us;
        statistics.received = counts.offered[interface];
        statistics.with_dropped = true;
        statistics.dropped = counts.dropped[interface];
        // These drops happen at the controller's socket, so the device line reports 0 for them.
        statistics.os_dropped = interface == CAPTURE_INTERFACE_CONTROLLER ? os_dropped : 0;
        used += pcapng_statistics(out + used, sizeof out - used, statistics);
    }
    return used;
}

}  // namespace

bool live_open(Live& live, const char* path, int& error)
{
    return live_socket_open(live.socket, path, error);
}

void live_arm(Live& live, WaitSet& set)
{
    live_socket_arm(live.socket, set);
}

LiveArrivals live_serve(Live& live, const WaitSet& set)
{
    return live_socket_serve(live.socket, set);
}

void live_welcome(Live& live, const Capture& capture, const LiveArrivals& arrivals, const RecordTime& now)
{
    if (arrivals.joined == 0) {
        return;
    }
    std::uint8_t start[RECORD_START_MAX];
    const std::size_t length = capture_start(capture, start, sizeof start);
    for (std::size_t i = 0; i < LIVE_READERS_MAX; ++i) {
        // One bit a slot: a `joined` of 5 welcomes readers 0 and 2. The shift needs
        // LIVE_READERS_MAX to stay at 32 or less.
        if ((arrivals.joined & (std::uint32_t{1} << i)) != 0) {
            // Clears what an earlier reader of the slot left. With write_at_us back at 0, the next
            // live_flush writes the header without holding it back.
            live.counts[i] = LiveCounts{};
            live.counts[i].since_us = now.wall_us;
            (void)live_reader_put(live.socket.readers[i], start, length);
        }
    }
}

void live_packet(Live& live, const std::uint8_t* block, std::size_t length, std::uint32_t interface)
{
    for (std::size_t i = 0; i < LIVE_READERS_MAX; ++i) {
        LiveReader& reader = live.socket.readers[i];
        if (!reader.on) {
            continue;
        }
        // Counted before the put, so a refused block is in both counts: 10 offered and 3 dropped
        // means 7 were given. `interface` indexes arrays of two and must be 0 or 1.
        ++live.counts[i].offered[interface];
        if (!live_reader_put(reader, block, length)) {
            ++live.counts[i].dropped[interface];
        }
    }
}

void live_statistics(Live& live, std::uint64_t micros, std::uint64_t os_dropped)
{
    for (std::size_t i = 0; i < LIVE_READERS_MAX; ++i) {
        LiveReader& reader = live.socket.readers[i];
        if (!reader.on) {
            continue;
        }
        std::uint8_t blocks[2 * STATISTICS_ROOM];
        const std::size_t length = statistics_blocks(live, i, micros, os_dropped, blocks);
        // Behind a loss not yet told of, the notice tells the same counts when it is due.
        (void)live_reader_put(reader, blocks, length);
    }
}

void live_flush(Live& live, const RecordTime& now, std::uint64_t os_dropped)
{
    if (live.socket.watching == 0) {
        return;
    }
    for (std::size_t i = 0; i < LIVE_READERS_MAX; ++i) {
        LiveReader& reader = live.socket.readers[i];
        // Not yet its time: what waits goes in the write to come, unless the reader is behind
        // (waiting for the reader) or a quarter of its buffer waits.
        if (!reader.on || (!reader.behind && reader.ring.used < LIVE_WRITE_LEVEL &&
                           now.since_start_us < live.counts[i].write_at_us)) {
            continue;
        }
        // Taken before the drain, which changes ring.used. The next write time moves only when
        // something waited, so the first block after a quiet spell goes out at the next flush, not
        // up to 10 ms later.
        const bool had_bytes = reader.ring.used != 0;
        if (!live_reader_drain(live.socket, reader)) {
            continue;
        }
        if (had_bytes) {
            live.counts[i].write_at_us = now.since_start_us + LIVE_WRITE_US;
        }
        if (!live_reader_notice_due(reader)) {
            continue;
        }
        std::uint8_t blocks[2 * STATISTICS_ROOM];
        // Both interfaces' blocks are handed over as one run, with the counts as they stand now,
        // and drained in this same turn.
        live_reader_told(reader, blocks, statistics_blocks(live, i, now.wall_us, os_dropped, blocks));
        (void)live_reader_drain(live.socket, reader);
    }
}

bool live_pending(const Live& live)
{
    if (live.socket.watching == 0) {
        return false;
    }
    for (const LiveReader& reader : live.socket.readers) {
        // The same test as in live_due_ms: true here exactly when that returns something other
        // than -1. Change the two together.
        if (reader.on && !reader.behind && reader.ring.used != 0) {
            return true;
        }
    }
    return false;
}

long live_due_ms(const Live& live, std::uint64_t now_us)
{
    long due = -1;
    for (std::size_t i = 0; i < LIVE_READERS_MAX; ++i) {
        const LiveReader& reader = live.socket.readers[i];
        if (!reader.on || reader.behind || reader.ring.used == 0) {
            continue;
        }
        // `now_us` has to come from the clock of since_start_us, which set write_at_us, not from
        // the wall clock. With 2001 us to go the wait is (2001 + 999) / 1000 = 3 ms; rounding down
        // to 2 would wake before the time.
        const std::uint64_t at = live.counts[i].write_at_us;
        // Rounded up: a wait that ends early only turns again.
        const long ms = at <= now_us ? 0 : static_cast<long>((at - now_us + 999) / 1000);
        if (due < 0 || ms < due) {
            due = ms;
        }
    }
    return due;
}

void live_close(Live& live, long bound_ms)
{
    live_socket_close(live.socket, bound_ms);
}
