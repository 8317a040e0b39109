#include "record/record_writer.h"

namespace {

// Stops the record on a failure of its file (`file.error`), to be handed back as `outcome`; its
// name is tried again RECORD_RETRY_US after the flush of the turn it stopped in (retry_at_us 0
// until that flush sets it).
void stop(RecordWriter& writer, RecordOutcome outcome)
{
    writer.error = writer.file.error;
    writer.status = RecordStatus::STOPPED;
    writer.pending = outcome;
    writer.retry_at_us = 0;
    writer.used = 0;
    writer.records = 0;
    writer.not_followed_told = false;
}

// A name not followed, handed back as `outcome` the first time only: the name is looked at once a
// second, and stays a link until someone takes it away.
void not_followed(RecordWriter& writer, RecordOutcome outcome)
{
    if (!writer.not_followed_told) {
        writer.not_followed_told = true;
        writer.pending = outcome;
    }
}

// Writes what is buffered. Records a reader did not take are counted, for the notice that tells
// of them.
void write_buffer(RecordWriter& writer)
{
    const std::size_t length = writer.used;
    const std::size_t records = writer.records;
    writer.used = 0;
    writer.records = 0;
    if (length == 0 || !record_writer_on(writer)) {
        return;
    }
    switch (record_file_write(writer.file, writer.buffer, length)) {
    case RecordWrite::TAKEN:
        return;
    case RecordWrite::DROPPED:
        writer.records_untold += records;
        return;
    case RecordWrite::FAILED:
        stop(writer, RecordOutcome::FAILED);
        return;
    }
}

// Writes the format's start at once, ahead of anything buffered: the head of a file just opened.
// False when the write failed (the file is off then).
bool write_start(RecordWriter& writer, const RecordTime* reopened_at)
{
    std::uint8_t start[RECORD_START_MAX];
    const std::size_t length = writer.format->start(writer.state, start, sizeof start, reopened_at);
    switch (record_file_write(writer.file, start, length)) {
    case RecordWrite::TAKEN:
        return true;
    case RecordWrite::DROPPED:
        ++writer.records_untold;
        return true;
    case RecordWrite::FAILED:
        break;
    }
    return false;
}

// After a look at the file's name or a reopen: a file opened anew begins with the format's start;
// a name that could not be opened stops the record.
void follow_name(RecordWriter& writer, RecordReopen reopen, const RecordTime& now)
{
    switch (reopen) {
    case RecordReopen::SAME:
        return;
    case RecordReopen::REOPENED:
        writer.not_followed_told = false;
        if (!write_start(writer, &now)) {
            stop(writer, RecordOutcome::FAILED);
        }
        return;
    case RecordReopen::FAILED:
        stop(writer, RecordOutcome::REOPEN_FAILED);
        return;
    case RecordReopen::NOT_FOLLOWED:
        not_followed(writer, RecordOutcome::NOT_FOLLOWED);
        return;
    }
}

// A stopped record's name opened again, its start written: it records again, and says so. A name
// that still cannot be had, or a file that still takes nothing, is tried again later, unsaid: its
// stop has been said once. A name that is a link not followed is said once as well: the stop's
// line does not tell of it.
void resume(RecordWriter& writer, const RecordTime& now)
{
    switch (record_file_resume(writer.file)) {
    case RecordReopen::REOPENED:
        if (write_start(writer, &now)) {
            writer.status = RecordStatus::ON;
            writer.pending = RecordOutcome::RESUMED;
            writer.not_followed_told = false;
            return;
        }
        (void)record_file_close(writer.file, 0);
        break;
    case RecordReopen::NOT_FOLLOWED:
        not_followed(writer, RecordOutcome::RESUME_NOT_FOLLOWED);
        break;
    case RecordReopen::SAME:
    case RecordReopen::FAILED:
        break;
    }
    writer.retry_at_us = now.since_start_us + RECORD_RETRY_US;
}

// The notice of records a reader did not take: the file's words (channels/record_file.h), in the
// format's own.
std::size_t dropped_words(void* context, char* text, std::size_t capacity, std::uint64_t bytes)
{
    RecordWriter& writer = *static_cast<RecordWriter*>(context);
    const std::size_t length = writer.format->dropped(writer.state, text, capacity, bytes, writer.records_untold);
    writer.records_untold = 0;
    return length;
}

RecordOutcome take_pending(RecordWriter& writer)
{
    const RecordOutcome outcome = writer.pending;
    writer.pending = RecordOutcome::DONE;
    return outcome;
}

void settle(RecordWriter& writer)
{
    if (writer.format->settle != nullptr) {
        writer.format->settle(writer.state);
    }
}

}  // namespace

bool record_writer_attach(RecordWriter& writer, const char* path, const RecordFormat& format, void* state,
                          std::uint8_t* buffer, std::size_t capacity, int& error)
{
    writer.format = &format;
    writer.state = state;
    writer.buffer = buffer;
    writer.capacity = capacity;
    writer.used = 0;
    writer.records = 0;
    writer.status = RecordStatus::OFF;
    writer.pending = RecordOutcome::DONE;
    writer.error = 0;
    writer.retry_at_us = 0;
    writer.not_followed_told = false;
    writer.records_untold = 0;
    if (!record_file_open(writer.file, path, format.form, dropped_words, &writer)) {
        error = writer.file.error;
        return false;
    }
    writer.status = RecordStatus::ON;
    return true;
}

bool record_writer_open(RecordWriter& writer, const char* path, const RecordFormat& format, void* state,
                        std::uint8_t* buffer, std::size_t capacity, int& error)
{
    if (!record_writer_attach(writer, path, format, state, buffer, capacity, error)) {
        return false;
    }
    if (!write_start(writer, nullptr) || record_file_flush(writer.file) == RecordWrite::FAILED) {
        error = writer.file.error;
        (void)record_writer_close(writer, 0);
        return false;
    }
    return true;
}

std::uint8_t* record_writer_room(RecordWriter& writer, std::size_t length)
{
    if (writer.used + length > writer.capacity) {
        write_buffer(writer);
    }
    return record_writer_on(writer) ? writer.buffer + writer.used : nullptr;
}

void record_writer_commit(RecordWriter& writer, std::size_t length)
{
    writer.used += length;
    ++writer.records;
}

long record_writer_due_ms(const RecordWriter& writer, std::uint64_t now_us)
{
    if (writer.status != RecordStatus::STOPPED) {
        return -1;
    }
    if (now_us >= writer.retry_at_us) {
        return 0;
    }
    // Rounded up: a wait that ends early only turns again.
    return static_cast<long>((writer.retry_at_us - now_us + 999) / 1000);
}

RecordOutcome record_writer_flush(RecordWriter& writer, const RecordTime& now, bool behind)
{
    switch (writer.status) {
    case RecordStatus::OFF:
        break;
    case RecordStatus::ON:
        settle(writer);
        if (behind && writer.used < writer.capacity / 4) {
            break;
        }
        // The name first, so that what waits goes to the file it leads to now.
        follow_name(writer, record_file_check_name(writer.file, now.since_start_us), now);
        write_buffer(writer);
        if (record_writer_on(writer) && record_file_flush(writer.file) == RecordWrite::FAILED) {
            stop(writer, RecordOutcome::FAILED);
        }
        break;
    case RecordStatus::STOPPED:
        if (writer.retry_at_us != 0 && now.since_start_us >= writer.retry_at_us) {
            resume(writer, now);
        }
        break;
    }
    // A stop since the last flush (here, or earlier in the turn as the buffer filled up) counts
    // its wait from now: it is not tried again in the turn it was said in.
    if (writer.status == RecordStatus::STOPPED && writer.retry_at_us == 0) {
        writer.retry_at_us = now.since_start_us + RECORD_RETRY_US;
    }
    return take_pending(writer);
}

RecordOutcome record_writer_reopen(RecordWriter& writer, const RecordTime& now)
{
    if (record_writer_on(writer)) {
        // What was recorded before the request belongs to the file that was there then.
        settle(writer);
        write_buffer(writer);
        if (record_writer_on(writer)) {
            follow_name(writer, record_file_reopen(writer.file), now);
        }
    } else if (writer.status == RecordStatus::STOPPED && writer.pending == RecordOutcome::DONE) {
        resume(writer, now);
    }
    return record_writer_flush(writer, now);
}

void record_writer_arm(const RecordWriter& writer, WaitSet& set)
{
    if (record_writer_on(writer)) {
        record_file_arm(writer.file, set);
    }
}

bool record_writer_close(RecordWriter& writer, long bound_ms)
{
    bool taken = true;
    if (record_file_on(writer.file)) {
        taken = record_file_close(writer.file, bound_ms);
    }
    writer.status = RecordStatus::OFF;
    return taken;
}
