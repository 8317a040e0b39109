#pragma once

// What every record of the traffic needs, whatever its format (the trace's lines, the capture's
// pcapng blocks): a buffer the format writes its records into, written to the record file once a
// turn of the loop in whole records (early only when a record might not fit); the file followed
// by its name across a rotation, each file it opens beginning with the format's start; a failure
// handed back once; a record stopped by a failure tried again by its name, at once on a reopen
// request and once every RECORD_RETRY_US otherwise, and said once it records again; a name that
// has become a link the file does not follow, handed back once however often it is tried; the end.
//
// A format is a table of its operations (RecordFormat), handed in with its own state, as the
// core's sinks are: the writer calls the few it needs (the start of a file, what the format holds
// back, the notice of records a reader did not take), and the records (records.h) call the rest
// for every format alike. The writer owns no buffer: the format hands it its own, sized for what
// a turn of it writes. Nothing is allocated. The writer decides no message: what happened is
// handed back for the caller to tell.

#include <cstddef>
#include <cstdint>

#include "channels/record_file.h"
#include "link/link_event.h"
#include "record/record_time.h"

// How long a record stopped by a failure waits before its name is tried again of itself (a
// reopen request tries it at once): a disk freed or a folder put back is found within a minute,
// and a name that still cannot be had costs one open a minute.
inline constexpr std::uint64_t RECORD_RETRY_US = 60000000;

// The longest start a format writes at the head of a file (the trace's header line; the capture's
// section header and interfaces).
inline constexpr std::size_t RECORD_START_MAX = 2048;

struct RecordFormat {
    RecordForm form = RecordForm::TEXT;
    // The start of a file, at `out` (at most RECORD_START_MAX bytes): at its first opening
    // (`reopened_at` null) and at the head of every file the name leads to anew (a rotation, a
    // record that resumes), so that each file reads on its own. Returns its length.
    std::size_t (*start)(void* state, std::uint8_t* out, std::size_t room, const RecordTime* reopened_at) = nullptr;
    // Puts in what the format holds back (the printed bytes of a step gathered into one packet of
    // the capture's, one line of the trace's),
    // before what is buffered is written. May be null.
    void (*settle)(void* state) = nullptr;
    // Writes into `text` (at most `capacity` bytes) the record that tells a reader `bytes` bytes
    // (`records` records) did not reach it; returns its length.
    std::size_t (*dropped)(void* state, char* text, std::size_t capacity, std::uint64_t bytes,
                           std::uint64_t records) = nullptr;
    // The records of the traffic: an event of the links, console output dropped, the end.
    void (*event)(void* state, const RecordTime& at, const LinkEvent& event) = nullptr;
    void (*console_dropped)(void* state, const RecordTime& at, std::uint64_t bytes) = nullptr;
    void (*end)(void* state, const RecordTime& at) = nullptr;
};

// The table's entry for a format's own function on its own state: StateCall<trace_record>::call
// takes the state as the table hands it and calls trace_record on the Trace it is.
template <auto FUNCTION>
struct StateCall;
template <typename State, typename... Args, void (*FUNCTION)(State&, Args...)>
struct StateCall<FUNCTION> {
    static void call(void* state, Args... args) { FUNCTION(*static_cast<State*>(state), args...); }
};

enum class RecordStatus : unsigned char {
    OFF,      // never asked for, or closed
    ON,       // recording
    STOPPED,  // stopped by a failure: its name is tried again (record_writer_flush, _reopen)
};

enum class RecordOutcome : unsigned char {
    DONE,           // everything buffered was written (or there was nothing to write), or waits for
                    // the reader, or was dropped for it and counted
    FAILED,         // a write failed, now or when the buffer filled up: `error` holds errno; the
                    // record has stopped. Handed back once.
    REOPEN_FAILED,  // the file's name, opened anew, could not be: the same
    RESUMED,        // a stopped record's name was opened again and its start written: it records
                    // again. Handed back once.
    // The name, opened anew, is a link the record file does not follow (channels/record_file.h):
    // the record goes on in the file it had. Handed back once, until the name is followed again.
    NOT_FOLLOWED,
    // A stopped record's name, tried again, is such a link: the record stays stopped and is tried
    // again at its time. Handed back once for each stop.
    RESUME_NOT_FOLLOWED,
};

struct RecordWriter {
    RecordFile file;
    const RecordFormat* format = nullptr;
    void* state = nullptr;           // the format's, handed to its operations
    std::uint8_t* buffer = nullptr;  // the format's, `capacity` bytes
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::size_t records = 0;  // records in the buffer
    RecordStatus status = RecordStatus::OFF;
    RecordOutcome pending = RecordOutcome::DONE;  // what the next flush hands back
    int error = 0;                             // errno of the write or the open that failed
    std::uint64_t retry_at_us = 0;             // STOPPED: when its name is tried again; 0 not yet set
    bool not_followed_told = false;            // a link not followed handed back, since the last
                                               // stop or the last file the name was followed to
    // Records a reader of the file did not take and no notice has told of yet (the format counts
    // those told of, in its `dropped`).
    std::uint64_t records_untold = 0;
};

[[nodiscard]] inline bool record_writer_on(const RecordWriter& writer)
{
    return writer.status == RecordStatus::ON;
}

// Opens `path` as a record file for appending ("-": standard error) for the format, with its
// state and buffer, and writes nothing. False when it cannot be opened: `error` then holds errno
// and the writer stays off.
[[nodiscard]] bool record_writer_attach(RecordWriter& writer, const char* path, const RecordFormat& format,
                                        void* state, std::uint8_t* buffer, std::size_t capacity, int& error);

// As record_writer_attach, then writes the format's start at once. False, with `error`, when the
// file cannot be opened or its start cannot be written.
[[nodiscard]] bool record_writer_open(RecordWriter& writer, const char* path, const RecordFormat& format,
                                      void* state, std::uint8_t* buffer, std::size_t capacity, int& error);

// Room for a record of at most `length` bytes at the end of the buffer, what is buffered being
// written first if it might not fit. Null while the writer is not on (that write may have
// stopped it).
[[nodiscard]] std::uint8_t* record_writer_room(RecordWriter& writer, std::size_t length);

// The `length` bytes written at the room record_writer_room gave are one record.
void record_writer_commit(RecordWriter& writer, std::size_t length);

// Once a turn: the format settles, the name is looked at (at most once every
// RECORD_NAME_CHECK_US of `now`) and followed to a file of its own, what is buffered is written,
// a reader is written as far as it takes it; a stopped record's name is tried again once its
// time has come. What happened, once. In a turn `behind` its links (more bytes or datagrams wait,
// and the next turn follows at once), what is buffered waits for a later turn while it is under
// a quarter of the buffer: a burst is written in a few large writes, not one a turn, and the
// next turn's records still fit (each format's buffer holds four turns' worth).
[[nodiscard]] RecordOutcome record_writer_flush(RecordWriter& writer, const RecordTime& now, bool behind = false);

// The name is opened anew (a rotation has moved the file away) after what is buffered has gone to
// the file there was; a stopped record's name is tried at once. Then as record_writer_flush.
[[nodiscard]] RecordOutcome record_writer_reopen(RecordWriter& writer, const RecordTime& now);

// Milliseconds of the records' clock (`now_us`, since they began) until a stopped record is to be
// tried again, so that an idle loop wakes for it; -1 while it is not stopped.
[[nodiscard]] long record_writer_due_ms(const RecordWriter& writer, std::uint64_t now_us);

// While bytes wait for a reader, names what the wait must wait on for it to take more.
void record_writer_arm(const RecordWriter& writer, WaitSet& set);

// Writes out what waits for a reader for at most `bound_ms`, and closes the file. False when the
// reader did not take all of it in time: the rest is lost.
bool record_writer_close(RecordWriter& writer, long bound_ms);
