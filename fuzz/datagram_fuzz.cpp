// The datagram rule (handle_datagram) against arbitrary datagrams of 0 to 1100 bytes.
//
// Input: one selector byte, then the datagram exactly as sent. The selector picks the sender
// (bit 0: a sender outside 127.0.0.0/8; the other bits choose which address) and whether a
// controller read is already pending (bit 1). The datagram lands in a zero-filled buffer cut at
// LINK_BUFFER_SIZE bytes, as the loop receives it, with its length as sent.
//
// Every effect is compared with what a reference computed here from the bytes alone says:
// at most one device write, and only of bytes 1 to n of a datagram from a loopback sender that
// is 2 to 1024 bytes long, whose checksum holds and whose operation byte gives the frame length n;
// and one link event, the frame written or the first of those rules the datagram broke.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fake_io.h"
#include "fuzz_require.h"
#include "link/link.h"

namespace {

constexpr std::size_t BUFFER_SIZE = 1024;
constexpr std::size_t MAX_FRAME = 4;

// CRC-8, polynomial 0x07, zero start, no reflection, no final XOR: a plain bitwise form, kept
// apart from the core's engine so that a fault there cannot hide itself.
std::uint8_t reference_crc(const std::uint8_t* data, std::size_t count)
{
    std::uint8_t reg = 0;
    for (std::size_t i = 0; i < count; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x80) != 0 ? static_cast<std::uint8_t>((reg << 1) ^ 0x07) : static_cast<std::uint8_t>(reg << 1);
        }
    }
    return reg;
}

std::size_t reference_frame_length(std::uint8_t operation)
{
    constexpr std::size_t lengths[] = {4, 3, 1};
    return operation < 3 ? lengths[operation] : 0;
}

// Senders outside 127.0.0.0/8, the edges of the loopback block among them.
constexpr std::uint32_t FOREIGN_SENDERS[] = {0x00000000, 0x7EFFFFFF, 0x80000000, 0xC0A80105, 0x0A000001, 0xFFFFFFFF};
constexpr std::size_t FOREIGN_COUNT = sizeof FOREIGN_SENDERS / sizeof FOREIGN_SENDERS[0];

std::uint32_t sender_from(std::uint8_t selector)
{
    const unsigned pick = selector >> 2;
    if ((selector & 1U) != 0) {
        return FOREIGN_SENDERS[pick % FOREIGN_COUNT];
    }
    // 127.0.0.1 for most inputs, the ends of the block for a few.
    switch (pick % 8) {
    case 6:
        return 0x7F000000;
    case 7:
        return 0x7FFFFFFF;
    default:
        return 0x7F000001 + (pick % 8);
    }
}

std::size_t count_lines(const std::string& text)
{
    std::size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t selector = size > 0 ? data[0] : 0;
    const std::uint8_t* datagram = size > 0 ? data + 1 : data;
    const std::size_t length = size > 0 ? size - 1 : 0;
    const std::uint32_t sender = sender_from(selector);
    const bool loopback = (sender & 0xFF000000U) == 0x7F000000U;
    const std::uint8_t pending_before = (selector & 2U) != 0 ? 1 : 0;

    fake::reset();
    static const std::unique_ptr<FakeCore> core = make_fake_core();
    LinkState& link = core->link;
    DeviceLink& line = core->line;
    core->port = FakePort{};
    device_link_start(line, "COM9", LineOptions{}, fake::port_ops(core->port), fake::event_sink(),
                      fake::notice_sink());
    if (pending_before != 0) {
        // A read already waits for its answer, as if sent before.
        line.reads[0] = WaitingRead{};
        line.reads_count = 1;
    }
    std::memset(link.buffer_tx, 0, sizeof link.buffer_tx);
    static FakeDatagram arrived;
    std::memset(arrived.buffer, 0, sizeof arrived.buffer);
    std::copy_n(datagram, length < BUFFER_SIZE ? length : BUFFER_SIZE, arrived.buffer);
    static std::uint8_t received[BUFFER_SIZE];
    std::memcpy(received, arrived.buffer, BUFFER_SIZE);

    const bool checksum_holds = reference_crc(received + 1, BUFFER_SIZE - 1) == received[0];
    const std::size_t frame = reference_frame_length(received[1]);
    const bool accepted = length >= 2 && length <= BUFFER_SIZE && loopback && checksum_holds;
    const bool writes = accepted && frame != 0;

    handle_datagram(link, line, arrived.received(length, sender), 0);
    (void)device_link_service(line, 0);
    const FakePort& port = core->port;

    for (const Bytes& written : port.frames) {
        fuzz_require(!written.empty() && written.size() <= MAX_FRAME, "a device write of 1 to 4 bytes");
    }
    if (!checksum_holds) {
        fuzz_require(port.frames.empty(), "a datagram whose checksum fails writes nothing");
    }
    fuzz_require(port.frames.size() == (writes ? 1U : 0U), "one write exactly when the datagram carries a frame");
    if (writes) {
        const Bytes& written = port.frames[0];
        fuzz_require(written.size() == frame, "the frame length follows from the operation byte");
        fuzz_require(std::memcmp(written.data(), received + 1, frame) == 0, "the frame is bytes 1 to n of the datagram");
    }
    const bool controller_read = writes && received[1] == OP_READ;
    fuzz_require(device_link_reads_waiting(line) == std::size_t{pending_before} + (controller_read ? 1U : 0U),
                 "a forwarded controller read, and nothing else, waits for its answer; none is ended here");
    fuzz_require(std::memcmp(arrived.buffer, received, BUFFER_SIZE) == 0, "the received datagram is left as it was");
    for (const std::uint8_t byte : link.buffer_tx) {
        fuzz_require(byte == 0, "nothing is built for the controller");
    }
    // One event for each datagram: the frame written, or the first reason that stopped it.
    fuzz_require(fake::events.size() == 1, "one event for each datagram");
    const LinkEvent& event = fake::events[0].event;
    const Bytes& event_bytes = fake::events[0].bytes;
    if (writes) {
        fuzz_require(event.kind == LinkEventKind::CONTROLLER_FRAME && event_bytes == port.frames[0],
                     "a forwarded datagram reports the frame written");
    } else {
        const DropReason reason = length > BUFFER_SIZE ? DropReason::TOO_LONG
                                  : !loopback          ? DropReason::NOT_LOOPBACK
                                  : !checksum_holds    ? DropReason::WRONG_CHECKSUM
                                  : length < 2         ? DropReason::NO_OPERATION
                                                       : DropReason::OPERATION_IGNORED;
        fuzz_require(event.kind == LinkEventKind::DATAGRAM_DROPPED && event.drop == reason,
                     "a datagram not forwarded reports the first rule it broke");
        fuzz_require(event.length == length, "the drop reports the length as sent");
        const std::size_t held = length < BUFFER_SIZE ? length : BUFFER_SIZE;
        fuzz_require(event_bytes.size() == held &&
                         (held == 0 || std::memcmp(event_bytes.data(), received, held) == 0),
                     "the drop reports the bytes received");
        if (reason == DropReason::WRONG_CHECKSUM) {
            fuzz_require(event.received == received[0] &&
                             event.calculated == reference_crc(received + 1, BUFFER_SIZE - 1),
                         "a wrong checksum is reported with both values");
        }
        if (reason == DropReason::NOT_LOOPBACK) {
            fuzz_require(event.sender == sender, "a foreign sender is reported with its address");
        }
        if (reason == DropReason::OPERATION_IGNORED) {
            fuzz_require(event.received == received[1], "an ignored operation is reported with its byte");
        }
    }
    // Dropped datagrams are reported on one line; a forwarded one, or a good one whose operation
    // byte names no frame, prints nothing.
    const std::size_t lines = count_lines(fake::told);
    if (accepted) {
        fuzz_require(fake::told.empty(), "an accepted datagram prints nothing");
    } else {
        fuzz_require(lines == 1 && fake::told.back() == '\n', "a dropped datagram is reported on one line");
    }
    return 0;
}
