// The trace and the capture as records of one kind: each failure of the file a record is kept
// in, the same for both. A file that cannot be written at start ends the bridge there, with the
// records' exit code and nothing bound; one that fails later stops that record alone, and the
// bridge serves on.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
    const char* what;  // the target, for a failure's message
    When when;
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
    {"trace_in_a_missing_directory", &TRACE, Target::MISSING_DIRECTORY, "a file in a directory that is not there",
     When::AT_START, "No such file or directory (error 2)", nullptr},
    {"capture_in_a_missing_directory", &CAPTURE, Target::MISSING_DIRECTORY,
     "a file in a directory that is not there", When::AT_START, "No such file or directory (error 2)", nullptr},
    {"trace_on_a_full_device", &TRACE, Target::FULL_DEVICE, "/dev/full", When::AT_START,
     "No space left on device (error 28)", "/dev/full is the Linux build's"},
    {"capture_on_a_full_device", &CAPTURE, Target::FULL_DEVICE, "/dev/full", When::AT_START,
     "No space left on device (error 28)", "/dev/full is the Linux build's"},
    // Start-up gives up within its bound instead of hanging.
    {"trace_fifo_without_reader", &TRACE, Target::FIFO_WITHOUT_READER, "a FIFO with no reader", When::AT_START,
     "No such device or address (error 6)", FIFO_UNDER_WINE},
    {"capture_fifo_without_reader", &CAPTURE, Target::FIFO_WITHOUT_READER, "a FIFO with no reader", When::AT_START,
     "No such device or address (error 6)", FIFO_UNDER_WINE},
    {"trace_fifo_reader_leaves", &TRACE, Target::FIFO_READER_LEAVES, "a FIFO whose reader goes after the header",
     When::LATER, "Trace write failed with error 32 (Broken pipe); tracing stopped.\n", FIFO_UNDER_WINE},
    {"capture_fifo_reader_leaves", &CAPTURE, Target::FIFO_READER_LEAVES,
     "a FIFO whose reader goes after the header", When::LATER,
     "Capture write failed with error 32 (Broken pipe); capturing stopped.\n", FIFO_UNDER_WINE},
    // The size limit a process may write to, with its signal ignored, inherited by the bridge
    // from this test. Wine's C runtime does not know the error of a file that may not grow
    // (EINVAL): the trace says some error there, the capture is not looked at.
    {"trace_size_limit", &TRACE, Target::SIZE_LIMIT, "a file that may grow no further", When::LATER,
     "Trace write failed with error 27 (File too large); tracing stopped.\n", nullptr},
    {"capture_size_limit", &CAPTURE, Target::SIZE_LIMIT, "a file that may grow no further", When::LATER,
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
        struct stat st{};
        ASSERT_EQ(stat(file.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(SIZE_LIMIT));
        EXPECT_EQ(read_text(file.path).rfind(c.record->beginning, 0), 0U);
    }
    unlink(file.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Bridge, RecordFailsLater, ::testing::ValuesIn(failures(When::LATER)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
