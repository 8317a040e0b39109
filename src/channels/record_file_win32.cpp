// Record files on Win32: a handle of the file's own, opened for appending (FILE_APPEND_DATA: every
// write lands at the file's end as it is then, so that a file truncated under the program goes
// on at its new start) and shared for reading, writing and deletion, so that a rotation may move
// or delete the file while the bridge writes it. The handle is written through a C runtime stream,
// unbuffered (each write of the file is one write of the whole turn), so that failures come as
// errno values as on POSIX.
//
// There is no signal to ask for a reopen: the name is looked at instead (record_file_check_name),
// and a file moved away, deleted (gone, or only pending deletion while this handle holds it) or
// replaced is followed by opening the name anew. Standard error is written as the runtime writes
// it, waiting for its reader: a Windows pipe that is not the program's own has no write that does
// not wait.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channels/record_file.h"
#include "channels/record_file_os.h"

namespace {

bool is_standard_error(const char* path)
{
    return std::strcmp(path, "-") == 0;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The stream over a handle of the name's own, or null with `error` set. A name the system does
// not open is tried once more through the C runtime, which fails it the same way and says so in
// errno; should it open it after all, its stream is taken (a file not shared for deletion).
std::FILE* open_stream(const char* path, int& error)
{
    const HANDLE handle = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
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
    std::FILE* stream = std::fopen(path, "ab");
    if (stream == nullptr) {
        error = errno != 0 ? errno : EIO;
        return nullptr;
    }
    (void)std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

bool open_name(RecordFile& file)
{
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
    const HANDLE named =
        CreateFileA(file.path, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

}  // namespace

bool record_file_open(RecordFile& file, const char* path, RecordForm form, RecordDropWords words, void* context)
{
    file.path = path;
    file.words = words;
    file.context = context;
    file.ring = RecordRing{};
    file.kind = RecordKind::OFF;
    file.checked_at = 0;
    file.error = 0;
    if (is_standard_error(path)) {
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

long record_os_write(RecordFile& file, const char* bytes, std::size_t length, int& error)
{
    errno = 0;
    const std::size_t written = std::fwrite(bytes, 1, length, file.os.stream);
    if (written == length && std::fflush(file.os.stream) == 0) {
        return static_cast<long>(written);
    }
    error = errno != 0 ? errno : EIO;
    return -1;
}

void record_os_close(RecordFile& file)
{
    if (file.os.stream != nullptr && !file.os.borrowed) {
        (void)std::fclose(file.os.stream);
    }
    file.os.stream = nullptr;
    file.os.borrowed = false;
}

void record_file_arm(const RecordFile&, WaitSet&) {}

RecordReopen record_file_reopen(RecordFile& file)
{
    if (!record_file_on(file) || file.path == nullptr || is_standard_error(file.path)) {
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

void record_file_close(RecordFile& file, long)
{
    record_os_close(file);
    file.kind = RecordKind::OFF;
}
