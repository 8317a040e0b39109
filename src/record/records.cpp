#include "record/records.h"

#include "channels/console_output.h"
#include "channels/monotonic_clock.h"
#include "channels/wall_clock.h"

namespace {

std::size_t index_of(RecordId id)
{
    return static_cast<std::size_t>(id);
}

// Both clocks, now: the time since the records began and the wall clock.
RecordTime read_clocks(const Records& records)
{
    RecordTime now;
    now.since_start_us = monotonic_micros() - records.started_us;
    now.wall_us = wall_clock_micros();
    return now;
}

void open_slot(Records& records, RecordId id, RecordWriter& writer, const RecordFormat& format, void* state)
{
    records.writers[index_of(id)] = &writer;
    records.formats[index_of(id)] = &format;
    records.states[index_of(id)] = state;
}

// Whether the record is to be written to: on, or stopped and to be tried again.
bool wanted(const Records& records, std::size_t i)
{
    return records.writers[i] != nullptr && records.writers[i]->status != RecordStatus::OFF;
}

// Whether events are recorded: a record file is on, or a reader of the live view watches.
bool active(const Records& records)
{
    return records.any || live_watched(&records.live);
}

// Whether the capture is to be given what is recorded for the live view alone: its file is not
// asked for (or is not to be written), and a reader watches.
bool watched_alone(const Records& records)
{
    return !wanted(records, index_of(RecordId::CAPTURE)) && live_watched(&records.live);
}

// Whether the capture is to be settled and ended for the live view alone: a reader watches and
// the capture's file is not written (not asked for, or stopped), so that its writer does not.
bool watched_without_file(const Records& records)
{
    return live_watched(&records.live) && !capture_on(records.capture);
}

// Console output dropped since the records last told of it: once the console has told of it;
// at the end (`untold_too`) also what it has not told of yet, and may never.
void record_console_drops(Records& records, bool untold_too)
{
    const ConsoleDrops drops = console_output_drops();
    const std::uint64_t now = drops.told + (untold_too ? drops.untold : 0);
    if (now <= records.console_drops_recorded) {
        return;
    }
    const RecordTime at = read_clocks(records);
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        if (wanted(records, i)) {
            records.formats[i]->console_dropped(records.states[i], at, now - records.console_drops_recorded);
        }
    }
    if (watched_alone(records)) {
        capture_console_dropped(records.capture, at, now - records.console_drops_recorded);
    }
    records.console_drops_recorded = now;
}

void record_event(void* context, const LinkEvent& event)
{
    Records& records = *static_cast<Records*>(context);
    if (!active(records)) {
        return;
    }
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        if (wanted(records, i)) {
            records.formats[i]->event(records.states[i], records.now, event);
        }
    }
    if (watched_alone(records)) {
        capture_record(records.capture, records.now, event);
    }
}

// What the capture and the live view say of the bridge at their start, from the records' setup.
CaptureSetup capture_setup(const Records& records, const RecordsSetup& setup)
{
    CaptureSetup capture;
    capture.version = setup.version;
    capture.port_name = setup.port_name;
    capture.listen_port = setup.listen_port;
    capture.reply_port = setup.reply_port;
    capture.started = records.now;
    return capture;
}

}  // namespace

bool records_open(Records& records, const RecordsSetup& setup, RecordId& failed, int& error)
{
    records.started_us = monotonic_micros();
    records.now = read_clocks(records);
    records.any = false;
    records.console_drops_recorded = 0;
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        const char* path = setup.paths[i];
        if (path == nullptr) {
            continue;
        }
        const RecordId id = static_cast<RecordId>(i);
        bool opened = false;
        switch (id) {
        case RecordId::TRACE:
            open_slot(records, id, records.trace.writer, TRACE_FORMAT, &records.trace);
            opened = trace_open(records.trace, path, setup.version, setup.port_name, records.now, error);
            break;
        case RecordId::CAPTURE:
            open_slot(records, id, records.capture.writer, CAPTURE_FORMAT, &records.capture);
            opened = capture_open(records.capture, path, capture_setup(records, setup), error);
            break;
        }
        if (!opened) {
            failed = id;
            for (std::size_t j = 0; j < i; ++j) {
                if (records.writers[j] != nullptr) {
                    (void)record_writer_close(*records.writers[j], 0);
                }
            }
            return false;
        }
        records.any = true;
    }
    return true;
}

bool records_open_live(Records& records, const RecordsSetup& setup, int& error)
{
    if (setup.live_path == nullptr) {
        return true;
    }
    capture_watch(records.capture, capture_setup(records, setup), records.live);
    return live_open(records.live, setup.live_path, error);
}

void records_mark_time(Records& records)
{
    if (active(records)) {
        records.now = read_clocks(records);
    }
}

EventSink records_sink(Records& records)
{
    EventSink sink;
    sink.record = record_event;
    sink.context = &records;
    return sink;
}

RecordsReport records_flush(Records& records, bool behind)
{
    RecordsReport report;
    if (!active(records)) {
        return report;
    }
    record_console_drops(records, false);
    if (watched_without_file(records)) {
        CAPTURE_FORMAT.settle(&records.capture);
    }
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        if (records.writers[i] != nullptr) {
            report.outcomes[i] = record_writer_flush(*records.writers[i], records.now, behind);
        }
    }
    live_flush(records.live, records.now, records.capture.system_dropped);
    return report;
}

RecordsReport records_reopen(Records& records)
{
    RecordsReport report;
    if (!records.any) {
        return report;
    }
    const RecordTime now = read_clocks(records);
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        if (records.writers[i] != nullptr) {
            report.outcomes[i] = record_writer_reopen(*records.writers[i], now);
        }
    }
    return report;
}

long records_due_ms(const Records& records)
{
    bool stopped = false;
    for (const RecordWriter* writer : records.writers) {
        stopped = stopped || (writer != nullptr && writer->status == RecordStatus::STOPPED);
    }
    const bool live_waits = live_pending(records.live);
    // The clock is read only for a record that waits to be tried again, or a reader's bytes that
    // wait for their time: not every turn.
    if (!stopped && !live_waits) {
        return -1;
    }
    const std::uint64_t now_us = monotonic_micros() - records.started_us;
    long due = live_waits ? live_due_ms(records.live, now_us) : -1;
    for (const RecordWriter* writer : records.writers) {
        const long ms = writer != nullptr ? record_writer_due_ms(*writer, now_us) : -1;
        if (ms >= 0 && (due < 0 || ms < due)) {
            due = ms;
        }
    }
    return due;
}

void records_arm(Records& records, WaitSet& set)
{
    for (const RecordWriter* writer : records.writers) {
        if (writer != nullptr) {
            record_writer_arm(*writer, set);
        }
    }
    live_arm(records.live, set);
}

RecordsArrivals records_serve(Records& records, const WaitSet& set)
{
    if (!live_socket_on(records.live.socket)) {
        return RecordsArrivals{};
    }
    const bool was_active = active(records);
    const RecordsArrivals arrivals = live_serve(records.live, set);
    // The clocks are read only for a reader that came, not every turn.
    if (arrivals.joined != 0) {
        const RecordTime now = read_clocks(records);
        live_welcome(records.live, records.capture, arrivals, now);
        // The first reader of a bridge that records nothing else: the step's time from now on.
        if (!was_active) {
            records.now = now;
        }
    }
    return arrivals;
}

namespace {

// Closes every record, all of them within `bound_ms` from now: each is given what the ones
// before it left of the bound.
void close_within(Records& records, long bound_ms, bool (&left)[RECORD_COUNT])
{
    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(bound_ms < 0 ? 0 : bound_ms);
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        if (records.writers[i] == nullptr) {
            continue;
        }
        const std::uint64_t now = monotonic_ms();
        const long rest = now < deadline ? static_cast<long>(deadline - now) : 0;
        left[i] = !record_writer_close(*records.writers[i], rest);
    }
}

}  // namespace

RecordsReport records_end(Records& records, long bound_ms)
{
    if (!active(records)) {
        live_close(records.live, 0);
        return RecordsReport{};
    }
    record_console_drops(records, true);
    records.now = read_clocks(records);
    for (std::size_t i = 0; i < RECORD_COUNT; ++i) {
        if (records.writers[i] != nullptr && record_writer_on(*records.writers[i])) {
            records.formats[i]->end(records.states[i], records.now);
        }
    }
    if (watched_without_file(records)) {
        capture_end(records.capture, records.now);
    }
    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(bound_ms < 0 ? 0 : bound_ms);
    RecordsReport report = records_flush(records);
    close_within(records, bound_ms, report.left);
    // The live view's readers are given what the records left of the bound.
    const std::uint64_t now = monotonic_ms();
    live_close(records.live, now < deadline ? static_cast<long>(deadline - now) : 0);
    return report;
}

void records_close(Records& records, long bound_ms)
{
    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(bound_ms < 0 ? 0 : bound_ms);
    bool left[RECORD_COUNT] = {};
    close_within(records, bound_ms, left);
    const std::uint64_t now = monotonic_ms();
    live_close(records.live, now < deadline ? static_cast<long>(deadline - now) : 0);
}

const char* records_path(const Records& records, RecordId id)
{
    const RecordWriter* writer = records.writers[index_of(id)];
    return writer != nullptr ? writer->file.path : "";
}

int records_error(const Records& records, RecordId id)
{
    const RecordWriter* writer = records.writers[index_of(id)];
    return writer != nullptr ? writer->error : 0;
}
