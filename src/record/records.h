#pragma once

// Every record of the traffic the command line asks for (--trace, --capture), as one value: the
// bridge makes one call for each step of a turn and the records fan it out to each format that is
// on. The records of one step share one time (RecordTime), read of the clocks once for the step
// while any record is on; the clocks are not read at all while none is. What happened to each
// record file (a failure, a resume) is handed back for the caller to tell, as RecordsReport.
//
// A new format is a state and a table of operations (record/record_writer.h) beside the trace's
// and the capture's, a RecordId, and its part in records_open.

#include <cstddef>
#include <cstdint>

#include "channels/input_wait.h"
#include "link/link_event.h"
#include "record/capture.h"
#include "record/live.h"
#include "record/record_time.h"
#include "record/record_writer.h"
#include "record/trace.h"

enum class RecordId : std::uint8_t {
    TRACE,
    CAPTURE,
};
inline constexpr std::size_t RECORD_COUNT = static_cast<std::size_t>(RecordId::CAPTURE) + 1;

struct RecordsSetup {
    // The file of each record, by RecordId; null where it is not asked for. Must outlive the
    // records (the command line's arguments do).
    const char* paths[RECORD_COUNT] = {};
    // Null until the entry program names them: a default pointing at "" would put the records,
    // buffers included, in initialized data, resident in every bridge.
    const char* version = nullptr;    // the bridge's
    const char* port_name = nullptr;  // the device's port
    std::uint16_t listen_port = 0;
    std::uint16_t reply_port = 0;
    // The live view's socket (--live); null where it is not asked for. Must outlive the records.
    const char* live_path = nullptr;
};

// What happened to each record file in a step, by RecordId.
struct RecordsReport {
    RecordOutcome outcomes[RECORD_COUNT] = {};
    // At the end: the record's reader did not take the rest of it in time, which is lost.
    bool left[RECORD_COUNT] = {};
};

// What the live view's socket found in a serve: readers that joined, readers refused.
using RecordsArrivals = LiveArrivals;

struct Records {
    Trace trace;
    Capture capture;
    Live live;  // on when asked for (records_open_live); its readers get the capture's blocks
    // Each record's writer, format and state, by RecordId; set by records_open.
    RecordWriter* writers[RECORD_COUNT] = {};
    const RecordFormat* formats[RECORD_COUNT] = {};
    void* states[RECORD_COUNT] = {};
    bool any = false;               // some record file was opened: the clocks are read for it
    std::uint64_t started_us = 0;   // the monotonic clock when the records began
    RecordTime now;                 // the time of the step
    std::uint64_t console_drops_recorded = 0;  // bytes of console output the records told of
};

// The records' start (their times count from here), then each record asked for in `setup` opened
// and its start written. False at the first that cannot be: `failed` says which and `error` holds
// errno; the records opened before it are closed again.
[[nodiscard]] bool records_open(Records& records, const RecordsSetup& setup, RecordId& failed, int& error);

// Opens the live view's socket at `path` (records_open first: the view's readers are given the
// capture's blocks, made with its setup). False, with `error`, when it cannot be.
[[nodiscard]] bool records_open_live(Records& records, const RecordsSetup& setup, int& error);

// Reads the clocks for the step about to be recorded, while any record is on or a reader watches.
void records_mark_time(Records& records);

// The sink the core tells its events through (link/link_event.h), recorded at the step's time.
[[nodiscard]] EventSink records_sink(Records& records);

// Once a turn: console output dropped since the records last told of it, then what each record
// holds written out (record_writer_flush), or, in a turn `behind` its links, kept for a later turn
// while there is little of it.
[[nodiscard]] RecordsReport records_flush(Records& records, bool behind = false);

// A rotation asked for every record file to be opened again by its name (record_writer_reopen).
[[nodiscard]] RecordsReport records_reopen(Records& records);

// Milliseconds until a stopped record is to be tried again, or -1 for none: what the loop's wait
// must not outlast.
[[nodiscard]] long records_due_ms(const Records& records);

// While a reader of a record is behind, names what the wait must wait on for it; and the live
// view's socket and readers.
void records_arm(Records& records, WaitSet& set);

// After the wait: the live view's readers gone closed, those that knock taken in (each given
// the start of a capture) or refused. What it found, for the caller to tell.
[[nodiscard]] RecordsArrivals records_serve(Records& records, const WaitSet& set);

// The end: console output dropped, told of or not, every record's last records, written out for
// at most `bound_ms` in all for their readers, and the files closed; a record whose reader did not
// take the rest in time is reported `left`.
[[nodiscard]] RecordsReport records_end(Records& records, long bound_ms);

// Closes every record file as the program ends before it served (a start-up failure): what waits
// for a reader is written for at most `bound_ms` in all, and no end records are added.
void records_close(Records& records, long bound_ms);

// The name a record was opened by, and the errno of its last failure.
[[nodiscard]] const char* records_path(const Records& records, RecordId id);
[[nodiscard]] int records_error(const Records& records, RecordId id);
