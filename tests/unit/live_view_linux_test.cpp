// The live view's rule for a reader that falls behind, over a real connection whose far end the
// test reads or leaves: whole blocks only, the loss counted by interface, and told in statistics
// blocks once the reader has caught up, after which blocks are taken again; a reader whose end
// is closed is let go.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "pcapng_reader.h"
#include "record/capture.h"
#include "record/live.h"
#include "record/pcapng.h"

namespace {

// A Live with one reader on one end of a socket pair; the test holds the other end.
struct OneReader {
    Live live;
    int far = -1;

    OneReader()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return;
        }
        far = ends[1];
        LiveReader& reader = live.socket.readers[0];
        reader.os.fd = ends[0];
        reader.on = true;
        live.socket.watching = 1;
    }
    ~OneReader()
    {
        live_os_close_reader(live.socket.readers[0]);
        if (far >= 0) {
            close(far);
        }
    }
    OneReader(const OneReader&) = delete;
    OneReader& operator=(const OneReader&) = delete;

    // Everything the far end has now.
    void take(Bytes& into) const
    {
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t count = recv(far, chunk, sizeof chunk, MSG_DONTWAIT);
            if (count <= 0) {
                return;
            }
            into.insert(into.end(), chunk, chunk + count);
        }
    }
};

// A packet block of `interface`, about 1 KiB.
Bytes packet_block(std::uint32_t interface, std::uint8_t mark)
{
    const Bytes body(1000, mark);
    PcapngPacket packet;
    packet.interface = interface;
    packet.micros = 1;
    packet.body = body.data();
    packet.body_length = body.size();
    packet.original_length = body.size();
    Bytes block(CAPTURE_BLOCK_MAX);
    block.resize(pcapng_packet(block.data(), block.size(), packet));
    return block;
}

// A statistics block's count option: after its interface and its time.
std::uint64_t option_u64(const Block& block, std::uint16_t code)
{
    const std::vector<Option> options = read_options(block.body, 12);
    const Option* option = find_option(options, code);
    if (option == nullptr || option->value.size() != 8) {
        return UINT64_MAX;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(option->value[i]) << (8 * i);
    }
    return value;
}

TEST(LiveView, AReaderBehindLosesWholeBlocksCountedAndIsToldOnceItHasCaughtUp)
{
    OneReader one;
    ASSERT_GE(one.far, 0);
    const Bytes controller = packet_block(CAPTURE_INTERFACE_CONTROLLER, 0xC0);
    const Bytes device = packet_block(CAPTURE_INTERFACE_DEVICE, 0xDE);
    // More than the ring holds, the reader reading nothing: the first that fit are kept whole.
    constexpr std::size_t PAIRS = LIVE_READER_BUFFER / 1024;
    for (std::size_t i = 0; i < PAIRS; ++i) {
        live_packet(one.live, controller.data(), controller.size(), CAPTURE_INTERFACE_CONTROLLER);
        live_packet(one.live, device.data(), device.size(), CAPTURE_INTERFACE_DEVICE);
    }
    const LiveCounts counts = one.live.counts[0];
    EXPECT_EQ(counts.offered[0], PAIRS);
    EXPECT_EQ(counts.offered[1], PAIRS);
    const std::uint64_t kept = 2 * PAIRS - counts.dropped[0] - counts.dropped[1];
    EXPECT_EQ(kept, LIVE_READER_BUFFER / controller.size());
    EXPECT_GT(counts.dropped[0], 0U);
    EXPECT_GT(counts.dropped[1], 0U);

    // The reader takes what it can, turn after turn, a write's time apart; no notice while it is
    // still behind.
    RecordTime now{};
    const auto turn = [&] {
        now.since_start_us += LIVE_WRITE_US;
        live_flush(one.live, now, 3);
    };
    Bytes stream;
    for (int turns = 0; turns < 1000 && !live_reader_notice_due(one.live.socket.readers[0]) &&
                        one.live.socket.readers[0].ring.dropped != 0;
         ++turns) {
        turn();
        one.take(stream);
    }
    turn();
    one.take(stream);
    // Taken again: the next packet reaches it, after the notice.
    live_packet(one.live, device.data(), device.size(), CAPTURE_INTERFACE_DEVICE);
    turn();
    one.take(stream);

    const std::vector<Block> blocks = read_blocks(stream);
    ASSERT_EQ(blocks.size(), kept + 2 + 1);
    for (std::size_t i = 0; i < kept; ++i) {
        EXPECT_EQ(blocks[i].type, 6U) << i;
    }
    for (std::uint32_t interface = 0; interface < 2; ++interface) {
        const Block& statistics = blocks[kept + interface];
        ASSERT_EQ(statistics.type, 5U);
        EXPECT_EQ(le32(statistics.body.data()), interface);
        EXPECT_EQ(option_u64(statistics, 4), counts.offered[interface]);  // isb_ifrecv
        EXPECT_EQ(option_u64(statistics, 5), counts.dropped[interface]);  // isb_ifdrop
        EXPECT_EQ(option_u64(statistics, 7), interface == 0 ? 3U : 0U);    // isb_osdrop
    }
    EXPECT_EQ(blocks.back().type, 6U);
    EXPECT_EQ(one.live.counts[0].dropped[1], counts.dropped[1]);
}

TEST(LiveView, AReaderWhoseEndIsClosedIsLetGo)
{
    OneReader one;
    ASSERT_GE(one.far, 0);
    close(one.far);
    one.far = -1;
    const Bytes block = packet_block(CAPTURE_INTERFACE_DEVICE, 1);
    live_packet(one.live, block.data(), block.size(), CAPTURE_INTERFACE_DEVICE);
    live_flush(one.live, RecordTime{}, 0);
    EXPECT_FALSE(one.live.socket.readers[0].on);
    EXPECT_EQ(one.live.socket.watching, 0U);
    EXPECT_FALSE(live_watched(&one.live));
}

}  // namespace
