#pragma once

// The platform's part of a record file, below what both platforms do alike (record_file.cpp).

#include <cstddef>
#include <cstdint>

#include "channels/record_file.h"

// Hands the open file what it takes of `length` bytes now: the count taken (a regular file takes
// them all, or fails), 0 when a reader takes nothing yet, -1 when the write failed (`error` then
// holds errno).
[[nodiscard]] long record_os_write(RecordFile& file, const char* bytes, std::size_t length, int& error);

// Takes the last `count` bytes written off the end of a regular file again (a write that failed
// part of the way); nothing for 0, or where the file cannot be cut.
void record_os_cut(RecordFile& file, std::size_t count);

// Around the loop's use of a reader's ring: where a writer of the platform's shares the ring, its
// lock is held from record_os_hold to record_os_release, and the writer is told of bytes that
// wait. Nothing where the loop alone writes.
void record_os_hold(RecordFile& file);
void record_os_release(RecordFile& file);

// Sets the file up for an opening of `path`, off until the platform's open takes it.
void record_file_begin(RecordFile& file, const char* path, RecordForm form, RecordDropWords words, void* context);

// Closes what the platform holds for the file; standard error itself stays open.
void record_os_close(RecordFile& file);

// Where a record's name leads, as the platform can tell: the file itself (its device and inode, or
// its volume and index) where the name leads to one; else the whole name it would be created as.
inline constexpr std::size_t RECORD_NAME_KEY_MAX = 4352;
struct RecordNameKey {
    bool exists = false;
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    char full[RECORD_NAME_KEY_MAX] = {};  // "" where not even that can be told
};

// The key of `path` ("-": standard error, as it is now).
void record_name_key(const char* path, RecordNameKey& key);

// The key of standard output, as it is now; false where it cannot be told, or where it is the
// null device, which any number of writers share and is no one's stream.
[[nodiscard]] bool record_standard_output_key(RecordNameKey& key);

// Whether two names that do not lead to a file yet name the same one (on Windows, whatever the
// letters' case).
[[nodiscard]] bool record_full_names_equal(const char* a, const char* b);
