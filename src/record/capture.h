#pragma once

// The capture that --capture FILE asks for: both links in one pcapng file, for Wireshark. One
// section, two interfaces:
//
//   0  the controller link, link type RAW (101): every datagram received from or sent to the
//      controller as the IPv4/UDP packet it was on 127.0.0.1, with its real ports and correct IPv4
//      header and UDP checksums; received ones are inbound, sent ones outbound (epb_flags)
//   1  the device line, link type USER0 (147): one byte that says which way the packet went
//      (CaptureDirection), then its bytes
//
// Every packet has the time of the event it shows, in microseconds (if_tsresol left at its
// default), and the bridge's verdict on it as its comment: "forwarded: read L A", "wrong
// checksum: calculated df, received a5", "reply", "alert", "printed", "dropped: port away". The
// packets are those of the trace's lines, with the same times: a datagram the bridge forwarded is
// two packets (the datagram, and its frame on the line), a reply or an alert two (the device's
// byte, and the datagram that took it on).
//
// A reply or an alert is a packet of its own on the device line, followed by the datagram that
// took it on, so that each pairs with its datagram and a display filter picks exactly the
// alerts. The printed bytes that one read brought, one after the other, are one packet ("printed"
// for them all): they share their time and their fate, and a burst of them is then one block, not
// some fifty bytes of file for each byte.
//
// The capture is a record format (record/record_writer.h): its blocks are built in its buffer and
// written by the record writer once a turn, each write ending on a whole block. A file opened
// anew by its name (a rotation, a capture that resumes after a failure), and every opening,
// begins with a section header and its interfaces, so that it reads on its own; a reader that
// was dropped blocks is told so in a line event. Nothing is allocated after capture_open.
//
// The live view's readers (record/live.h) are given the same blocks: each is built once, in the
// file's buffer while the file is written and in the capture's own block otherwise, and copied to
// every reader. The capture builds while either wants it: its file is on, or a reader watches.

#include <cstddef>
#include <cstdint>

#include "link/link_event.h"
#include "link/turn_bounds.h"
#include "record/pcapng.h"
#include "record/record_time.h"
#include "record/record_writer.h"

struct Live;

// What the byte in front of every packet on the device line says.
enum class CaptureDirection : std::uint8_t {
    TO_DEVICE = 0,    // a frame from a controller datagram, handed to the line
    FROM_DEVICE = 1,  // a byte the device sent
    TYPED = 2,        // a frame from a command typed at the console, handed to the line
    NOT_SENT = 3,     // a frame handed to the line that the line dropped whole (its verdict says why)
    LINE_EVENT = 4,   // what happened to the line, in words (the port lost or back, line errors, a
                      // controller read ended unanswered)
};

inline constexpr std::uint32_t CAPTURE_INTERFACE_CONTROLLER = 0;
inline constexpr std::uint32_t CAPTURE_INTERFACE_DEVICE = 1;

// A comment, or a line event's words: a trace line's note with a few words before it.
inline constexpr std::size_t CAPTURE_TEXT_MAX = 192;
// The largest block a record writes: a datagram of 1024 bytes received whole behind its IPv4 and
// UDP headers, with the longest comment. The section header and its interfaces are shorter.
inline constexpr std::size_t CAPTURE_BLOCK_MAX = pcapng_packet_room(IPV4_UDP_HEADER_SIZE + 1024, CAPTURE_TEXT_MAX);
// A turn records at most: for each of its 512 device bytes two packets of about 80 bytes (the
// byte, and the datagram that took a reply or an alert on); for each of its 64 datagrams the
// datagram (up to 1 200 bytes) and its frame, twice should the line drop it; some 160 KiB. This
// holds them, so the buffer is written once a turn and not in between; a port lost with its queue
// full (4 096 frames dropped at once) has the buffer written early, whole blocks each time.
inline constexpr std::size_t CAPTURE_BUFFER_SIZE = std::size_t{256} * 1024;

// The printed bytes gathered into one packet: at most a turn's device read.
inline constexpr std::size_t CAPTURE_RUN_MAX = DEVICE_BYTES_PER_TURN;

struct CaptureSetup {
    // Null until the entry program names them: a default pointing at "" would put the whole
    // capture, buffers included, in initialized data, resident in every bridge.
    const char* version = nullptr;    // the bridge's, for the section header
    const char* port_name = nullptr;  // the device's port, the device line's interface name
    std::uint16_t listen_port = 0;
    std::uint16_t reply_port = 0;
    RecordTime started;  // when the records began: the statistics' start
};

struct Capture {
    RecordWriter writer;  // off while not capturing: never asked for, or closed
    std::uint8_t buffer[CAPTURE_BUFFER_SIZE] = {};
    CaptureSetup setup;
    RecordTime last;  // the time of the last record, for a notice of blocks a reader was not given
    std::uint16_t identification = 0;  // the IPv4 identification of the next packet
    std::uint64_t packets[2] = {};     // written, by interface
    std::uint64_t system_dropped = 0;  // datagrams the system dropped at the socket
    // Printed bytes of one time not yet in a packet: written as one before anything else is.
    std::uint8_t run[CAPTURE_RUN_MAX] = {};
    std::size_t run_length = 0;
    std::uint64_t run_micros = 0;
    // The live view, when one is offered (capture_watch); a block is built in `block` for its
    // readers while the file is not written.
    Live* live = nullptr;
    std::uint8_t block[CAPTURE_BLOCK_MAX] = {};
};

// The capture's table of operations, for the record writer and the records.
extern const RecordFormat CAPTURE_FORMAT;

[[nodiscard]] inline bool capture_on(const Capture& capture)
{
    return record_writer_on(capture.writer);
}

// Whether blocks are built: the file is written, or a reader of the live view watches.
[[nodiscard]] bool capture_wanted(const Capture& capture);

// The live view's readers are given the capture's blocks from now on; a capture with no file is
// set up by `setup`.
void capture_watch(Capture& capture, const CaptureSetup& setup, Live& live);

// The start of a file (the section header and the two interfaces) in `out` (`room` bytes, at
// least RECORD_START_MAX); its length.
[[nodiscard]] std::size_t capture_start(const Capture& capture, std::uint8_t* out, std::size_t room);

// Opens `path` as a record file for appending ("-": standard error) and writes the section
// header and the interfaces. False when the file cannot be opened or they cannot be written;
// `error` then holds errno and the capture stays off. Flushes, reopens and the rest are the
// record writer's (capture.writer).
[[nodiscard]] bool capture_open(Capture& capture, const char* path, const CaptureSetup& setup, int& error);

// Opens `path` as capture_open does, and writes nothing (the tests' own file).
[[nodiscard]] bool capture_attach(Capture& capture, const char* path, const CaptureSetup& setup, int& error);

// Appends the section header and the two interfaces to the buffer: the start of a file.
void capture_header(Capture& capture);

// Appends the packets of the event, which happened `at` (its packets' time: the wall clock).
// Nothing while the capture is off.
void capture_record(Capture& capture, const RecordTime& at, const LinkEvent& event);

// Appends a line event for `bytes` of console output dropped.
void capture_console_dropped(Capture& capture, const RecordTime& at, std::uint64_t bytes);

// Appends the interfaces' statistics: packets written, and those the system dropped.
void capture_end(Capture& capture, const RecordTime& at);

// Writes out what waits for a reader, for at most `bound_ms`, and closes the file.
void capture_close(Capture& capture, long bound_ms);
