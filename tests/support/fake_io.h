#pragma once

// A recording fake of what the core is handed: the device's port (its open, write and close),
// the controller's send, the sinks of events and notices, and the console's read. Shared by the
// unit tests and the fuzz targets; it stands on the core alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/char_source.h"
#include "link/device_link.h"
#include "link/link.h"
#include "hex.h"

using Bytes = std::vector<std::uint8_t>;

struct FakePort {
    std::vector<Bytes> frames;     // one entry per write that the line took bytes of
    Bytes line;                    // every byte the line took, in order
    std::size_t room = SIZE_MAX;   // how many more bytes the line takes before it holds back
    bool write_fails = false;      // writes fail, with `write_error`
    int write_error = 5;
    bool write_loses = false;      // writes find the port gone, with `write_error`
    std::vector<PortOpenResult> opens;  // what the next opens return, in turn
    std::size_t open_calls = 0;
    std::size_t close_calls = 0;
};

struct FakeController {
    std::vector<Bytes> datagrams;  // one entry per send
};

// One event told, its bytes copied, and those of the read a reply answered.
struct RecordedEvent {
    LinkEvent event;
    Bytes bytes;
    Bytes answered;
};

namespace fake {

// Every event told since the last reset.
extern std::vector<RecordedEvent> events;

// An event in a few words, as the tests compare them: "controller [01 00 00]",
// "dropped wrong-checksum df a5 [a5 01]", "dropped not-loopback c0a80105 [..]", "unsent away
// [02]", "lost 5", "lost 5 on write", "back", "line-x 3 0 1 0 0",
// "read-expired 1001 [01 00 00]", "reply [13 07]" ("reply [13 07] to [01 00 01] after 12 of 3" when
// more than one read waited: the read it answered, how long that waited, how many waited).
std::string describe(const RecordedEvent& recorded);
std::string describe_all();

// Every notice told since the last reset, one line each, in a few words: "too-long",
// "not-loopback c0a80105", "wrong-checksum df a5", "no-operation", "alert", "byte 7",
// "opened COM9 115200 8 0 0" (" unchecked" after it when the open says so), "refused set 5",
// "waiting COM9 no-port 2" (why: other, no-port, held, denied, no-device, several),
// "stranger COM9 0403:6001 A / none" (the identity expected, the one found), "timeouts 5", "held-back 25", "away",
// "away-dropped 200", "lost read 5", "lost write 6", "read-failed 87", "read-failed-again 12 87",
// "line-errors 3 0 1 0 0" (overrun, queue overrun, framing, parity, break).
extern std::string told;
std::string describe(const Notice& notice);

// What the console's read hands out: `typed`, at most `chunk` bytes a read (one line a read when
// 0, as many as fit when ALL_AT_ONCE), then the end of input.
extern std::string typed;
extern std::size_t chunk;
inline constexpr std::size_t ALL_AT_ONCE = SIZE_MAX;
std::size_t read_typed(void* context, std::uint8_t* buffer, std::size_t capacity);

// The sinks that record into `events` and `told`, and the fakes' operations.
EventSink event_sink();
NoticeSink notice_sink();
PortOps port_ops(FakePort& port);
ControllerOut controller_out(FakeController& controller);

void reset();

}  // namespace fake

// The core as the loop holds it, over the fakes: the controller side's rules and the device
// line, started on an open port. Large (the line's queue): made on the heap.
struct FakeCore {
    FakePort port;
    FakeController controller;
    LinkState link;
    DeviceLink line;
};

std::unique_ptr<FakeCore> make_fake_core(const char* port_name = "COM9");

// A datagram as the controller channel receives it: its bytes in a zero-filled buffer.
struct FakeDatagram {
    std::uint8_t buffer[LINK_BUFFER_SIZE] = {};
    // As the rules are handed it: `length_as_sent` bytes (its size by default), from `sender`,
    // after `waited_ms` at the socket (-1: not known).
    ReceivedDatagram received(std::size_t length_as_sent, std::uint32_t sender = LOOPBACK_ADDRESS,
                              long waited_ms = -1);
};
FakeDatagram fake_datagram(const Bytes& bytes);
