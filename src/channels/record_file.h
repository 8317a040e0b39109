#pragma once

// A file the program keeps a record in while it runs (the trace, the capture): written once a
// turn with whole records, kept by its name across a rotation, and never holding the loop.
//
// - A name is opened for appending and created if need be: every write lands at the file's end as
//   it is then, so that a file truncated under the program (logrotate's copytruncate) goes on at
//   its new start, with no hole of zeros before it.
// - A name that is a FIFO is opened without waiting for its reader: start-up tries for at most
//   RECORD_FIFO_OPEN_BOUND_MS and then fails (ENXIO) rather than hang.
// - A file the name no longer leads to (moved or deleted, as a rotation does) is noticed and the
//   name opened anew: at once when asked (record_file_reopen, on a signal the entry program
//   catches), and by a look at the name at most once every RECORD_NAME_CHECK_US otherwise, where
//   the platform can tell (record_file_check_name).
// - On POSIX a file the program makes is its user's and group's to read (RECORD_FILE_MODE, the
//   umask still applying): a trace or a capture holds all the device said. And the name's last
//   part is a symbolic link that is followed only by the rule the kernel protects such links by
//   (record_link_followed), at the first opening as at every one after: a folder others may
//   write (/tmp) is where another user may put a link of theirs in place of a record moved away,
//   to a file of the program's user, which the program would otherwise append to. A link the
//   rule does not follow fails the first opening (EACCES, as where the kernel keeps the rule
//   itself), and leaves a file that is open as it is (NOT_FOLLOWED). On Windows a name is
//   followed as the system follows it, and a file made as the folder's permissions give.
// - "-" is standard error. Standard error, a FIFO, a pipe, a terminal or a socket has a reader who
//   may fall behind or stop: what it does not take at once waits in a ring of the file's own, and
//   what does not fit there is dropped, a whole write at a time, and counted; once the reader has
//   taken half the ring again, the words handed in at the opening tell of it, one notice for each
//   time the reader fell behind. A regular file is written at once.
// - A write that fails (a full disk, a reader gone) closes the file and is handed back once; the
//   file stays off from then on. Which message that is, and what it means, is the caller's.
//
// Error numbers are errno values on both platforms. The platform's part of the state is in its
// folder's channel_state.h (RecordHandle).

#include <cstddef>
#include <cstdint>

#include "channel_state.h"
#include "channels/byte_ring.h"
#include "channels/input_wait.h"

// How long start-up waits for a FIFO's reader: a reader that is already starting (a `tee`, a
// `less` in another terminal, a collector started alongside) opens its end within milliseconds;
// one that is not there in two seconds will not come of itself, and start-up must not hang on it.
inline constexpr long RECORD_FIFO_OPEN_BOUND_MS = 2000;

// How often the name is looked at for a file moved or deleted under the program: a stat of the
// name and one of the open file, once a second, cost nothing measurable, and a rotation that
// gives no signal is followed within a second.
inline constexpr std::uint64_t RECORD_NAME_CHECK_US = 1000000;

// How far a reader may fall behind before records are dropped: twice the most a turn writes (the
// trace's buffer, 128 KiB), and four times what a Linux pipe holds, so that a reader that pauses
// for a moment (a pager between screens, `tee` behind a slow disk) loses nothing.
inline constexpr std::size_t RECORD_RING_CAPACITY = std::size_t{256} * 1024;

// Writes are taken again once at most this much waits: one notice for every half ring the
// reader took, not one a write.
inline constexpr std::size_t RECORD_RESUME_LEVEL = RECORD_RING_CAPACITY / 2;

// Room for the notice the words write (see RecordDropWords).
inline constexpr std::size_t RECORD_NOTICE_CAPACITY = 256;

// Writes into `text` (at most `capacity` bytes) the record that tells its reader `bytes` bytes
// were dropped, and returns its length (0: nothing to say). `context` is what was handed in with
// it. The caller's words: a line of the trace, a block of the capture.
using RecordDropWords = std::size_t (*)(void* context, char* text, std::size_t capacity, std::uint64_t bytes);

enum class RecordKind : unsigned char {
    OFF,     // not open: never opened, closed, or stopped by a failure
    FILE,    // a regular file: written at once, looked at by its name
    READER,  // standard error, a FIFO, a pipe, a terminal, a socket: written through the ring
};

// What waits for a reader, in the order it was written.
using RecordRing = ByteRing<RECORD_RING_CAPACITY>;

// A reader may share its stream with another writer (standard error beside the console's output,
// both in one journal stream): text goes to it in whole lines, at most this many bytes a write,
// which a pipe takes whole or not at all (PIPE_BUF on Linux), so that no other writer's text
// lands inside a line. A longer line, which the trace does not write, goes in parts.
inline constexpr std::size_t RECORD_WHOLE_WRITE_MAX = 4096;

// How the records are to reach the file: as text lines, or as bytes that no line end may be
// changed in. They differ only where the platform translates line ends (standard error on
// Win32, which the C runtime writes in text mode); a named file is written as it is on both.
enum class RecordForm : unsigned char {
    TEXT,    // lines: on Win32 standard error ends them as the C runtime does ("\r\n")
    BINARY,  // blocks: every byte as given (a pcapng capture)
};

struct RecordFile {
    RecordHandle os;                // the platform's open file
    const char* path = nullptr;     // the name as given, kept for opening it again; "-" standard error
    RecordKind kind = RecordKind::OFF;
    RecordForm form = RecordForm::TEXT;
    bool lines = false;             // text for a reader that is written in whole lines (above)
    RecordRing ring;                // READER only
    RecordDropWords words = nullptr;
    void* context = nullptr;
    std::uint64_t checked_at = 0;   // the caller's time of the last look at the name
    int error = 0;                  // errno of the failure last handed back
};

[[nodiscard]] inline bool record_file_on(const RecordFile& file)
{
    return file.kind != RecordKind::OFF;
}


// Opens `path` for appending, creating it ("-": standard error), as said above. `path` must
// outlive the file (the command line's argument does). False, with `file.error` set and the
// file off, when it cannot be opened; a FIFO with no reader within RECORD_FIFO_OPEN_BOUND_MS
// fails with ENXIO.
[[nodiscard]] bool record_file_open(RecordFile& file, const char* path, RecordForm form, RecordDropWords words,
                                    void* context);

enum class RecordWrite {
    TAKEN,    // written, or waiting in the ring for the reader
    DROPPED,  // a reader behind: none of it kept, and counted for the notice
    FAILED,   // a write failed, now or of what waited: `error` holds errno, the file is off from now on
};

// Writes `length` bytes, which the caller means as a whole (records that must not be cut): to a
// file at once; to a reader as far as it takes them now, the rest kept in the ring, or all of
// them dropped while they do not fit. FAILED is returned once; the file is off after it and
// writes are let go.
[[nodiscard]] RecordWrite record_file_write(RecordFile& file, const void* bytes, std::size_t length);

// Writes what waits in the ring as far as the reader takes it now, and the notice of dropped
// bytes when it is due. TAKEN or FAILED, as record_file_write.
[[nodiscard]] RecordWrite record_file_flush(RecordFile& file);

// While bytes wait in the ring for the reader, names what the wait must wait on for it to take
// more (a descriptor on POSIX). Nothing otherwise.
void record_file_arm(const RecordFile& file, WaitSet& set);

enum class RecordReopen {
    SAME,      // nothing to do: the name leads to the open file (or the file is not one to reopen)
    REOPENED,  // the name was opened anew; the old file is closed
    FAILED,    // the name could not be opened: `error` holds errno, the file is off from now on
    // The name is a symbolic link the rule does not follow (record_link_followed): the file that
    // was open stays open and is written on, one that was off stays off. Handed back at every
    // try while the name stays so; which of them to tell is the caller's.
    NOT_FOLLOWED,
};

// Opens the file's name again for appending, as at the start, and closes the file it had: a
// rotation asks for it once it has moved the file away. NOT_FOLLOWED keeps the file it had.
// Standard error, and a file that is off, stay as they are (SAME).
[[nodiscard]] RecordReopen record_file_reopen(RecordFile& file);

// Opens the name of a file that stopped on a failure (a full disk, a folder removed, a reader
// gone) again for appending, as at the start but without waiting for a FIFO's reader: the loop
// is running. REOPENED when it is open again, FAILED (with `error`) or NOT_FOLLOWED when not;
// SAME for a file that is on, or that was never opened.
[[nodiscard]] RecordReopen record_file_resume(RecordFile& file);

// At most once every RECORD_NAME_CHECK_US of `now_us` (any clock of the caller's that only moves
// forward): whether the name still leads to the open regular file; when it leads nowhere or to
// another file, opens it anew as record_file_reopen does (and, for a link not followed, tries
// again at the next look). SAME where the platform cannot tell.
[[nodiscard]] RecordReopen record_file_check_name(RecordFile& file, std::uint64_t now_us);

#ifndef _WIN32
// The mode a record file is made with: read and written by its user, read by its group (the
// readers of the service's logs), by no one else.
inline constexpr unsigned RECORD_FILE_MODE = 0640;

// Whether a name whose last part is a symbolic link owned by `link_owner`, in a folder owned by
// `folder_owner` with the mode bits `folder_mode`, is followed by a program whose effective user
// is `user`: the kernel's rule for protected symlinks (fs.protected_symlinks), kept whether the
// kernel keeps it or not. Followed when the link is the user's own, or the folder's owner's, or
// when the folder is not both sticky and writable by anyone: in such a folder anyone may put a
// link, and only its owner (or the folder's) may move or remove it again.
[[nodiscard]] bool record_link_followed(unsigned link_owner, unsigned folder_owner, unsigned folder_mode,
                                        unsigned user);
#endif

// Bytes dropped for a reader so far: those the notices have told of, and those since the last,
// not told of yet.
struct RecordDrops {
    std::uint64_t told = 0;
    std::uint64_t untold = 0;
};
[[nodiscard]] RecordDrops record_file_drops(const RecordFile& file);

// Whether two names a record may be given lead to one file: the same file where it exists (its
// device and inode, its volume and index), the same directory and name where it does not yet;
// "-" is standard error, and leads where descriptor 2 leads.
[[nodiscard]] bool record_names_one_file(const char* a, const char* b);

// Whether `path` (not "-") leads where standard output leads: the console's own stream. The null
// device, which any number of writers share, is no one's stream.
[[nodiscard]] bool record_name_is_standard_output(const char* path);

// Writes out what waits for the reader, waiting for it at most `bound_ms` in all, and closes the
// file. What the reader has not taken by then is lost: false when some was.
bool record_file_close(RecordFile& file, long bound_ms);

// The ring, platform-free (record_file.cpp), for the platforms' parts and the tests.

// Takes the `length` bytes in whole, or drops them whole (when they do not fit, or while dropped
// bytes are still to be told of). True when taken.
bool record_ring_put(RecordRing& ring, const char* bytes, std::size_t length);

// The oldest bytes waiting that lie together: all of them, or those up to the ring's end.
using RecordRun = ByteRun;
[[nodiscard]] RecordRun record_ring_next(const RecordRing& ring);

// The first `count` bytes of the run record_ring_next gave are written: their room is free.
void record_ring_written(RecordRing& ring, std::size_t count);

// Puts in the notice of what was dropped, in `words`, once it is due: something was dropped and
// at most RECORD_RESUME_LEVEL bytes wait. Writes are taken again from then on.
void record_ring_notice_if_due(RecordRing& ring, RecordDropWords words, void* context);
