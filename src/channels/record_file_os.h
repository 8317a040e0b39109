#pragma once

// The platform's part of a record file, below what both platforms do alike (record_file.cpp).

#include <cstddef>

#include "channels/record_file.h"

// Hands the open file what it takes of `length` bytes now: the count taken (a regular file takes
// them all, or fails), 0 when a reader takes nothing yet, -1 when the write failed (`error` then
// holds errno).
[[nodiscard]] long record_os_write(RecordFile& file, const char* bytes, std::size_t length, int& error);

// Around the loop's use of a reader's ring: where a writer of the platform's shares the ring, its
// lock is held from record_os_hold to record_os_release, and the writer is told of bytes that
// wait. Nothing where the loop alone writes.
void record_os_hold(RecordFile& file);
void record_os_release(RecordFile& file);

// Sets the file up for an opening of `path`, off until the platform's open takes it.
void record_file_begin(RecordFile& file, const char* path, RecordForm form, RecordDropWords words, void* context);

// Closes what the platform holds for the file; standard error itself stays open.
void record_os_close(RecordFile& file);
