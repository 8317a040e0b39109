// Record files on Win32, through the C runtime's streams, unbuffered (each write of the file is
// one write of the whole turn), so that failures come as errno values as on POSIX.
//
// A stream opened in append mode moves to the file's end before every write: a file truncated
// under the program goes on at its new start. The runtime opens a file sharing reading and
// writing but not deletion, so the open file cannot be moved or deleted while the bridge runs,
// and there is no name to look at for a rotation: it is copied and truncated in place instead.
// Standard error is written as the runtime writes it, waiting for its reader; a Windows pipe
// that is not the program's own has no write that does not wait.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channels/record_file.h"
#include "channels/record_file_os.h"

namespace {

bool is_standard_error(const char* path)
{
    return std::strcmp(path, "-") == 0;
}

bool open_name(RecordFile& file)
{
    errno = 0;
    std::FILE* stream = std::fopen(file.path, "ab");
    if (stream == nullptr) {
        file.error = errno != 0 ? errno : EIO;
        return false;
    }
    (void)std::setvbuf(stream, nullptr, _IONBF, 0);
    file.os.stream = stream;
    file.os.borrowed = false;
    file.kind = RecordKind::FILE;
    return true;
}

}  // namespace

bool record_file_open(RecordFile& file, const char* path, RecordDropWords words, void* context)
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
    record_os_close(file);
    if (!open_name(file)) {
        file.kind = RecordKind::OFF;
        return RecordReopen::FAILED;
    }
    return RecordReopen::REOPENED;
}

RecordReopen record_file_check_name(RecordFile&, std::uint64_t)
{
    return RecordReopen::SAME;
}

void record_file_close(RecordFile& file, long)
{
    record_os_close(file);
    file.kind = RecordKind::OFF;
}
