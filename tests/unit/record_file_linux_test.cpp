// A record file's reader: a pipe that another writer may share (the console's output beside a
// trace on standard error) is given text in whole lines only.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "channels/record_file.h"

namespace {

// The reading end of a FIFO of the test's own, made small, so that a few lines fill it.
struct SmallFifo {
    std::string path = ::testing::TempDir() + "combridge-record-file-test-" + std::to_string(::getpid());
    int reader = -1;
    long capacity = 0;

    SmallFifo()
    {
        (void)::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) == 0) {
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            capacity = reader < 0 ? 0 : ::fcntl(reader, F_SETPIPE_SZ, 4096);
        }
    }
    ~SmallFifo()
    {
        if (reader >= 0) {
            ::close(reader);
        }
        (void)::unlink(path.c_str());
    }
    SmallFifo(const SmallFifo&) = delete;
    SmallFifo& operator=(const SmallFifo&) = delete;

    // What the pipe holds now.
    std::string take() const
    {
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(reader, buffer, sizeof buffer);
            if (count <= 0) {
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(count));
        }
    }
};

TEST(RecordReader, TextReachesAPipeInWholeLinesOnly)
{
    const SmallFifo fifo;
    ASSERT_GE(fifo.reader, 0) << fifo.path;
    ASSERT_GT(fifo.capacity, 0) << "F_SETPIPE_SZ: errno " << errno;
    RecordFile file;
    ASSERT_TRUE(record_file_open(file, fifo.path.c_str(), RecordForm::TEXT, nullptr, nullptr)) << file.error;
    ASSERT_EQ(file.kind, RecordKind::READER);

    // Lines of 100 bytes, far more than the pipe holds: the rest waits in the ring, and goes on
    // in writes of several lines once the pipe is read.
    const std::string line = std::string(99, 'x') + "\n";
    const std::size_t lines = 4 * static_cast<std::size_t>(fifo.capacity) / line.size();
    for (std::size_t i = 0; i < lines; ++i) {
        ASSERT_EQ(record_file_write(file, line.data(), line.size()), RecordWrite::TAKEN) << i;
    }
    std::string all;
    // Each round empties the pipe, then hands it what waits: bounded, as every round takes at
    // least one line.
    for (std::size_t round = 0; round <= lines && all.size() < lines * line.size(); ++round) {
        const std::string got = fifo.take();
        ASSERT_FALSE(got.empty()) << "round " << round;
        EXPECT_EQ(got.back(), '\n') << "round " << round << " ends inside a line";
        EXPECT_EQ(got.size() % line.size(), 0U) << "round " << round;
        all += got;
        ASSERT_EQ(record_file_flush(file), RecordWrite::TAKEN);
    }
    EXPECT_EQ(all.size(), lines * line.size());
    record_file_close(file, 0);
}

}  // namespace
