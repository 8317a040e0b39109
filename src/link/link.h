#pragma once

// The two links and the rules that move bytes between them; the links' codes and sizes are
// link/link_codes.h's.
//
// The checksum of a datagram is crc8 over the 1023 bytes after its checksum byte, the datagram
// being placed in a zero-filled 1024-byte buffer: it is not the CRC of the datagram's own bytes.

#include <cstddef>
#include <cstdint>

#include "crc/crc8.h"
#include "link/controller_out.h"
#include "link/link_codes.h"
#include "link/link_event.h"
#include "link/notice.h"
#include "link/port_ops.h"

struct DeviceLink;

// The checksum a datagram held in a zero-filled buffer of LINK_BUFFER_SIZE bytes must carry in
// its first byte: crc8 over buffer[1] to buffer[1023].
[[nodiscard]] inline std::uint8_t link_checksum(const std::uint8_t* buffer)
{
    return crc8(buffer + 1, CRC_SPAN, crc8_params());
}

// The checksum of the datagram that carries `content` after its checksum byte: link_checksum of
// the zero-filled buffer it is received into. Of a content longer than CRC_SPAN bytes only the
// first CRC_SPAN count, as only they fit that buffer.
[[nodiscard]] std::uint8_t datagram_checksum(const std::uint8_t* content, std::size_t count);

// Builds the datagram that carries the `count` bytes of `content` (a device frame and anything
// after it): its checksum, then the content, at `datagram`, which has room for 1 + `count` bytes
// and does not overlap `content`. Returns the datagram's length, 1 + `count`.
std::size_t build_datagram(const std::uint8_t* content, std::size_t count, std::uint8_t* datagram);

// Builds the REPLY_DATAGRAM_SIZE bytes that take `device_byte` to the controller at `reply`.
void build_reply(std::uint8_t device_byte, std::uint8_t* reply);

// Where the rules' results go: datagrams to the controller, events to the record of the traffic,
// notices to the operator. Handed in by the caller.
struct LinkOut {
    ControllerOut controller;
    EventSink events;
    NoticeSink notices;
};

// A datagram as the controller channel received it.
struct ReceivedDatagram {
    const std::uint8_t* buffer = nullptr;  // LINK_BUFFER_SIZE bytes: the datagram, then zeros
    std::size_t length = 0;                // as sent: more than LINK_BUFFER_SIZE when it was cut
    std::uint32_t sender = 0;              // IPv4, host byte order
    std::uint16_t sender_port = 0;         // host byte order
    long waited_ms = -1;                   // how long it waited at the socket; -1: not known
};

// The controller side of the bridge, owned by the loop for the program's lifetime. The device
// side, and the read that waits for the device's reply, is the device line's (link/device_link.h).
// Datagrams dropped for one reason and not yet said; since when.
struct DropTally {
    unsigned long count = 0;
    std::uint64_t since = 0;
};

// While datagrams go on being dropped, they are said at most this often.
inline constexpr std::uint64_t DATAGRAM_DROPS_REPORT_MS = 10000;

struct LinkState {
    LinkOut out;
    // Datagrams dropped for waiting too long, those the system dropped at the socket, and those
    // of the system's count of every socket's drops while this one fell behind.
    DropTally too_old;
    DropTally lost;
    DropTally lost_system;
    std::uint8_t buffer_tx[REPLY_DATAGRAM_SIZE] = {};  // the datagram last sent to the controller
    // The checksum of the last datagram sent to the controller, and its device byte (-1: none
    // yet). A reply datagram is fixed by its one device byte, so a run of the same byte (a burst
    // of alerts) reuses its checksum instead of working out the 1023 bytes again.
    int last_reply_byte = -1;
    std::uint8_t last_reply_checksum = 0;
};

// The datagram rule, for a datagram just received, at `now` (monotonic milliseconds). A frame it
// carries goes to `line`. One that waited at the socket longer than a frame may wait for the line
// (HELD_FRAME_MAX_AGE_MS) is not looked at: it is dropped and counted, to be said in
// controller_link_service.
void handle_datagram(LinkState& link, DeviceLink& line, const ReceivedDatagram& datagram, std::uint64_t now);

// Whether the datagram asks the device for a read (its checksum not looked at): whose answer
// must be the first device byte after the bytes that came before it.
[[nodiscard]] constexpr bool datagram_may_read(const ReceivedDatagram& datagram)
{
    return datagram.length >= 2 && datagram.length <= LINK_BUFFER_SIZE && datagram.buffer[1] == OP_READ;
}

// Whose count of drops a platform's endpoint keeps: the socket's own, or only the system's, of
// every socket together, read while this one had a backlog (on Windows).
enum class LossCount : std::uint8_t { SOCKET, SYSTEM };

// The system dropped `count` datagrams at the socket (its buffer full while the bridge did not
// take them), by the `counted` count: counted, to be said in controller_link_service.
void controller_link_lost(LinkState& link, unsigned long count, LossCount counted, std::uint64_t now);

// Once a turn, after its datagrams: says what was dropped once the socket is `drained` (the turn
// took all that waited), and every DATAGRAM_DROPS_REPORT_MS while drops go on.
void controller_link_service(LinkState& link, bool drained, std::uint64_t now);

// Milliseconds until controller_link_service has something to say on its own, or -1 for nothing.
[[nodiscard]] long controller_link_due_ms(const LinkState& link, std::uint64_t now);

// The device-byte rule, for `byte` just read from the device at `now` (monotonic milliseconds):
// an alert goes to the controller; any other byte answers the oldest waiting read, and goes to the
// controller as its reply if the controller asked it, to the operator if it was typed; with no
// read waiting, to the operator. Reads that have waited for their answers longer than
// READ_ANSWER_BOUND_MS are ended first (device_link_expire_reads), each alone: the byte is the
// answer of the oldest read still waiting, or of none.
void handle_device_byte(LinkState& link, DeviceLink& line, std::uint8_t byte, std::uint64_t now);

// The device-read rule, for what a read of the port found at `now` (monotonic milliseconds):
// BYTES, the `count` bytes at `bytes`, each to the device-byte rule in the order they came;
// FAILED, the port still there, to device_link_read_failed with `error`; LOST to device_link_lost,
// a read's loss with `error`, which takes the line to LOST; NONE, nothing.
void handle_device_read(LinkState& link, DeviceLink& line, PortRead read, const std::uint8_t* bytes,
                        std::size_t count, int error, std::uint64_t now);

// A read's answer is the first device byte after the bytes already waiting when the read came.
// While a turn's device read stopped at its bound, more bytes may wait in the driver that came
// before a read among the turn's datagrams: that read, and the datagrams after it, wait for the
// next turn, up to this many turns in a row (32 KiB of the device's bytes, three seconds of the
// line), so that a device that never pauses cannot hold the controller back for long.
inline constexpr unsigned READ_HOLD_TURNS = 64;

// The turns in a row the read-hold rule has kept datagrams back. The caller's, for the program's
// lifetime.
struct ReadHold {
    unsigned turns = 0;
};

// The read-hold rule, for a turn's `count` datagrams at `datagrams`, at `now`: each in order to
// the datagram rule (handle_datagram) but, while `device_behind` (the turn's device read stopped
// at its bound), none from the first that may read (datagram_may_read) on, unless `hold` has
// kept datagrams back READ_HOLD_TURNS turns in a row already. Returns how many it handled: the
// caller keeps the rest, in their order, for the next turn. A turn that keeps none ends the run.
[[nodiscard]] std::size_t handle_datagrams(LinkState& link, DeviceLink& line, ReadHold& hold,
                                           const ReceivedDatagram* datagrams, std::size_t count, bool device_behind,
                                           std::uint64_t now);

// Builds the two-byte datagram for `device_byte` in link.buffer_tx and sends it.
void send_to_controller(LinkState& link, std::uint8_t device_byte);
