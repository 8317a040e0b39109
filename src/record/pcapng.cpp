/*
 * Builds pcapng blocks, and the IPv4/UDP header that goes in front of a datagram, in memory the
 * caller provides; no state is kept between calls. Each block function first measures the whole
 * block and returns 0 with nothing written when it exceeds `room`; otherwise a BlockWriter fills
 * it without further checks. The measured total stands at both ends of the block, so the measuring
 * and the writing must agree to the byte. Block fields are little-endian, while the packet header
 * is in network order.
 */
#include "record/pcapng.h"

#include <cstring>

namespace {

constexpr std::uint32_t BLOCK_SECTION_HEADER = 0x0A0D0D0A;
constexpr std::uint32_t BLOCK_INTERFACE = 0x00000001;
constexpr std::uint32_t BLOCK_STATISTICS = 0x00000005;
constexpr std::uint32_t BLOCK_ENHANCED_PACKET = 0x00000006;
// u32 puts this in the file as 4D 3C 2B 1A, which tells a reader that the section's fields are
// little-endian.
constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;

// Option codes above 1 have a meaning only within their block type: 2 is IF_NAME, EPB_FLAGS or
// ISB_STARTTIME, depending on the block it stands in.
constexpr std::uint16_t OPT_END = 0;
constexpr std::uint16_t OPT_COMMENT = 1;
constexpr std::uint16_t SHB_USERAPPL = 4;
constexpr std::uint16_t IF_NAME = 2;
constexpr std::uint16_t IF_DESCRIPTION = 3;
constexpr std::uint16_t EPB_FLAGS = 2;
constexpr std::uint16_t ISB_STARTTIME = 2;
constexpr std::uint16_t ISB_ENDTIME = 3;
constexpr std::uint16_t ISB_IFRECV = 4;
constexpr std::uint16_t ISB_IFDROP = 5;
constexpr std::uint16_t ISB_OSDROP = 7;

constexpr std::uint8_t IP_PROTOCOL_UDP = 17;
constexpr std::uint8_t IP_TTL = 64;
constexpr std::uint16_t IP_DONT_FRAGMENT = 0x4000;

// Rounds up to a multiple of 4: 5 gives 8, while 8 and 0 stay as they are.
constexpr std::size_t padded(std::size_t length)
{
    return (length + 3) / 4 * 4;
}

// Writes a block into room it has been measured for: the caller checks the block's length first.
struct BlockWriter {
    std::uint8_t* at;

    void u8(std::uint8_t value)
    {
        *at++ = value;
    }

    // Split by shifts, not copied from memory, so the bytes come out low first whatever the host's
    // own order.
    void u16(std::uint16_t value)
    {
        u8(static_cast<std::uint8_t>(value & 0xFFU));
        u8(static_cast<std::uint8_t>(value >> 8));
    }

    void u32(std::uint32_t value)
    {
        u16(static_cast<std::uint16_t>(value & 0xFFFFU));
        u16(static_cast<std::uint16_t>(value >> 16));
    }

    void u64(std::uint64_t value)
    {
        u32(static_cast<std::uint32_t>(value & 0xFFFFFFFFU));
        u32(static_cast<std::uint32_t>(value >> 32));
    }

    // A pcapng timestamp: the high word first, then the low.
    void timestamp(std::uint64_t micros)
    {
        u32(static_cast<std::uint32_t>(micros >> 32));
        u32(static_cast<std::uint32_t>(micros & 0xFFFFFFFFU));
    }

    // An absent head, body or text may come as a null pointer with a count of 0, which memcpy must
    // not be given.
    void bytes(const std::uint8_t* data, std::size_t count)
    {
        if (count != 0) {
            std::memcpy(at, data, count);
            at += count;
        }
    }

    // `count` is the length of the data just written, not a number of zeros: 5 writes three zeros,
    // 8 none. This aligns the block because each value starts on a multiple of 4 from its
    // beginning.
    void pad(std::size_t count)
    {
        for (std::size_t i = count; i % 4 != 0; ++i) {
            u8(0);
        }
    }

    // The length field holds the unpadded length, by which a reader tells the value from its
    // padding. It has 16 bits, so longer values must be cut before they get here.
    void option(std::uint16_t code, const void* value, std::size_t length)
    {
        u16(code);
        u16(static_cast<std::uint16_t>(length));
        bytes(static_cast<const std::uint8_t*>(value), length);
        pad(length);
    }

    // An empty text leaves out the whole option, code and length too, just as option_room counts 0
    // for it.
    void text_option(std::uint16_t code, const char* text, std::size_t length)
    {
        if (length != 0) {
            option(code, text, length);
        }
    }

    void u64_option(std::uint16_t code, std::uint64_t value)
    {
        u16(code);
        u16(8);
        u64(value);
    }

    // Not interchangeable with u64_option: the two 32-bit halves are in the opposite order.
    void timestamp_option(std::uint16_t code, std::uint64_t micros)
    {
        u16(code);
        u16(8);
        timestamp(micros);
    }

    void end_of_options()
    {
        u16(OPT_END);
        u16(0);
    }
};

// Null and "" both give 0, which drops the option; a longer text is cut at PCAPNG_TEXT_MAX bytes.
std::size_t text_length(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    const std::size_t length = std::strlen(text);
    return length < PCAPNG_TEXT_MAX ? length : PCAPNG_TEXT_MAX;
}

// An option's room: its code and length, its value padded.
constexpr std::size_t option_room(std::size_t length)
{
    // A text of 5 bytes needs 4 + 8 = 12; an empty one needs nothing, as text_option writes
    // nothing.
    return length == 0 ? 0 : 4 + padded(length);
}

}  // namespace

std::size_t pcapng_section_header(std::uint8_t* out, std::size_t room, const char* application)
{
    const std::size_t application_length = text_length(application);
    // 24 bytes of fixed fields, the option, 4 for the end of options and 4 for the repeated total:
    // an application name of 5 bytes gives 24 + 12 + 8 = 44.
    const std::size_t total = 24 + option_room(application_length) + 4 + 4;
    if (total > room) {
        return 0;
    }
    BlockWriter block{out};
    block.u32(BLOCK_SECTION_HEADER);
    block.u32(static_cast<std::uint32_t>(total));
    block.u32(BYTE_ORDER_MAGIC);
    block.u16(1);  // version 1.0
    block.u16(0);
    // The section's length is not known while it is written (the bridge runs on): -1 says so.
    block.u64(~std::uint64_t{0});
    block.text_option(SHB_USERAPPL, application, application_length);
    block.end_of_options();
    block.u32(static_cast<std::uint32_t>(total));
    return total;
}

std::size_t pcapng_interface(std::uint8_t* out, std::size_t room, std::uint16_t link_type, std::uint32_t snap_length,
                             const char* name, const char* description)
{
    const std::size_t name_length = text_length(name);
    const std::size_t description_length = text_length(description);
    const std::size_t total = 16 + option_room(name_length) + option_room(description_length) + 4 + 4;
    if (total > room) {
        return 0;
    }
    BlockWriter block{out};
    block.u32(BLOCK_INTERFACE);
    block.u32(static_cast<std::uint32_t>(total));
    block.u16(link_type);
    block.u16(0);
    block.u32(snap_length);
    block.text_option(IF_NAME, name, name_length);
    block.text_option(IF_DESCRIPTION, description, description_length);
    block.end_of_options();
    block.u32(static_cast<std::uint32_t>(total));
    return total;
}

std::size_t pcapng_packet(std::uint8_t* out, std::size_t room, const PcapngPacket& packet)
{
    const std::size_t captured = packet.head_length + packet.body_length;
    const std::size_t comment_length = packet.comment_length < PCAPNG_TEXT_MAX ? packet.comment_length
                                                                                : PCAPNG_TEXT_MAX;
    // Never less than what was captured, so a packet held whole can leave original_length at 0.
    const std::size_t original = packet.original_length > captured ? packet.original_length : captured;
    // For 29 captured bytes, a comment of 5 and flags: 28 + 32 + 12 + 8 + 8 = 88. The 8 for flags
    // is counted under the same condition that writes them below.
    const std::size_t total = 28 + padded(captured) + option_room(comment_length) + (packet.flags != 0 ? 8 : 0) +
                              4 + 4;
    if (total > room) {
        return 0;
    }
    BlockWriter block{out};
    block.u32(BLOCK_ENHANCED_PACKET);
    block.u32(static_cast<std::uint32_t>(total));
    block.u32(packet.interface);
    block.timestamp(packet.micros);
    block.u32(static_cast<std::uint32_t>(captured));
    block.u32(static_cast<std::uint32_t>(original));
    block.bytes(packet.head, packet.head_length);
    block.bytes(packet.body, packet.body_length);
    // Head and body are one run of data, so padding comes once, after both, and is measured on
    // their sum.
    block.pad(captured);
    block.text_option(OPT_COMMENT, packet.comment, comment_length);
    if (packet.flags != 0) {
        block.u16(EPB_FLAGS);
        block.u16(4);
        block.u32(packet.flags);
    }
    block.end_of_options();
    block.u32(static_cast<std::uint32_t>(total));
    return total;
}

std::size_t pcapng_statistics(std::uint8_t* out, std::size_t room, const PcapngStatistics& statistics)
{
    // Each option is 12 bytes, 4 of code and length and 8 of value: 88 in all with the dropped
    // count, 76 without.
    const std::size_t total = 20 + (statistics.with_dropped ? 5 : 4) * 12 + 4 + 4;
    if (total > room) {
        return 0;
    }
    BlockWriter block{out};
    block.u32(BLOCK_STATISTICS);
    block.u32(static_cast<std::uint32_t>(total));
    block.u32(statistics.interface);
    block.timestamp(statistics.micros);
    block.timestamp_option(ISB_STARTTIME, statistics.start_micros);
    block.timestamp_option(ISB_ENDTIME, statistics.micros);
    block.u64_option(ISB_IFRECV, statistics.received);
    if (statistics.with_dropped) {
        block.u64_option(ISB_IFDROP, statistics.dropped);
    }
    block.u64_option(ISB_OSDROP, statistics.os_dropped);
    block.end_of_options();
    block.u32(static_cast<std::uint32_t>(total));
    return total;
}

// Sums big-endian 16-bit words and folds the carries back in, so 0xFFFF + 0x0002 gives 0x0002. The
// result can be passed on as `sum` for the next piece, provided that every piece but the last has
// an even length.
std::uint32_t internet_sum(const std::uint8_t* data, std::size_t count, std::uint32_t sum)
{
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    // An odd last byte counts as the high half of a word ending in zero: 01 02 03 sums to 0x0102 +
    // 0x0300 = 0x0402.
    if (i < count) {
        sum += static_cast<std::uint32_t>(data[i] << 8);
    }
    // A datagram's 32 767 words at most cannot overflow the 32 bits before this.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFFU) + (sum >> 16);
    }
    return sum;
}

// Folds first, so that a sum not yet folded may be passed too, then inverts: 0x0402 becomes
// 0xFBFD.
std::uint16_t internet_checksum(std::uint32_t sum)
{
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFFU) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFFU);
}

// Addresses and ports are taken as plain numbers and put in network order here. `length` is the
// datagram's full payload and `captured` the part at hand; `payload` is read only when all of it
// is there. The total length field has 16 bits, so 28 + `length` must stay below 65536.
void ipv4_udp_header(std::uint8_t (&header)[IPV4_UDP_HEADER_SIZE], const UdpEndpoints& endpoints,
                     std::uint16_t identification, const std::uint8_t* payload, std::size_t captured,
                     std::size_t length)
{
    // Network byte order, field by field.
    const auto put16 = [&header](std::size_t at, std::uint32_t value) {
        header[at] = static_cast<std::uint8_t>((value >> 8) & 0xFFU);
        header[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
    };
    const auto put32 = [&put16](std::size_t at, std::uint32_t value) {
        put16(at, value >> 16);
        put16(at + 2, value & 0xFFFFU);
    };
    const std::size_t udp_length = 8 + length;
    // The zeros matter: the IPv4 checksum is computed with its own field at 0, and a UDP checksum
    // left at 0 reads as none given.
    std::memset(header, 0, sizeof header);
    header[0] = 0x45;  // version 4, a 20-byte header
    put16(2, static_cast<std::uint32_t>(IPV4_UDP_HEADER_SIZE + length));
    put16(4, identification);
    put16(6, IP_DONT_FRAGMENT);
    header[8] = IP_TTL;
    header[9] = IP_PROTOCOL_UDP;
    put32(12, endpoints.source);
    put32(16, endpoints.destination);
    // Comes after the other fields of the first 20 bytes, since it covers them all; a field
    // changed later would make it wrong.
    put16(10, internet_checksum(internet_sum(header, 20)));

    put16(20, endpoints.source_port);
    put16(22, endpoints.destination_port);
    put16(24, static_cast<std::uint32_t>(udp_length));
    // A cut payload cannot be summed, so the UDP checksum stays 0.
    if (captured < length) {
        return;
    }
    // The pseudo-header (addresses, protocol, UDP length), the UDP header, the data.
    std::uint8_t pseudo[12] = {};
    std::memcpy(pseudo, header + 12, 8);
    pseudo[9] = IP_PROTOCOL_UDP;
    pseudo[10] = static_cast<std::uint8_t>((udp_length >> 8) & 0xFFU);
    pseudo[11] = static_cast<std::uint8_t>(udp_length & 0xFFU);
    std::uint32_t sum = internet_sum(pseudo, sizeof pseudo);
    sum = internet_sum(header + 20, 8, sum);
    // The payload comes last because it alone can have an odd length; the pieces before it are 12
    // and 8 bytes.
    sum = internet_sum(payload, length, sum);
    std::uint16_t checksum = internet_checksum(sum);
    // 0 means "no checksum" in UDP over IPv4: a computed 0 is sent as its other form.
    if (checksum == 0) {
        checksum = 0xFFFF;
    }
    put16(26, checksum);
}
