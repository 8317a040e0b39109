// The trace and the capture as records of one kind: each failure of the file a record is kept
// in, the same for both. A file that cannot be written at start ends the bridge there, with the
// records' exit code and nothing bound; one that fails later stops that record alone, and the
// bridge serves on. Two names that lead to one file are refused before anything is opened, and
// records stopped by a full disk resume, each in a part of its own, when a rotation's signal
// comes once there is room again.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.h"
#include "fixtures.h"

namespace e2e {
namespace {

// What tells one record from the other on the command line, on the console and in its file.
struct Record {
    const char* option;       // "--trace"
    const char* noun;         // as start-up names its file: "cannot write the trace file"
    const char* write_failed; // the start of the console's line when a write fails
    const char* stopped;      // its end
    std::string beginning;    // what the file begins with: the header line, the section header
    const char* suffix;       // of the test's file
};

const Record TRACE = {"--trace", "trace", "Trace write failed with error ", "; tracing stopped.\n", "# combridge ",
                      ".trace"};
// A pcapng file begins with its section header block, of type 0x0A0D0D0A.
const Record CAPTURE = {"--capture", "capture", "Capture write failed with error ", "; capturing stopped.\n",
                        std::string("\x0a\x0d\x0d\x0a", 4), ".pcapng"};

// The 32-bit words of a pcapng file, in the order of the machine that wrote it (this one).
std::uint32_t word_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

constexpr std::uint32_t PCAPNG_SECTION_HEADER = 0x0A0D0D0A;

// How far a capture holds whole pcapng blocks from its start (its size when it ends on one), and
// how many section headers are among them.
std::size_t whole_blocks(const std::string& bytes, std::size_t& sections)
{
    sections = 0;
    std::size_t at = 0;
    while (at + 12 <= bytes.size()) {
        const std::uint32_t type = word_at(bytes, at);
        const std::uint32_t length = word_at(bytes, at + 4);
        if (length < 12 || length % 4 != 0 || at + length > bytes.size() || word_at(bytes, at + length - 4) != length) {
            break;
        }
        sections += type == PCAPNG_SECTION_HEADER ? 1U : 0U;
        at += length;
    }
    return at;
}

// What the record's name leads to.
enum class Target {
    MISSING_DIRECTORY,   // a file in a directory that is not there
    FULL_DEVICE,         // /dev/full, which takes no byte
    FIFO_WITHOUT_READER, // a FIFO nobody opens for reading
    FIFO_READER_LEAVES,  // a FIFO whose reader takes the first bytes and goes
    SIZE_LIMIT,          // a file past which the process may not write (RLIMIT_FSIZE), as on a full disk
};

enum class When {
    AT_START,  // start-up ends: the records' exit code, its message, nothing bound
    LATER,     // the bridge starts and serves on; one line says the record stopped
};

struct RecordFailure {
    const char* name;
    const Record* record;
    Target target;
    When when;
    const char* what;  // the target, for a failure's message
    // AT_START: the reason after the file's name; LATER: the console's line, natively.
    std::string said;
    // Why the case runs on the Linux build alone; null where it runs under wine as well.
    const char* native_only;
};

void PrintTo(const RecordFailure& c, std::ostream* os)
{
    *os << c.record->option << " naming " << c.what;
}

constexpr char FIFO_UNDER_WINE[] = "a FIFO is not a file a Windows program can write under wine";

// The size-limited file holds the header and a few lines, or the section header, its interfaces
// and a few packets.
constexpr rlim_t SIZE_LIMIT = 1024;

// How long start-up waits for a FIFO's reader (RECORD_FIFO_OPEN_BOUND_MS).
constexpr Millis FIFO_OPEN_BOUND{2000};

const RecordFailure RECORD_FAILURES[] = {
    {"trace_in_a_missing_directory", &TRACE, Target::MISSING_DIRECTORY, When::AT_START,
     "a file in a directory that is not there", "No such file or directory (error 2)", nullptr},
    {"capture_in_a_missing_directory", &CAPTURE, Target::MISSING_DIRECTORY,
     When::AT_START, "a file in a directory that is not there", "No such file or directory (error 2)", nullptr},
    {"trace_on_a_full_device", &TRACE, Target::FULL_DEVICE, When::AT_START, "/dev/full",
     "No space left on device (error 28)", "/dev/full is the Linux build's"},
    {"capture_on_a_full_device", &CAPTURE, Target::FULL_DEVICE, When::AT_START, "/dev/full",
     "No space left on device (error 28)", "/dev/full is the Linux build's"},
    // Start-up gives up within its bound instead of hanging.
    {"trace_fifo_without_reader", &TRACE, Target::FIFO_WITHOUT_READER, When::AT_START, "a FIFO with no reader",
     "No such device or address (error 6)", FIFO_UNDER_WINE},
    {"capture_fifo_without_reader", &CAPTURE, Target::FIFO_WITHOUT_READER, When::AT_START, "a FIFO with no reader",
     "No such device or address (error 6)", FIFO_UNDER_WINE},
    {"trace_fifo_reader_leaves", &TRACE, Target::FIFO_READER_LEAVES, When::LATER,
     "a FIFO whose reader goes after the header", "Trace write failed with error 32 (Broken pipe); tracing stopped.\n", FIFO_UNDER_WINE},
    {"capture_fifo_reader_leaves", &CAPTURE, Target::FIFO_READER_LEAVES,
     When::LATER, "a FIFO whose reader goes after the header",
     "Capture write failed with error 32 (Broken pipe); capturing stopped.\n", FIFO_UNDER_WINE},
    // The size limit a process may write to, with its signal ignored, inherited by the bridge
    // from this test. Wine's C runtime does not know the error of a file that may not grow
    // (EINVAL): the trace says some error there, the capture is not looked at.
    {"trace_size_limit", &TRACE, Target::SIZE_LIMIT, When::LATER, "a file that may grow no further",
     "Trace write failed with error 27 (File too large); tracing stopped.\n", nullptr},
    {"capture_size_limit", &CAPTURE, Target::SIZE_LIMIT, When::LATER, "a file that may grow no further",
     "Capture write failed with error 27 (File too large); capturing stopped.\n",
     "a file size limit is the Linux process's, which wine's C runtime reports otherwise"},
};

std::vector<RecordFailure> failures(When when)
{
    std::vector<RecordFailure> chosen;
    for (const RecordFailure& c : RECORD_FAILURES) {
        if (c.when == when) {
            chosen.push_back(c);
        }
    }
    return chosen;
}

// The file the case names: one of the test's own (made a FIFO where the case wants one), or the
// device. Its path is empty when it is no file of the test's to remove.
TestFile target_of(const RecordFailure& c)
{
    if (c.target == Target::FULL_DEVICE) {
        return {"", "/dev/full"};
    }
    const std::string name = c.target == Target::MISSING_DIRECTORY ? std::string("no-such-directory/x") : c.name;
    TestFile file = test_file(name + c.record->suffix);
    if (c.target == Target::FIFO_WITHOUT_READER || c.target == Target::FIFO_READER_LEAVES) {
        EXPECT_EQ(mkfifo(file.path.c_str(), 0600), 0) << std::strerror(errno);
    }
    return file;
}

class RecordFailsAtStart : public ::testing::TestWithParam<RecordFailure> {};

// Port 8888 is held, so that a bridge that went on to bind it would say "Binding error!" and wait.
TEST_P(RecordFailsAtStart, EndsTheBridgeAtOnceWithItsCode)
{
    const RecordFailure& c = GetParam();
    if (c.native_only != nullptr && launch().wine) {
        GTEST_SKIP() << c.native_only;
    }
    const BoundSocket squatter(CONTROLLER_LISTEN_PORT);
    ASSERT_TRUE(squatter.bound) << std::strerror(errno);
    Device device;
    device.link_at(launch().device_link);
    const TestFile file = target_of(c);
    const auto started = std::chrono::steady_clock::now();
    Bridge bridge(Console::PIPE, {}, {c.record->option, file.for_bridge});
    const auto code = bridge.wait_exit(FIFO_OPEN_BOUND + launch().patience);
    const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
    if (!file.path.empty()) {
        unlink(file.path.c_str());
    }
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, 5);
    const std::string& out = bridge.output();
    const std::string message =
        std::string("combridge: cannot write the ") + c.record->noun + " file '" + file.for_bridge + "': " + c.said;
    EXPECT_EQ(out.rfind(message, 0), 0U) << out;
    if (!launch().wine) {
        // (Under wine standard error ends its lines in "\r\n".)
        EXPECT_EQ(out, message + "\n");
    }
    EXPECT_EQ(out.find("Binding error!"), std::string::npos) << out;
    EXPECT_EQ(out.find("UDP socket binded"), std::string::npos) << out;
    if (c.target == Target::FIFO_WITHOUT_READER) {
        EXPECT_GE(took, FIFO_OPEN_BOUND - Millis(100)) << "gave up before its reader had its time";
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, RecordFailsAtStart, ::testing::ValuesIn(failures(When::AT_START)),
                         [](const auto& info) { return std::string(info.param.name); });

class RecordFailsLater : public ::testing::TestWithParam<RecordFailure> {};

TEST_P(RecordFailsLater, StopsThatRecordOnly)
{
    const RecordFailure& c = GetParam();
    if (c.native_only != nullptr && launch().wine) {
        GTEST_SKIP() << c.native_only;
    }
    const TestFile file = target_of(c);
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    int reader = -1;
    if (c.target == Target::FIFO_READER_LEAVES) {
        reader = open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);
    }
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    sighandler_t before = SIG_DFL;
    if (c.target == Target::SIZE_LIMIT) {
        rlimit limited = unlimited;
        limited.rlim_cur = SIZE_LIMIT;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        before = signal(SIGXFSZ, SIG_IGN);
    }
    Bridge bridge(recorded_console(), {}, {c.record->option, file.for_bridge});
    if (c.target == Target::SIZE_LIMIT) {
        signal(SIGXFSZ, before);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    }
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();

    // Within this many read round trips the write fails: a reader's going fails the next write;
    // each round trip records two lines of some 35 bytes, or two packets.
    int round_trips_to_fail = 100;
    if (reader >= 0) {
        char header[512] = {};
        pollfd pfd{reader, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, static_cast<int>(launch().patience.count())), 1);
        const ssize_t n = read(reader, header, sizeof header - 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(header, static_cast<std::size_t>(n)).rfind(c.record->beginning, 0), 0U) << header;
        close(reader);
        round_trips_to_fail = 3;
    }
    for (int i = 0; i < round_trips_to_fail && bridge.output().find(c.record->write_failed) == std::string::npos;
         ++i) {
        read_round_trip(device, controller);
    }
    // The bridge serves on, and says nothing more of the record.
    for (int i = 0; i < 3; ++i) {
        read_round_trip(device, controller);
    }
    const std::string& text = bridge.output();
    ASSERT_EQ(text.rfind(startup_text(), 0), 0U) << text;
    const std::string rest = text.substr(startup_text().size());
    if (launch().wine) {
        EXPECT_EQ(rest.rfind(c.record->write_failed, 0), 0U) << text;
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "more than one line: " << text;
        EXPECT_NE(rest.find(c.record->stopped), std::string::npos) << text;
    } else {
        EXPECT_EQ(rest, c.said);
    }
    if (c.target == Target::SIZE_LIMIT) {
        // The write that met the limit went out in part and was cut off again: the file ends on
        // the last whole record, a line or a block.
        const std::string kept = read_text(file.path);
        EXPECT_LE(kept.size(), SIZE_LIMIT);
        EXPECT_GT(kept.size(), SIZE_LIMIT / 2) << "the records up to the limit are kept";
        EXPECT_EQ(kept.rfind(c.record->beginning, 0), 0U);
        if (c.record == &TRACE) {
            EXPECT_EQ(kept.back(), '\n') << kept;
        } else {
            std::size_t sections = 0;
            EXPECT_EQ(whole_blocks(kept, sections), kept.size());
        }
    }
    unlink(file.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Bridge, RecordFailsLater, ::testing::ValuesIn(failures(When::LATER)),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory of the test's own in the build tree, empty, and removed with what it holds when
// the test ends, however it ends; `where.for_bridge` as test_file gives it.
struct ScratchDirectory {
    explicit ScratchDirectory(const std::string& name) : where(test_file(name))
    {
        std::error_code ignored;
        std::filesystem::remove_all(where.path, ignored);
        std::filesystem::create_directory(where.path);
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(where.path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    TestFile where;
};

// What a directory holds: each entry's name, kind and size.
std::string listing(const std::string& directory)
{
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const auto status = std::filesystem::symlink_status(entry.path());
        std::string line = entry.path().filename().string();
        if (status.type() == std::filesystem::file_type::symlink) {
            line += " -> " + std::filesystem::read_symlink(entry.path()).string();
        } else if (status.type() == std::filesystem::file_type::regular) {
            line += " " + std::to_string(std::filesystem::file_size(entry.path())) + " bytes";
        }
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return ::testing::PrintToString(entries);
}

// A command line that names the trace's and the capture's files, in a directory of the test's
// own where the case lays out what the names lead to.
struct RecordNames {
    const char* name;
    const char* what;  // for a failure's message
    // What stands in the directory before the bridge starts.
    std::function<void(const std::string& directory)> arrange;
    // "{dir}" in a word stands for the directory; a bridge `in_directory` runs there.
    std::vector<std::string> arguments;
    bool in_directory;
    std::string said;  // the refusal's line (before the usage), or empty where both are taken
    const char* native_only;
};

void PrintTo(const RecordNames& c, std::ostream* os)
{
    *os << c.what << ":";
    for (const std::string& word : c.arguments) {
        *os << " " << word;
    }
}

constexpr char LINKS_UNDER_WINE[] = "the links are the Linux build's names; the Windows build is tested on plain names";

void make_file(const std::string& path)
{
    std::ofstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
}

const std::string ONE_FILE = "combridge: the trace and the capture must go to different files\n";

const RecordNames ONE_FILE_FOR_BOTH[] = {
    {"relative_names", "one name, once with ./", [](const std::string&) {}, {"--trace", "r", "--capture", "./r"},
     true, ONE_FILE, nullptr},
    {"hard_links", "two hard links to one file",
     [](const std::string& dir) {
         make_file(dir + "/r");
         EXPECT_EQ(link((dir + "/r").c_str(), (dir + "/h").c_str()), 0) << std::strerror(errno);
     },
     {"--trace", "{dir}/r", "--capture", "{dir}/h"}, false, ONE_FILE, LINKS_UNDER_WINE},
    {"trace_a_symlink_to_the_capture", "the trace's name a symbolic link to the capture's file",
     [](const std::string& dir) {
         make_file(dir + "/c");
         EXPECT_EQ(symlink("c", (dir + "/t").c_str()), 0) << std::strerror(errno);
     },
     {"--trace", "{dir}/t", "--capture", "{dir}/c"}, false, ONE_FILE, LINKS_UNDER_WINE},
    {"capture_a_symlink_to_the_trace", "the capture's name a symbolic link to the trace's file",
     [](const std::string& dir) {
         make_file(dir + "/t");
         EXPECT_EQ(symlink("t", (dir + "/c").c_str()), 0) << std::strerror(errno);
     },
     {"--trace", "{dir}/t", "--capture", "{dir}/c"}, false, ONE_FILE, LINKS_UNDER_WINE},
    {"standard_error_twice", "standard error by both its names", [](const std::string&) {},
     {"--trace", "-", "--capture", "/dev/stderr"}, false, ONE_FILE, "/dev/stderr is a Linux name"},
    // Standard output is the console's: a capture there would be read as the console's text.
    {"capture_on_standard_output", "the capture on the console's own stream", [](const std::string&) {},
     {"--capture", "/dev/stdout"}, false,
     "combridge: the capture cannot go to standard output, where the console's text goes\n",
     "/dev/stdout is a Linux name"},
};

const RecordNames TWO_FILES[] = {
    {"two_names_in_one_directory", "two names in one directory, neither there yet", [](const std::string&) {},
     {"--trace", "r", "--capture", "./s"}, true, "", nullptr},
    {"one_name_in_two_directories", "one name in two directories",
     [](const std::string& dir) {
         std::filesystem::create_directory(dir + "/a");
         std::filesystem::create_directory(dir + "/b");
     },
     {"--trace", "{dir}/a/r", "--capture", "{dir}/b/r"}, false, "", nullptr},
    {"trace_on_standard_error", "the trace on standard error, the capture in a file", [](const std::string&) {},
     {"--trace", "-", "--capture", "{dir}/c"}, false, "", nullptr},
};

// The case's command line, with its directory put in; the wrap that runs the bridge there.
std::vector<std::string> arguments_of(const RecordNames& c, const TestFile& directory)
{
    std::vector<std::string> arguments;
    for (std::string word : c.arguments) {
        const std::size_t at = word.find("{dir}");
        if (at != std::string::npos) {
            word.replace(at, 5, directory.for_bridge);
        }
        arguments.push_back(word);
    }
    return arguments;
}

std::vector<std::string> wrap_of(const RecordNames& c, const TestFile& directory)
{
    if (!c.in_directory) {
        return {};
    }
    return {"sh", "-c", "cd \"$0\" && exec \"$@\"", directory.path};
}

class RecordsInOneFile : public ::testing::TestWithParam<RecordNames> {};

// Refused as the command line's other mistakes are, before anything is opened: port 8888 is held
// and no device is linked, as for them (CommandLines), and the directory is as it was.
TEST_P(RecordsInOneFile, AreRefused)
{
    const RecordNames& c = GetParam();
    if (c.native_only != nullptr && launch().wine) {
        GTEST_SKIP() << c.native_only;
    }
    const BoundSocket squatter(CONTROLLER_LISTEN_PORT);
    ASSERT_TRUE(squatter.bound) << std::strerror(errno);
    unlink(launch().device_link.c_str());
    const ScratchDirectory scratch(std::string("one-file-") + c.name);
    const TestFile& directory = scratch.where;
    c.arrange(directory.path);
    const std::string before = listing(directory.path);

    Bridge bridge(Console::PIPE, {}, arguments_of(c, directory), "", wrap_of(c, directory));
    const auto code = bridge.wait_exit(launch().patience);
    ASSERT_TRUE(code) << "still running: " << bridge.output();
    EXPECT_EQ(*code, 4);
    EXPECT_EQ(bridge.output(), c.said + USAGE);
    EXPECT_EQ(listing(directory.path), before) << "a file was made or written";
}

INSTANTIATE_TEST_SUITE_P(Bridge, RecordsInOneFile, ::testing::ValuesIn(ONE_FILE_FOR_BOTH),
                         [](const auto& info) { return std::string(info.param.name); });

class RecordsInTwoFiles : public ::testing::TestWithParam<RecordNames> {};

// Names that lead to two files, however alike: the bridge starts and serves, and each file
// begins as its record does.
TEST_P(RecordsInTwoFiles, AreAccepted)
{
    const RecordNames& c = GetParam();
    if (c.native_only != nullptr && launch().wine) {
        GTEST_SKIP() << c.native_only;
    }
    const ScratchDirectory scratch(std::string("two-files-") + c.name);
    const TestFile& directory = scratch.where;
    c.arrange(directory.path);
    const std::vector<std::string> arguments = arguments_of(c, directory);
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(Console::PIPE, {}, arguments, launch().port_name, wrap_of(c, directory));
    // Not the start-up text whole: a trace on standard error comes with it.
    ASSERT_TRUE(bridge.wait_for("successfully reconfigured.", launch().patience)) << bridge.output();
    read_round_trip(device, controller);
    EXPECT_FALSE(bridge.wait_exit(Millis(0))) << bridge.output();
    EXPECT_EQ(bridge.output().find("combridge: "), std::string::npos) << bridge.output();
    // The files of the command line, as the directory has them.
    for (std::size_t i = 0; i + 1 < c.arguments.size(); i += 2) {
        std::string name = c.arguments[i + 1];
        if (name == "-") {
            continue;
        }
        const std::size_t at = name.find("{dir}");
        if (at != std::string::npos) {
            name.replace(at, 5, directory.path);
        } else {
            std::string full = directory.path;
            full += '/';
            full += name;
            name = full;
        }
        const Record& record = c.arguments[i] == "--trace" ? TRACE : CAPTURE;
        EXPECT_EQ(read_text(name).rfind(record.beginning, 0), 0U) << name;
    }
    bridge.stop();
}

INSTANTIATE_TEST_SUITE_P(Bridge, RecordsInTwoFiles, ::testing::ValuesIn(TWO_FILES),
                         [](const auto& info) { return std::string(info.param.name); });


// The trace and the capture on a disk that fills, of a size a test can fill: a tmpfs of the
// bridge's own, mounted by the wrap in a user and mount namespace made before the bridge is
// exec'd (so its pid is the one started). The test reaches it through the bridge's root,
// /proc/PID/root, to fill and free it. Once both records have said they stopped, room is made and
// the signal a rotation sends comes: each record says it goes on, in a part that begins as a
// file opened anew by its name does, and what comes after it is in that part.
TEST(RecordsOnAFullDisk, ResumeOnTheSignalOnceThereIsRoom)
{
    if (launch().wine) {
        GTEST_SKIP() << "a tmpfs of the bridge's own is mounted in a Linux mount namespace";
    }
    const ScratchDirectory scratch("full-disk");
    const TestFile& mount_point = scratch.where;
    const std::vector<std::string> wrap = {"unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
                                           "mount -t tmpfs -o size=64k combridge-e2e \"$0\" && exec \"$@\"",
                                           mount_point.path};
    std::vector<std::string> probe = wrap;
    probe.emplace_back("true");
    if (run_program(probe, mount_point.path + "-probe", launch().patience).status != 0) {
        GTEST_SKIP() << "no user and mount namespace here (unshare -Urm fails), or no tmpfs mounted in one";
    }
    if (!have_tshark()) {
        FAIL() << "tshark is not installed (scripts/install-deps installs it)";
    }
    const std::string trace = mount_point.path + "/combridge.trace";
    const std::string capture = mount_point.path + "/combridge.pcapng";
    Device device;
    device.link_at(launch().device_link);
    Controller controller;
    Bridge bridge(Console::PIPE, {}, {"--trace", trace, "--capture", capture}, launch().port_name, wrap);
    ASSERT_TRUE(bridge.wait_for(startup_text(), launch().patience)) << bridge.output();
    const std::string inside = "/proc/" + std::to_string(bridge.pid()) + "/root" + mount_point.path;
    struct statfs disk{};
    ASSERT_EQ(statfs(inside.c_str(), &disk), 0) << inside << ": " << std::strerror(errno);
    ASSERT_EQ(disk.f_type, static_cast<decltype(disk.f_type)>(TMPFS_MAGIC)) << "the bridge's tmpfs is not there";

    // The disk filled behind the records' backs: a file of the test's own takes what is left.
    const std::string filler = inside + "/filler";
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << filler << ": " << std::strerror(errno);
        const std::vector<char> block(4096, 'f');
        int written_error = 0;
        for (int i = 0; i < 64 && written_error == 0; ++i) {  // 64 blocks: more than the 64k it has
            if (write(fd, block.data(), block.size()) < 0) {
                written_error = errno;
            }
        }
        close(fd);
        ASSERT_EQ(written_error, ENOSPC) << "the disk did not fill";
    }
    const std::string trace_stopped = "Trace write failed with error 28 (No space left on device); tracing stopped.\n";
    const std::string capture_stopped =
        "Capture write failed with error 28 (No space left on device); capturing stopped.\n";
    // What the records had room for in their last pages, filled by round trips: a page of the
    // trace's lines is some sixty of them.
    for (int i = 0; i < 500 && (bridge.output().find(trace_stopped) == std::string::npos ||
                                bridge.output().find(capture_stopped) == std::string::npos);
         ++i) {
        read_round_trip(device, controller);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    ASSERT_NE(bridge.output().find(trace_stopped), std::string::npos) << bridge.output();
    ASSERT_NE(bridge.output().find(capture_stopped), std::string::npos) << bridge.output();

    // Room again, and the signal.
    ASSERT_EQ(unlink(filler.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(kill(bridge.pid(), SIGUSR1), 0);
    EXPECT_TRUE(bridge.wait_for("Trace file '" + trace + "' is written again; tracing resumed.\n", launch().patience))
        << bridge.output();
    EXPECT_TRUE(
        bridge.wait_for("Capture file '" + capture + "' is written again; capturing resumed.\n", launch().patience))
        << bridge.output();
    // A set frame after the resume, and a second: once the second is at the device, the first's
    // records are in the files.
    for (const std::uint8_t value : std::initializer_list<std::uint8_t>{0x77, 0x78}) {
        controller.send(datagram({0x00, 0x01, 0x00, value}));
        ASSERT_EQ(hex(device.read(4, launch().patience)), hex({0x00, 0x01, 0x00, value}));
    }
    // Read while the bridge runs: the tmpfs goes with its namespace.
    const std::string trace_text = read_text(inside + "/combridge.trace");
    const std::string capture_bytes = read_text(inside + "/combridge.pcapng");
    EXPECT_EQ(occurrences(bridge.output(), trace_stopped), 1U) << bridge.output();
    EXPECT_EQ(occurrences(bridge.output(), capture_stopped), 1U) << bridge.output();
    EXPECT_FALSE(bridge.wait_exit(Millis(0))) << bridge.output();
    bridge.stop();

    // The trace: its header, what it had room for, then a header as after a reopen by its name,
    // and the frame after it.
    const std::vector<std::string> lines = lines_in(trace_text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(trace_header(), 0), 0U) << lines[0];
    std::size_t resumed = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind(trace_header(), 0) == 0) {
            EXPECT_EQ(resumed, 0U) << "a second header at line " << i + 1 << ": " << lines[i];
            resumed = i;
        }
    }
    const std::string trace_end = trace_text.substr(trace_text.size() > 2000 ? trace_text.size() - 2000 : 0);
    ASSERT_NE(resumed, 0U) << "no header begins the resumed part; the trace ends:\n" << trace_end;
    EXPECT_NE(lines[resumed].find(", reopened at "), std::string::npos) << lines[resumed];
    const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(resumed), lines.end());
    const std::vector<std::string> events = events_of(after);
    EXPECT_NE(std::find(events.begin(), events.end(), "ctl>dev 00 01 00 77 set R A 119"), events.end()) << trace_end;

    // The capture: whole blocks only, two sections, and tshark shows the frame after the resume.
    std::size_t sections = 0;
    const std::size_t at = whole_blocks(capture_bytes, sections);
    EXPECT_EQ(at, capture_bytes.size()) << "a block cut at " << at << " of " << capture_bytes.size() << " bytes";
    EXPECT_EQ(sections, 2U);
    const TestFile copy = test_file("full-disk.pcapng");
    {
        std::ofstream out(copy.path, std::ios::binary);
        out << capture_bytes;
    }
    const ProgramRun read = run_tshark(copy.path, {"-T", "fields", "-e", "combridge.kind", "-e", "combridge.value"});
    EXPECT_EQ(read.status, 0) << read.errors;
    EXPECT_EQ(read.errors, "");
    const std::vector<std::string> packets = lines_in(read.output);
    for (const char* packet : {"command\t119", "frame\t119"}) {
        EXPECT_NE(std::find(packets.begin(), packets.end(), packet), packets.end()) << packet << " missing:\n"
                                                                                    << read.output;
    }
    unlink(copy.path.c_str());
}

}  // namespace
}  // namespace e2e
