#pragma once

// The blocks of a pcapng file, as the capture writes them: a section header, an interface
// description per link, an enhanced packet per packet, interface statistics. Each is built whole
// in the caller's buffer, little-endian (the byte-order magic says so), its body and every option
// padded to 32 bits, its total length at both ends. And the IPv4 and UDP headers that make a
// controller datagram a packet of link type RAW, their checksums computed as a sender's would.
//
// Each builder returns the block's length, or 0 (nothing written) when it does not fit `room`.

#include <cstddef>
#include <cstdint>

// Link types (the tcpdump.org registry): raw IPv4/IPv6 packets, and the first of the user types
// (147 to 162), which no other program claims for itself.
inline constexpr std::uint16_t PCAPNG_LINKTYPE_RAW = 101;
inline constexpr std::uint16_t PCAPNG_LINKTYPE_USER0 = 147;

// epb_flags' direction bits.
inline constexpr std::uint32_t PCAPNG_INBOUND = 1;
inline constexpr std::uint32_t PCAPNG_OUTBOUND = 2;

// The longest text an option carries here (a comment, a name): longer ones are cut.
inline constexpr std::size_t PCAPNG_TEXT_MAX = 256;

// The IPv4 header (20 bytes, no options) and the UDP header (8) in front of a datagram.
inline constexpr std::size_t IPV4_UDP_HEADER_SIZE = 28;

[[nodiscard]] std::size_t pcapng_section_header(std::uint8_t* out, std::size_t room, const char* application);

[[nodiscard]] std::size_t pcapng_interface(std::uint8_t* out, std::size_t room, std::uint16_t link_type,
                                           std::uint32_t snap_length, const char* name, const char* description);

struct PcapngPacket {
    std::uint32_t interface = 0;  // its index in the section, in the order described
    std::uint64_t micros = 0;     // since 1970-01-01 UTC (if_tsresol left at its default, 10^-6 s)
    // The packet's bytes as two pieces laid end to end: a header and what follows it.
    const std::uint8_t* head = nullptr;
    std::size_t head_length = 0;
    const std::uint8_t* body = nullptr;
    std::size_t body_length = 0;
    std::size_t original_length = 0;  // on the link: more than the two pieces when they are a part
    std::uint32_t flags = 0;          // epb_flags; 0 writes none
    const char* comment = nullptr;    // opt_comment, `comment_length` bytes of UTF-8; none when empty
    std::size_t comment_length = 0;
};

[[nodiscard]] std::size_t pcapng_packet(std::uint8_t* out, std::size_t room, const PcapngPacket& packet);

// The room an enhanced packet block of `data` bytes and a comment of `comment` bytes takes at most.
[[nodiscard]] constexpr std::size_t pcapng_packet_room(std::size_t data, std::size_t comment)
{
    // Block type, length, interface, two timestamp words, two lengths; the data padded; the
    // comment option padded, the flags option, the end of options; the length again.
    return 28 + (data + 3) / 4 * 4 + 4 + (comment + 3) / 4 * 4 + 8 + 4 + 4;
}

struct PcapngStatistics {
    std::uint32_t interface = 0;
    std::uint64_t micros = 0;  // when the counts were taken
    std::uint64_t start_micros = 0;
    std::uint64_t received = 0;   // isb_ifrecv: packets written for the interface
    std::uint64_t os_dropped = 0;  // isb_osdrop: packets the system dropped before the bridge saw them
    // isb_ifdrop: packets the bridge had for this reader and dropped (a live view's reader that
    // fell behind); written only when `with_dropped`.
    bool with_dropped = false;
    std::uint64_t dropped = 0;
};

[[nodiscard]] std::size_t pcapng_statistics(std::uint8_t* out, std::size_t room, const PcapngStatistics& statistics);

struct UdpEndpoints {
    std::uint32_t source = 0;  // IPv4, host byte order
    std::uint16_t source_port = 0;
    std::uint32_t destination = 0;
    std::uint16_t destination_port = 0;
};

// Writes the IPv4 and UDP headers of a datagram of `length` bytes, of which `payload` holds the
// first `captured`, to `header`. The UDP checksum covers the whole datagram: where only a part was
// captured it cannot be known and is left 0 ("none", as IPv4 allows).
void ipv4_udp_header(std::uint8_t (&header)[IPV4_UDP_HEADER_SIZE], const UdpEndpoints& endpoints,
                     std::uint16_t identification, const std::uint8_t* payload, std::size_t captured,
                     std::size_t length);

// The Internet checksum (RFC 1071) of `count` bytes, continuing the ones' complement sum `sum`
// (an odd count is completed with a zero byte), not yet folded or inverted.
[[nodiscard]] std::uint32_t internet_sum(const std::uint8_t* data, std::size_t count, std::uint32_t sum = 0);

// The 16-bit checksum field of a folded, inverted sum.
[[nodiscard]] std::uint16_t internet_checksum(std::uint32_t sum);
