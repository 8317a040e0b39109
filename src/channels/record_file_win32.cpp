// Record files on Win32: a handle of the file's own, opened for appending (FILE_APPEND_DATA: every
// write lands at the file's end as it is then, so that a file truncated under the program goes
// on at its new start) and shared for reading, writing and deletion, so that a rotation may move
// or delete the file while the bridge writes it. The handle is written through a C runtime stream,
// unbuffered (each write of the file is one write of the whole turn), so that failures come as
// errno values as on POSIX.
//
// There is no signal to ask for a reopen: the name is looked at instead (record_file_check_name),
// and a file moved away, deleted (gone, or only pending deletion while this handle holds it) or
// replaced is followed by opening the name anew.
//
// A reader (standard error that is a pipe or a console, or a name that leads to a pipe) is
// written by a thread of the file's own, the writer. Why a thread: Windows has no write to such a handle that returns
// before its reader has taken the bytes. A console handle has no overlapped form, and an anonymous
// pipe handed down as standard error was opened by the parent, without FILE_FLAG_OVERLAPPED, and
// is not the bridge's to open anew; PIPE_NOWAIT is deprecated and does not keep a write whole.
// So, as for the console's output, one thread owns every write to the reader: it takes what
// waits in the file's ring (the one bounded queue, RECORD_RING_CAPACITY) and waits in WriteFile
// in the loop's stead. The loop only copies into the ring and reads what the writer left, holding
// the ring's lock, which the writer holds only to look at the ring and never across a write; it
// waits for the writer only when the file is closed, and then within the bound it is given. The
// writer wakes the loop (wait_interrupt) when the loop has something to do: the notice of what was
// dropped is due, or a write failed. The notice is written by the loop, whose words it is.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channels/input_wait.h"
#include "channels/monotonic_clock.h"
#include "channels/record_file.h"
#include "channels/record_file_os.h"
#include "wide_name.h"

namespace {

bool is_standard_error(const char* path)
{
    return std::strcmp(path, "-") == 0;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A record's name in UTF-16, for the one wide call at a time that opens or looks at it; and a
// second, for comparing two names. Only the loop opens and looks at names, never a writer.
WideName wide_path;
WideName other_wide_path;

// The stream over a handle of the name's own, or null with `error` set. A name the system does
// not open is tried once more through the C runtime, which fails it the same way and says so in
// errno; should it open it after all, its stream is taken (a file not shared for deletion).
std::FILE* open_stream(const char* path, int& error)
{
    if (!wide_name(path, wide_path)) {
        error = ENAMETOOLONG;
        return nullptr;
    }
    const HANDLE handle = CreateFileW(wide_path.units, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
        if (fd < 0) {
            error = errno != 0 ? errno : EIO;
            (void)CloseHandle(handle);
            return nullptr;
        }
        // From here the stream owns the descriptor, and the descriptor the handle.
        std::FILE* stream = _fdopen(fd, "ab");
        if (stream == nullptr) {
            error = errno != 0 ? errno : EIO;
            (void)_close(fd);
            return nullptr;
        }
        (void)std::setvbuf(stream, nullptr, _IONBF, 0);
        return stream;
    }
    errno = 0;
    std::FILE* stream = _wfopen(wide_path.units, L"ab");
    if (stream == nullptr) {
        error = errno != 0 ? errno : EIO;
        return nullptr;
    }
    (void)std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

constexpr std::size_t WRITE_MAX = RECORD_WRITE_MAX;

// Whether a handle leads to a reader rather than a file: a pipe, or a character device (a
// console).
bool leads_to_reader(HANDLE handle)
{
    const DWORD type = GetFileType(handle);
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

// The errno value of a failed write to a reader.
int write_errno(DWORD error)
{
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    default:
        return EIO;
    }
}

// Copies the start of `run` into `crlf_lines` (the writer's own) with each "\n" made "\r\n", as
// the C runtime's text mode makes it; `taken` is how much of the run that was, the result how
// many bytes it made.
DWORD with_crlf(char (&crlf_lines)[RECORD_WRITE_MAX], const RecordRun& run, std::size_t& taken)
{
    std::size_t made = 0;
    taken = 0;
    while (taken < run.length && made + 2 <= WRITE_MAX) {
        if (run.bytes[taken] == '\n') {
            crlf_lines[made++] = '\r';
        }
        crlf_lines[made++] = run.bytes[taken++];
    }
    return static_cast<DWORD>(made);
}

// Writes the first `length` bytes of `crlf_lines` whole. False, with `error` set, when a write
// failed.
BOOL write_all(HANDLE reader, const char* crlf_lines, DWORD length, DWORD& error)
{
    DWORD done = 0;
    while (done < length) {
        DWORD written = 0;
        if (WriteFile(reader, crlf_lines + done, length - done, &written, nullptr) == 0) {
            error = GetLastError();
            return FALSE;
        }
        if (written == 0) {
            // A reader that takes nothing and says no failure is given the rest as taken.
            break;
        }
        done += written;
    }
    return TRUE;
}

// The same for a console: the first `length` units of `lines`, through WriteConsoleW, so that
// the console shows the letters whatever its code page.
BOOL write_console_all(HANDLE console, const wchar_t* lines, DWORD length, DWORD& error)
{
    DWORD done = 0;
    while (done < length) {
        DWORD written = 0;
        if (WriteConsoleW(console, lines + done, length - done, &written, nullptr) == 0) {
            error = GetLastError();
            return FALSE;
        }
        if (written == 0) {
            break;
        }
        done += written;
    }
    return TRUE;
}

DWORD WINAPI write_out(void* context)
{
    RecordFile& file = *static_cast<RecordFile*>(context);
    RecordHandle& os = file.os;
    EnterCriticalSection(&os.lock);
    for (;;) {
        if (os.stop) {
            break;
        }
        const RecordRun run = record_ring_next(file.ring);
        if (run.length == 0 || os.write_error != 0) {
            WakeAllConditionVariable(&os.written);
            (void)SleepConditionVariableCS(&os.bytes_wait, &os.lock, INFINITE);
            continue;
        }
        // The run's bytes stay as they are while the lock is let go: the loop only appends behind
        // them, and only the writer frees them.
        const HANDLE reader = os.reader;
        const bool text_lines = os.text_lines;
        os.writing = true;
        LeaveCriticalSection(&os.lock);
        DWORD written = 0;
        BOOL ok = FALSE;
        DWORD error = 0;
        if (text_lines && os.console) {
            // Half the units' room in bytes: each byte makes at most two units ("\n": "\r\n").
            std::size_t taken = 0;
            const std::size_t given = run.length < RECORD_WRITE_MAX / 2 ? run.length : RECORD_WRITE_MAX / 2;
            const std::size_t made =
                utf8_to_utf16(os.decoder, run.bytes, given, os.console_lines, RECORD_WRITE_MAX, taken);
            ok = write_console_all(reader, os.console_lines, static_cast<DWORD>(made), error);
            written = static_cast<DWORD>(taken);
        } else if (text_lines) {
            std::size_t taken = 0;
            const DWORD made = with_crlf(os.crlf_lines, run, taken);
            ok = write_all(reader, os.crlf_lines, made, error);
            written = static_cast<DWORD>(taken);
        } else {
            const DWORD length = static_cast<DWORD>(run.length < WRITE_MAX ? run.length : WRITE_MAX);
            ok = WriteFile(reader, run.bytes, length, &written, nullptr);
            error = ok != 0 ? 0 : GetLastError();
        }
        EnterCriticalSection(&os.lock);
        os.writing = false;
        if (os.stop) {
            break;
        }
        if (ok == 0) {
            os.write_error = write_errno(error);
            wait_interrupt();
            continue;
        }
        record_ring_written(file.ring, written);
        if (file.ring.dropped != 0 && file.ring.used <= RECORD_RESUME_LEVEL) {
            wait_interrupt();
        }
        WakeAllConditionVariable(&os.written);
    }
    os.writer = false;
    WakeAllConditionVariable(&os.written);
    LeaveCriticalSection(&os.lock);
    return 0;
}

// Takes `reader` (the name's own when `owned`) as the file's, written by a writer started for it;
// with `text_lines`, line ends go out as "\r\n". Should the writer not start for a named pipe,
// the loop writes it, waiting for its reader.
void take_reader(RecordFile& file, HANDLE reader, bool owned, bool text_lines)
{
    RecordHandle& os = file.os;
    if (!os.lock_made) {
        InitializeCriticalSection(&os.lock);
        InitializeConditionVariable(&os.bytes_wait);
        InitializeConditionVariable(&os.written);
        os.lock_made = true;
    }
    EnterCriticalSection(&os.lock);
    os.reader = reader;
    os.reader_owned = owned;
    os.text_lines = text_lines;
    DWORD mode = 0;
    os.console = text_lines && GetConsoleMode(reader, &mode) != 0;
    os.decoder = Utf8Decoder{.crlf = true};
    os.stop = false;
    os.write_error = 0;
    os.writing = false;
    file.kind = RecordKind::READER;
    const HANDLE thread = CreateThread(nullptr, 0, write_out, &file, 0, nullptr);
    os.writer = thread != nullptr;
    if (thread != nullptr) {
        (void)CloseHandle(thread);
    }
    LeaveCriticalSection(&os.lock);
}

// A name that leads to a pipe, opened for writing (a named pipe's client end takes no
// FILE_APPEND_DATA, which for a pipe is the right to create an instance); false when the name
// does not open so or leads to anything else. A named device (NUL, a console's CONOUT$) is
// written as a file is, at once, as it always was.
bool open_reader(RecordFile& file)
{
    if (!wide_name(file.path, wide_path)) {
        return false;
    }
    const HANDLE handle = CreateFileW(wide_path.units, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (GetFileType(handle) != FILE_TYPE_PIPE) {
        (void)CloseHandle(handle);
        return false;
    }
    take_reader(file, handle, true, false);
    return true;
}

bool open_name(RecordFile& file)
{
    if (open_reader(file)) {
        return true;
    }
    std::FILE* stream = open_stream(file.path, file.error);
    if (stream == nullptr) {
        return false;
    }
    file.os.stream = stream;
    file.os.borrowed = false;
    file.kind = RecordKind::FILE;
    return true;
}

// Whether the name no longer leads to the open file: it leads nowhere, to another file, or the
// open file is deleted (its last link gone, or its deletion pending until this handle closes).
bool name_left(const RecordFile& file)
{
    const auto own = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.os.stream)));
    BY_HANDLE_FILE_INFORMATION mine{};
    if (own == INVALID_HANDLE_VALUE || GetFileInformationByHandle(own, &mine) == 0) {
        return false;
    }
    FILE_STANDARD_INFO standard{};
    if (mine.nNumberOfLinks == 0 ||
        (GetFileInformationByHandleEx(own, FileStandardInfo, &standard, sizeof standard) != 0 &&
         standard.DeletePending != FALSE)) {
        return true;
    }
    if (!wide_name(file.path, wide_path)) {
        return false;
    }
    const HANDLE named = CreateFileW(wide_path.units, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    BY_HANDLE_FILE_INFORMATION theirs{};
    const bool known = GetFileInformationByHandle(named, &theirs) != 0;
    (void)CloseHandle(named);
    return known && (theirs.dwVolumeSerialNumber != mine.dwVolumeSerialNumber ||
                     theirs.nFileIndexHigh != mine.nFileIndexHigh || theirs.nFileIndexLow != mine.nFileIndexLow);
}

// Cuts the file of descriptor `fd` back to `length` bytes. The file is open for appending only,
// which may not set its end: a handle of its own for writing does it, the file being shared
// for writing.
void cut_to(int fd, long long length)
{
    const HANDLE appending = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (appending == INVALID_HANDLE_VALUE) {
        return;
    }
    const HANDLE writing = ReOpenFile(appending, GENERIC_WRITE, SHARE_ALL, 0);
    if (writing == INVALID_HANDLE_VALUE) {
        return;
    }
    LARGE_INTEGER end{};
    end.QuadPart = length;
    if (SetFilePointerEx(writing, end, nullptr, FILE_BEGIN) != 0) {
        (void)SetEndOfFile(writing);
    }
    (void)CloseHandle(writing);
}

}  // namespace

bool record_file_open(RecordFile& file, const char* path, RecordForm form, RecordDropWords words, void* context)
{
    record_file_begin(file, path, form, words, context);
    if (is_standard_error(path)) {
        const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE && leads_to_reader(handle)) {
            // Text lines end as the C runtime would end them on standard error; a console is
            // handed them in UTF-16.
            take_reader(file, handle, false, form == RecordForm::TEXT);
            if (file.os.writer) {
                return true;
            }
            file.os.reader = INVALID_HANDLE_VALUE;
        }
        file.os.stream = stderr;
        file.os.borrowed = true;
        if (form == RecordForm::BINARY) {
            // In text mode each 0x0A of a block would go out as 0x0D 0x0A.
            (void)std::fflush(stderr);
            (void)_setmode(_fileno(stderr), _O_BINARY);
        }
        file.kind = RecordKind::FILE;
        return true;
    }
    return open_name(file);
}

void record_os_hold(RecordFile& file)
{
    if (file.os.lock_made) {
        EnterCriticalSection(&file.os.lock);
    }
}

void record_os_release(RecordFile& file)
{
    if (!file.os.lock_made) {
        return;
    }
    if (file.os.writer && file.ring.used != 0) {
        WakeConditionVariable(&file.os.bytes_wait);
    }
    LeaveCriticalSection(&file.os.lock);
}

long record_os_write(RecordFile& file, const char* bytes, std::size_t length, int& error)
{
    if (file.os.writer) {
        // The writer writes what waits; the loop only learns of its failure.
        if (file.os.write_error != 0) {
            error = file.os.write_error;
            return -1;
        }
        return 0;
    }
    if (file.os.reader != INVALID_HANDLE_VALUE) {
        // No writer could be started: the loop writes, and waits, itself.
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(length < WRITE_MAX ? length : WRITE_MAX);
        if (WriteFile(file.os.reader, bytes, part, &written, nullptr) == 0) {
            error = write_errno(GetLastError());
            return -1;
        }
        return static_cast<long>(written);
    }
    // The file's length before the write: a write that fails part of the way does not always
    // say how far it got (the runtime's count can be 0 with bytes written), so what it wrote is
    // cut off by the length there was.
    const int fd = file.os.borrowed ? -1 : _fileno(file.os.stream);
    const long long before = fd >= 0 ? _filelengthi64(fd) : -1;
    errno = 0;
    const std::size_t written = std::fwrite(bytes, 1, length, file.os.stream);
    if (written == length && std::fflush(file.os.stream) == 0) {
        return static_cast<long>(written);
    }
    error = errno != 0 ? errno : EIO;
    if (before >= 0) {
        cut_to(fd, before);
    }
    return -1;
}

// A write that failed part of the way was cut off in record_os_write already.
void record_os_cut(RecordFile&, std::size_t) {}

void record_os_close(RecordFile& file)
{
    RecordHandle& os = file.os;
    if (os.reader != INVALID_HANDLE_VALUE) {
        EnterCriticalSection(&os.lock);
        os.stop = true;
        WakeConditionVariable(&os.bytes_wait);
        // A writer still in its write keeps the handle: it is left open (the file is closed only as
        // the program ends, or once a write has failed and the writer is out of it).
        if (os.reader_owned && !os.writing) {
            (void)CloseHandle(os.reader);
        }
        os.reader = INVALID_HANDLE_VALUE;
        os.reader_owned = false;
        LeaveCriticalSection(&os.lock);
    }
    if (file.os.stream != nullptr && !file.os.borrowed) {
        (void)std::fclose(file.os.stream);
    }
    file.os.stream = nullptr;
    file.os.borrowed = false;
}

void record_file_arm(const RecordFile&, WaitSet&) {}

RecordReopen record_file_reopen(RecordFile& file)
{
    // A reader is not rotated, and its writer may be in a write: it stays as it is.
    if (!record_file_on(file) || file.path == nullptr || is_standard_error(file.path) ||
        file.kind == RecordKind::READER) {
        return RecordReopen::SAME;
    }
    // Closed first: a file whose deletion is pending keeps its name until its last handle goes.
    record_os_close(file);
    if (!open_name(file)) {
        file.kind = RecordKind::OFF;
        return RecordReopen::FAILED;
    }
    return RecordReopen::REOPENED;
}

RecordReopen record_file_resume(RecordFile& file)
{
    if (record_file_on(file) || file.path == nullptr) {
        return RecordReopen::SAME;
    }
    return record_file_open(file, file.path, file.form, file.words, file.context) ? RecordReopen::REOPENED
                                                                                   : RecordReopen::FAILED;
}

RecordReopen record_file_check_name(RecordFile& file, std::uint64_t now_us)
{
    if (file.kind != RecordKind::FILE || file.os.borrowed || file.path == nullptr) {
        return RecordReopen::SAME;
    }
    if (file.checked_at != 0 && now_us - file.checked_at < RECORD_NAME_CHECK_US) {
        return RecordReopen::SAME;
    }
    file.checked_at = now_us;
    return name_left(file) ? record_file_reopen(file) : RecordReopen::SAME;
}

bool record_file_close(RecordFile& file, long bound_ms)
{
    RecordHandle& os = file.os;
    bool taken = true;
    if (file.kind == RecordKind::READER && os.writer) {
        const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(bound_ms < 0 ? 0 : bound_ms);
        // The notice that is due goes in first (record_file_flush), then the writer is waited for
        // until it has written all, or the bound has passed.
        while (record_file_flush(file) == RecordWrite::TAKEN) {
            const std::uint64_t now = monotonic_ms();
            EnterCriticalSection(&os.lock);
            const bool done = !os.writer || os.write_error != 0 || (file.ring.used == 0 && !os.writing);
            if (!done && now < deadline) {
                (void)SleepConditionVariableCS(&os.written, &os.lock, static_cast<DWORD>(deadline - now));
            }
            LeaveCriticalSection(&os.lock);
            if (done || now >= deadline) {
                taken = done;
                break;
            }
        }
    }
    record_os_close(file);
    file.kind = RecordKind::OFF;
    return taken;
}

namespace {

bool identify(HANDLE handle, RecordNameKey& key)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &info) == 0) {
        return false;
    }
    key.exists = true;
    key.volume = info.dwVolumeSerialNumber;
    key.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace

void record_name_key(const char* path, RecordNameKey& key)
{
    key = RecordNameKey{};
    if (is_standard_error(path)) {
        (void)identify(GetStdHandle(STD_ERROR_HANDLE), key);
        return;
    }
    if (!wide_name(path, wide_path)) {
        return;
    }
    // No access asked: only what the file is. Backup semantics opens a directory as well.
    const HANDLE handle =
        CreateFileW(wide_path.units, 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        const bool known = identify(handle, key);
        (void)CloseHandle(handle);
        if (known) {
            return;
        }
    }
    const DWORD length = GetFullPathNameW(wide_path.units, static_cast<DWORD>(WIDE_NAME_UNITS),
                                          other_wide_path.units, nullptr);
    if (length == 0 || length >= WIDE_NAME_UNITS ||
        !utf16_to_utf8_text(other_wide_path.units, key.full, sizeof key.full)) {
        key.full[0] = '\0';
    }
}

bool record_standard_output_key(RecordNameKey& key)
{
    key = RecordNameKey{};
    return identify(GetStdHandle(STD_OUTPUT_HANDLE), key);
}

bool record_full_names_equal(const char* a, const char* b)
{
    // As the file system compares names: each letter in its upper case, none by any language's
    // rules.
    return wide_name(a, wide_path) && wide_name(b, other_wide_path) &&
           CompareStringOrdinal(wide_path.units, -1, other_wide_path.units, -1, TRUE) == CSTR_EQUAL;
}
