// The record writer under each format: a failure stops the record and is handed back once; a
// record stopped by a failure is tried again by its name, at once on a reopen request and
// otherwise once every RECORD_RETRY_US of the records' clock, says once that it records again,
// and the file it resumes in begins with the format's start, so that it reads on its own. A name
// that has become a link the record file does not follow is handed back once.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "pcapng_reader.h"
#include "record/capture.h"
#include "record/record_writer.h"
#include "record/trace.h"
#include "record_testing.h"

namespace {

namespace fs = std::filesystem;

// 2026-12-22 08:30:00 UTC, when the records began.
constexpr std::uint64_t STARTED_WALL_US = 1797928200000000ULL;

// A time `micros` after the start, on both clocks.
RecordTime at(std::uint64_t micros)
{
    return RecordTime{micros, STARTED_WALL_US + micros};
}

// One record, whatever its format: the calls the tests make of it, and what a file it resumed in
// must hold.
class RecordUnderTest {
public:
    virtual ~RecordUnderTest() = default;
    // With the format's start written, as the command line opens it.
    [[nodiscard]] virtual bool open(const char* path, int& error) = 0;
    // Nothing written.
    [[nodiscard]] virtual bool attach(const char* path, int& error) = 0;
    // One record of the traffic, at `at`.
    virtual void record(const RecordTime& at) = 0;
    [[nodiscard]] virtual RecordWriter& writer() = 0;
    virtual void close() = 0;
    // `file` is the start of a file opened anew at `reopened_at`, then the records made at
    // `records`, and nothing else.
    virtual void expect_resumed_file(const Bytes& file, const RecordTime& reopened_at,
                                     const std::vector<RecordTime>& records) const = 0;
};

class TraceUnderTest : public RecordUnderTest {
public:
    bool open(const char* path, int& error) override
    {
        return trace_open(*trace, path, "0.1.0", "/dev/ttyS4", at(0), error);
    }
    // The header's parts as trace_open sets them, for the header of a file it resumes in.
    bool attach(const char* path, int& error) override
    {
        const bool attached = trace_attach(*trace, path, error);
        trace->version = "0.1.0";
        trace->port_name = "/dev/ttyS4";
        trace->started = at(0);
        return attached;
    }
    void record(const RecordTime& time) override
    {
        const Bytes frame = {0x02};
        trace_record(*trace, time, event_of(LinkEventKind::OPERATOR_FRAME, frame));
    }
    RecordWriter& writer() override { return trace->writer; }
    void close() override { trace_close(*trace, 0); }

    void expect_resumed_file(const Bytes& file, const RecordTime& reopened_at,
                             const std::vector<RecordTime>& records) const override
    {
        std::string expected = "# combridge 0.1.0 trace of /dev/ttyS4, started 2026-12-22T08:30:00.000000Z, "
                               "reopened at " +
                               times(reopened_at) + " (UTC SECONDS.MICROS TAG HEX [NOTE])\n";
        for (const RecordTime& time : records) {
            expected += times(time) + " op>dev 02 A\n";
        }
        EXPECT_EQ(std::string(file.begin(), file.end()), expected);
    }

private:
    // "2026-12-22T08:31:05.000000Z 65.000000", as the trace writes a time.
    static std::string times(const RecordTime& time)
    {
        char utc[TRACE_UTC_LENGTH + 1];
        (void)trace_format_utc(utc, time.wall_us);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, " %llu.%06llu",
                      static_cast<unsigned long long>(time.since_start_us / 1000000),
                      static_cast<unsigned long long>(time.since_start_us % 1000000));
        return std::string(utc) + seconds;
    }

    // Static-sized, as the program keeps it: off the stack.
    std::unique_ptr<Trace> trace = std::make_unique<Trace>();
};

class CaptureUnderTest : public RecordUnderTest {
public:
    CaptureUnderTest()
    {
        setup.version = "0.1.0";
        setup.port_name = "/dev/ttyUSB0";
        setup.listen_port = 8888;
        setup.reply_port = 5555;
        setup.started = at(0);
    }
    bool open(const char* path, int& error) override { return capture_open(*capture, path, setup, error); }
    bool attach(const char* path, int& error) override { return capture_attach(*capture, path, setup, error); }
    void record(const RecordTime& time) override
    {
        const Bytes printed = {0x41};
        capture_record(*capture, time, event_of(LinkEventKind::BYTE_PRINTED, printed));
    }
    RecordWriter& writer() override { return capture->writer; }
    void close() override { capture_close(*capture, 0); }

    // A section header and both interfaces, then the packets: a file a reader opens alone.
    void expect_resumed_file(const Bytes& file, const RecordTime&,
                             const std::vector<RecordTime>& records) const override
    {
        const std::vector<Block> blocks = read_blocks(file);
        ASSERT_EQ(blocks.size(), 3 + records.size());
        EXPECT_EQ(blocks[0].type, 0x0A0D0D0AU) << "a section header first";
        EXPECT_EQ(le32(&blocks[0].body[0]), 0x1A2B3C4DU) << "byte-order magic";
        EXPECT_EQ(blocks[1].type, 1U);
        EXPECT_EQ(le16(&blocks[1].body[0]), PCAPNG_LINKTYPE_RAW);
        EXPECT_EQ(blocks[2].type, 1U);
        EXPECT_EQ(le16(&blocks[2].body[0]), PCAPNG_LINKTYPE_USER0);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Packet packet = packet_of(blocks[3 + i]);
            EXPECT_EQ(packet.interface, CAPTURE_INTERFACE_DEVICE) << "packet " << i;
            EXPECT_EQ(packet.micros, records[i].wall_us) << "packet " << i;
            EXPECT_EQ(packet.data, Bytes({0x01, 0x41})) << "packet " << i;
        }
    }

private:
    CaptureSetup setup;
    std::unique_ptr<Capture> capture = std::make_unique<Capture>();
};

struct RecordCase {
    const char* name;
    std::unique_ptr<RecordUnderTest> (*make)();
};

void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

const RecordCase RECORDS[] = {
    {"trace", [] { return std::unique_ptr<RecordUnderTest>(std::make_unique<TraceUnderTest>()); }},
    {"capture", [] { return std::unique_ptr<RecordUnderTest>(std::make_unique<CaptureUnderTest>()); }},
};

std::string case_name(const ::testing::TestParamInfo<RecordCase>& info)
{
    return info.param.name;
}

bool have_dev_full()
{
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        return false;
    }
    std::fclose(full);
    return true;
}

class RecordFailure : public ::testing::TestWithParam<RecordCase> {
protected:
    void TearDown() override { record->close(); }

    std::unique_ptr<RecordUnderTest> record = GetParam().make();
};

// A write that fails is handed back once; the record is off from then on, and nothing more is
// buffered for it.
TEST_P(RecordFailure, AFailedWriteStopsTheRecordAndIsHandedBackOnce)
{
    if (!have_dev_full()) {
        GTEST_SKIP() << "no /dev/full here";
    }
    int error = 0;
    ASSERT_TRUE(record->attach("/dev/full", error)) << error;
    record->record(at(1));
    ASSERT_EQ(record_writer_flush(record->writer(), at(1)), RecordOutcome::FAILED);
    EXPECT_EQ(record->writer().error, ENOSPC);
    EXPECT_FALSE(record_writer_on(record->writer()));
    record->record(at(2));
    EXPECT_EQ(record->writer().used, 0U);
    EXPECT_EQ(record_writer_flush(record->writer(), at(2)), RecordOutcome::DONE);
}

TEST_P(RecordFailure, AFileThatCannotBeOpenedLeavesTheRecordOff)
{
    const std::string folder = ::testing::TempDir() + "combridge-no-such-directory";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    int error = 0;
    EXPECT_FALSE(record->open((folder + "/record").c_str(), error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(record_writer_on(record->writer()));
}

TEST_P(RecordFailure, AStartThatCannotBeWrittenIsAFailureToOpen)
{
    if (!have_dev_full()) {
        GTEST_SKIP() << "no /dev/full here";
    }
    int error = 0;
    EXPECT_FALSE(record->open("/dev/full", error));
    EXPECT_EQ(error, ENOSPC);
    EXPECT_FALSE(record_writer_on(record->writer()));
    EXPECT_EQ(record_writer_flush(record->writer(), at(0)), RecordOutcome::DONE);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordFailure, ::testing::ValuesIn(RECORDS), case_name);

// A record in a folder of the test's own, stopped by that folder's removal: a rotation's reopen
// finds no name to open. Putting the folder back is what a freed disk or a mounted volume is to
// the bridge: the name can be had again.
class StoppedRecord : public ::testing::TestWithParam<RecordCase> {
protected:
    // When the record is stopped.
    static constexpr std::uint64_t STOPPED_US = 5000000;

    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "a folder that holds an open file cannot be removed on Windows";
#else
        folder = test_file_path("record-writer");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        ASSERT_TRUE(fs::create_directory(folder)) << folder;
        path = folder + "/record";
        int error = 0;
        ASSERT_TRUE(record->open(path.c_str(), error)) << error;
        fs::remove_all(folder);
        ASSERT_EQ(record_writer_reopen(record->writer(), at(STOPPED_US)), RecordOutcome::REOPEN_FAILED);
        EXPECT_EQ(record->writer().error, ENOENT);
        EXPECT_EQ(record->writer().status, RecordStatus::STOPPED);
        EXPECT_FALSE(record_writer_on(record->writer()));
#endif
    }

    void TearDown() override
    {
        record->close();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    void put_folder_back() const { ASSERT_TRUE(fs::create_directory(folder)) << folder; }

    // Whether anything was tried: the name, opened, would have made the file.
    [[nodiscard]] bool file_made() const { return fs::exists(path); }

    std::unique_ptr<RecordUnderTest> record = GetParam().make();
    std::string folder;
    std::string path;
};

TEST_P(StoppedRecord, IsNotTriedAgainBeforeItsTimeThenResumesOnceWithItsStart)
{
    // What the traffic brings while it is stopped is not kept for later.
    record->record(at(STOPPED_US + 1));
    EXPECT_EQ(record->writer().used, 0U);
    put_folder_back();
    for (const std::uint64_t early :
         {STOPPED_US + 1, STOPPED_US + RECORD_RETRY_US / 2, STOPPED_US + RECORD_RETRY_US - 1}) {
        EXPECT_EQ(record_writer_flush(record->writer(), at(early)), RecordOutcome::DONE) << early;
        EXPECT_FALSE(file_made()) << "tried at " << early;
    }
    const RecordTime retry = at(STOPPED_US + RECORD_RETRY_US);
    ASSERT_EQ(record_writer_flush(record->writer(), retry), RecordOutcome::RESUMED);
    EXPECT_TRUE(record_writer_on(record->writer()));
    EXPECT_EQ(record_writer_flush(record->writer(), at(retry.since_start_us + 1)), RecordOutcome::DONE)
        << "said once";
    const RecordTime after = at(retry.since_start_us + 2);
    record->record(after);
    ASSERT_EQ(record_writer_flush(record->writer(), after), RecordOutcome::DONE);
    record->expect_resumed_file(file_bytes(path), retry, {after});
}

// A rotation's request comes when the operator has set things right: the name is tried at once,
// and while it still cannot be had the request says nothing more of it.
TEST_P(StoppedRecord, IsTriedAtOnceOnAReopenRequest)
{
    EXPECT_EQ(record_writer_reopen(record->writer(), at(STOPPED_US + 1)), RecordOutcome::DONE);
    EXPECT_EQ(record->writer().status, RecordStatus::STOPPED);
    put_folder_back();
    const RecordTime request = at(STOPPED_US + 2);
    ASSERT_EQ(record_writer_reopen(record->writer(), request), RecordOutcome::RESUMED);
    EXPECT_TRUE(record_writer_on(record->writer()));
    const RecordTime after = at(STOPPED_US + 3);
    record->record(after);
    EXPECT_EQ(record_writer_flush(record->writer(), after), RecordOutcome::DONE) << "said once";
    record->expect_resumed_file(file_bytes(path), request, {after});
}

// A retry that finds the name still missing says nothing (its stop has been said) and waits a
// whole RECORD_RETRY_US again, not a turn.
TEST_P(StoppedRecord, ARetryThatStillFailsSaysNothingAndIsTriedAgainItsTimeLater)
{
    const std::uint64_t first = STOPPED_US + RECORD_RETRY_US;
    EXPECT_EQ(record_writer_flush(record->writer(), at(first)), RecordOutcome::DONE);
    EXPECT_EQ(record->writer().status, RecordStatus::STOPPED);
    put_folder_back();
    EXPECT_EQ(record_writer_flush(record->writer(), at(first + 1)), RecordOutcome::DONE);
    EXPECT_EQ(record_writer_flush(record->writer(), at(first + RECORD_RETRY_US - 1)), RecordOutcome::DONE);
    EXPECT_FALSE(file_made()) << "tried again before its time";
    const RecordTime second = at(first + RECORD_RETRY_US);
    ASSERT_EQ(record_writer_flush(record->writer(), second), RecordOutcome::RESUMED);
    record->record(second);
    ASSERT_EQ(record_writer_flush(record->writer(), second), RecordOutcome::DONE);
    record->expect_resumed_file(file_bytes(path), second, {second});
}

INSTANTIATE_TEST_SUITE_P(Records, StoppedRecord, ::testing::ValuesIn(RECORDS), case_name);

// A record stopped in a turn: its write failed (a full disk, here a name that leads to /dev/full),
// in the turn's flush or as its buffer filled up before it, or the look at its name found it gone
// with its folder. The stop is at STOPPED_US,
// and the bridge then stays idle: no turn, so no flush, until long after RECORD_RETRY_US. A disk
// freed in the meantime is to be found by the first turn that comes, as it would have been had
// the turns gone on; not a whole RECORD_RETRY_US after it, losing that minute's records.
struct FlushStop {
    const char* name;
    // Stops the record in a flush at `now`, opened in `folder` as `path`.
    void (*stop)(RecordUnderTest& record, const std::string& folder, const std::string& path, const RecordTime& now);
    // Puts the name right again.
    void (*set_right)(const std::string& folder, const std::string& path);
};

void PrintTo(const FlushStop& c, std::ostream* os)
{
    *os << c.name;
}

const FlushStop FLUSH_STOPS[] = {
    {"write_failed",
     [](RecordUnderTest& record, const std::string&, const std::string& path, const RecordTime& now) {
         fs::create_symlink("/dev/full", path);
         int error = 0;
         ASSERT_TRUE(record.attach(path.c_str(), error)) << error;
         record.record(now);
         ASSERT_EQ(record_writer_flush(record.writer(), now), RecordOutcome::FAILED);
         EXPECT_EQ(record.writer().error, ENOSPC);
     },
     [](const std::string&, const std::string& path) { ASSERT_TRUE(fs::remove(path)) << path; }},
    {"name_gone",
     [](RecordUnderTest& record, const std::string& folder, const std::string& path, const RecordTime& now) {
         int error = 0;
         ASSERT_TRUE(record.open(path.c_str(), error)) << error;
         fs::remove_all(folder);
         record.record(now);
         ASSERT_EQ(record_writer_flush(record.writer(), now), RecordOutcome::REOPEN_FAILED);
         EXPECT_EQ(record.writer().error, ENOENT);
     },
     [](const std::string& folder, const std::string&) { ASSERT_TRUE(fs::create_directory(folder)) << folder; }},
    // Stopped before the flush, as the buffer filled up in the middle of the turn; the name can be
    // had again by the time the turn's flush comes. That flush says the failure, and does not try
    // the name at once: a RESUMED there would leave the stop unsaid.
    {"buffer_filled",
     [](RecordUnderTest& record, const std::string&, const std::string& path, const RecordTime& now) {
         fs::create_symlink("/dev/full", path);
         int error = 0;
         ASSERT_TRUE(record.attach(path.c_str(), error)) << error;
         for (int i = 0; i < 1000000 && record.writer().status == RecordStatus::ON; ++i) {
             record.record(now);
         }
         ASSERT_EQ(record.writer().status, RecordStatus::STOPPED);
         ASSERT_TRUE(fs::remove(path)) << path;
         ASSERT_EQ(record_writer_flush(record.writer(), now), RecordOutcome::FAILED);
         EXPECT_EQ(record.writer().error, ENOSPC);
     },
     [](const std::string&, const std::string&) {}},
};

class StoppedInAFlush : public ::testing::TestWithParam<std::tuple<RecordCase, FlushStop>> {
protected:
    static constexpr std::uint64_t STOPPED_US = 5000000;

    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "no /dev/full, and a folder that holds an open file cannot be removed, on Windows";
#else
        if (!have_dev_full()) {
            GTEST_SKIP() << "no /dev/full here";
        }
        folder = test_file_path("record-writer");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        ASSERT_TRUE(fs::create_directory(folder)) << folder;
        path = folder + "/record";
#endif
    }

    void TearDown() override
    {
        record->close();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::unique_ptr<RecordUnderTest> record = std::get<0>(GetParam()).make();
    std::string folder;
    std::string path;
};

TEST_P(StoppedInAFlush, IsTriedAgainByTheFirstFlushPastItsTime)
{
    const FlushStop& stop = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(stop.stop(*record, folder, path, at(STOPPED_US)));
    EXPECT_EQ(record->writer().status, RecordStatus::STOPPED);
    ASSERT_NO_FATAL_FAILURE(stop.set_right(folder, path));
    const RecordTime next_turn = at(STOPPED_US + 3 * RECORD_RETRY_US);
    ASSERT_EQ(record_writer_flush(record->writer(), next_turn), RecordOutcome::RESUMED);
    record->record(next_turn);
    ASSERT_EQ(record_writer_flush(record->writer(), next_turn), RecordOutcome::DONE);
    record->expect_resumed_file(file_bytes(path), next_turn, {next_turn});
}

INSTANTIATE_TEST_SUITE_P(Records, StoppedInAFlush,
                         ::testing::Combine(::testing::ValuesIn(RECORDS), ::testing::ValuesIn(FLUSH_STOPS)),
                         [](const ::testing::TestParamInfo<std::tuple<RecordCase, FlushStop>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

#ifndef _WIN32
// A record in a folder anyone may write, whose name has become a link of another user's to a file
// of this user's outside it: the record file does not follow it, at every look and every request;
// the writer hands that back once, and again only after the name has been followed to a file.
class LinkInItsPlace : public ::testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override
    {
        if (!folder.cannot.empty()) {
            GTEST_SKIP() << folder.cannot;
        }
        std::ofstream out(other, std::ios::binary);
        out << THEIRS;
    }

    void TearDown() override
    {
        record->close();
        std::error_code ignored;
        fs::remove(other, ignored);
    }

    // The record's file moved aside to `aside`, and the link put at its name.
    void link_in_place_of(const std::string& aside) const
    {
        fs::rename(path, aside);
        ASSERT_TRUE(folder.other_users_link("record", other));
    }

    static constexpr char THEIRS[] = "theirs\n";
    // Far enough apart that the name is looked at in each flush.
    static constexpr std::uint64_t SECOND = RECORD_NAME_CHECK_US;

    std::unique_ptr<RecordUnderTest> record = GetParam().make();
    SharedFolder folder{test_file_path("record-writer-link")};
    std::string path = folder.path + "/record";
    std::string other = folder.path + "-other";
};

TEST_P(LinkInItsPlace, IsHandedBackOnceAndTheRecordGoesOnInTheFileItHad)
{
    int error = 0;
    ASSERT_TRUE(record->open(path.c_str(), error)) << error;
    const std::string aside = path + ".1";
    ASSERT_NO_FATAL_FAILURE(link_in_place_of(aside));
    record->record(at(SECOND));
    ASSERT_EQ(record_writer_flush(record->writer(), at(SECOND)), RecordOutcome::NOT_FOLLOWED);
    EXPECT_TRUE(record_writer_on(record->writer()));
    std::uintmax_t kept = fs::file_size(aside);
    for (const std::uint64_t later : {2 * SECOND, 3 * SECOND}) {
        record->record(at(later));
        EXPECT_EQ(record_writer_flush(record->writer(), at(later)), RecordOutcome::DONE) << later;
        EXPECT_GT(fs::file_size(aside), kept) << "not written on at " << later;
        kept = fs::file_size(aside);
    }
    EXPECT_EQ(record_writer_reopen(record->writer(), at(3 * SECOND + 1)), RecordOutcome::DONE)
        << "a reopen request finds the same link";
    EXPECT_EQ(file_text(other), THEIRS);

    // The link taken away: the name leads to a file of its own again, with its start.
    fs::remove(path);
    const RecordTime followed = at(4 * SECOND);
    record->record(followed);
    ASSERT_EQ(record_writer_flush(record->writer(), followed), RecordOutcome::DONE);
    record->expect_resumed_file(file_bytes(path), followed, {followed});
    ASSERT_NO_FATAL_FAILURE(link_in_place_of(path + ".2"));
    EXPECT_EQ(record_writer_flush(record->writer(), at(5 * SECOND)), RecordOutcome::NOT_FOLLOWED)
        << "a link put there anew, after the name was followed";
    EXPECT_EQ(file_text(other), THEIRS);
}

// A record stopped by a full disk (its name a link of this user's own to /dev/full), whose name
// then becomes the other user's link: the retry says so once and the record stays stopped; once
// the link is gone it resumes.
TEST_P(LinkInItsPlace, KeepsAStoppedRecordStoppedAndIsHandedBackOnce)
{
    if (!have_dev_full()) {
        GTEST_SKIP() << "no /dev/full here";
    }
    fs::create_symlink("/dev/full", path);
    int error = 0;
    ASSERT_TRUE(record->attach(path.c_str(), error)) << error;
    record->record(at(1));
    ASSERT_EQ(record_writer_flush(record->writer(), at(1)), RecordOutcome::FAILED);
    fs::remove(path);
    ASSERT_TRUE(folder.other_users_link("record", other));

    const std::uint64_t retry = 1 + RECORD_RETRY_US;
    ASSERT_EQ(record_writer_flush(record->writer(), at(retry)), RecordOutcome::RESUME_NOT_FOLLOWED);
    EXPECT_EQ(record->writer().status, RecordStatus::STOPPED);
    EXPECT_EQ(record_writer_reopen(record->writer(), at(retry + 1)), RecordOutcome::DONE)
        << "a reopen request tries it at once, and says nothing more";
    const std::uint64_t next = retry + 1 + RECORD_RETRY_US;
    EXPECT_EQ(record_writer_flush(record->writer(), at(next)), RecordOutcome::DONE) << "the next retry";
    EXPECT_EQ(record->writer().status, RecordStatus::STOPPED);
    EXPECT_EQ(file_text(other), THEIRS);

    fs::remove(path);
    const RecordTime resumed = at(next + RECORD_RETRY_US);
    ASSERT_EQ(record_writer_flush(record->writer(), resumed), RecordOutcome::RESUMED);
    record->record(resumed);
    ASSERT_EQ(record_writer_flush(record->writer(), resumed), RecordOutcome::DONE);
    record->expect_resumed_file(file_bytes(path), resumed, {resumed});
}

INSTANTIATE_TEST_SUITE_P(Records, LinkInItsPlace, ::testing::ValuesIn(RECORDS), case_name);
#endif

}  // namespace
