#include "channels/record_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channels/record_file_os.h"

namespace {

RecordWrite fail(RecordFile& file, int error)
{
    file.error = error;
    record_os_close(file);
    file.kind = RecordKind::OFF;
    return RecordWrite::FAILED;
}

// The next write of whole lines for a reader: the first RECORD_WHOLE_WRITE_MAX bytes of the
// ring, across its end if need be, copied into `staged` and cut after their last line end (all
// of them where they hold none).
RecordRun stage_lines(const RecordRing& ring, char (&staged)[RECORD_WHOLE_WRITE_MAX])
{
    const std::size_t length = byte_ring_copy(ring, staged, sizeof staged);
    std::size_t whole = length;
    while (whole > 0 && staged[whole - 1] != '\n') {
        --whole;
    }
    return RecordRun{staged, whole == 0 ? length : whole};
}

// Writes what the ring holds as far as the reader takes it now.
RecordWrite drain(RecordFile& file)
{
    char staged[RECORD_WHOLE_WRITE_MAX];
    for (;;) {
        record_ring_notice_if_due(file.ring, file.words, file.context);
        const RecordRun run = file.lines ? stage_lines(file.ring, staged) : record_ring_next(file.ring);
        if (run.length == 0) {
            return RecordWrite::TAKEN;
        }
        int error = 0;
        const long count = record_os_write(file, run.bytes, run.length, error);
        if (count < 0) {
            return fail(file, error);
        }
        if (count == 0) {
            return RecordWrite::TAKEN;
        }
        byte_ring_consume(file.ring, static_cast<std::size_t>(count));
    }
}

}  // namespace

bool record_ring_put(RecordRing& ring, const char* bytes, std::size_t length)
{
    if (length == 0) {
        return true;
    }
    if (!byte_ring_admit(ring, length, length)) {
        return false;
    }
    byte_ring_append(ring, bytes, length);
    return true;
}

RecordRun record_ring_next(const RecordRing& ring)
{
    return byte_ring_next(ring);
}

void record_ring_written(RecordRing& ring, std::size_t count)
{
    byte_ring_consume(ring, std::min(count, record_ring_next(ring).length));
}

void record_ring_notice_if_due(RecordRing& ring, RecordDropWords words, void* context)
{
    if (byte_ring_notice_due(ring, RECORD_RESUME_LEVEL) == 0) {
        return;
    }
    char notice[RECORD_NOTICE_CAPACITY];
    const std::size_t length = words != nullptr ? std::min(words(context, notice, sizeof notice, ring.dropped), sizeof notice) : 0;
    // With at most RECORD_RESUME_LEVEL bytes waiting, the notice always fits.
    byte_ring_append(ring, notice, length);
    byte_ring_told(ring);
}

void record_file_begin(RecordFile& file, const char* path, RecordForm form, RecordDropWords words, void* context)
{
    file.path = path;
    file.form = form;
    file.lines = false;
    file.words = words;
    file.context = context;
    file.ring = RecordRing{};
    file.kind = RecordKind::OFF;
    file.checked_at = 0;
    file.error = 0;
}

RecordWrite record_file_write(RecordFile& file, const void* bytes, std::size_t length)
{
    if (!record_file_on(file)) {
        return RecordWrite::TAKEN;
    }
    const char* at = static_cast<const char*>(bytes);
    if (file.kind == RecordKind::FILE) {
        std::size_t written = 0;
        while (written < length) {
            int error = 0;
            const long count = record_os_write(file, at + written, length - written, error);
            if (count <= 0) {
                // A disk that filled up in the middle took part of the records: the part is cut
                // off again, so that the file ends on a whole record and a record written once
                // there is room again follows it cleanly.
                record_os_cut(file, written);
                return fail(file, count < 0 ? error : EIO);
            }
            written += static_cast<std::size_t>(count);
        }
        return RecordWrite::TAKEN;
    }
    // A reader: what waits goes first, so that the order holds; then these, through the ring,
    // so that what the reader does not take at once is kept whole.
    record_os_hold(file);
    RecordWrite result = drain(file);
    if (result != RecordWrite::FAILED) {
        result = record_ring_put(file.ring, at, length) ? drain(file) : RecordWrite::DROPPED;
    }
    record_os_release(file);
    return result;
}

RecordWrite record_file_flush(RecordFile& file)
{
    if (file.kind != RecordKind::READER) {
        return RecordWrite::TAKEN;
    }
    record_os_hold(file);
    const RecordWrite result = drain(file);
    record_os_release(file);
    return result;
}

RecordDrops record_file_drops(const RecordFile& file)
{
    return RecordDrops{file.ring.told, file.ring.dropped};
}

bool record_names_one_file(const char* a, const char* b)
{
    // Off the stack of nobody: start-up alone asks, once.
    static RecordNameKey first;
    static RecordNameKey second;
    record_name_key(a, first);
    record_name_key(b, second);
    if (first.exists || second.exists) {
        return first.exists && second.exists && first.volume == second.volume && first.file == second.file;
    }
    return first.full[0] != '\0' && record_full_names_equal(first.full, second.full);
}

bool record_name_is_standard_output(const char* path)
{
    if (std::strcmp(path, "-") == 0) {
        return false;
    }
    static RecordNameKey output;
    static RecordNameKey named;
    if (!record_standard_output_key(output)) {
        return false;
    }
    record_name_key(path, named);
    return named.exists && named.volume == output.volume && named.file == output.file;
}
