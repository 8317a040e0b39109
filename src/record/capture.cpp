/*
 * Turns link events into pcapng packets and hands each to up to two takers, the capture file
 * through its record writer and the live view. capture_record is the main way in: it gathers
 * printed bytes into a run, and any other event first writes that run, so that packets keep the
 * order in which things happened. append_datagram and append_device shape a packet for one of the
 * two interfaces, and append_packet builds it and passes it on. The packet counts, the time of the
 * last record and the run live in Capture and start afresh with capture_reset, which has to come
 * before the first event. The writer calls back into this code through CAPTURE_FORMAT, with the
 * Capture as its state.
 */
#include "record/capture.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "link/link.h"
#include "record/event_words.h"
#include "record/live.h"
#include "record/text_writer.h"

namespace {

// The snapshot lengths: a datagram as the bridge's buffer holds it, behind its headers; the
// device line's longest packet, a line event's words behind the direction byte.
constexpr std::uint32_t CONTROLLER_SNAP_LENGTH = IPV4_UDP_HEADER_SIZE + LINK_BUFFER_SIZE;
constexpr std::uint32_t DEVICE_SNAP_LENGTH = 1 + CAPTURE_TEXT_MAX;

// The start of a file fits where the writer builds it; every other block is built in the buffer.
static_assert(CAPTURE_BLOCK_MAX <= RECORD_START_MAX);

// A packet, built once: in the file's buffer while the file is written, in the capture's own
// block otherwise; then copied to the live view's readers.
void append_packet(Capture& capture, const PcapngPacket& packet)
{
    // Null means either that no file is being written or that the writer has no room to give. In
    // both cases a watched capture still builds the packet, in its own block, so the live view
    // does not depend on the file.
    std::uint8_t* at = capture_on(capture) ? record_writer_room(capture.writer, CAPTURE_BLOCK_MAX) : nullptr;
    const bool watched = live_watched(capture.live);
    if (at == nullptr && !watched) {
        return;
    }
    const bool to_file = at != nullptr;
    if (!to_file) {
        at = capture.block;
    }
    const std::size_t length = pcapng_packet(at, CAPTURE_BLOCK_MAX, packet);
    // The live view is served before the commit, while the block is still this function's own room
    // in the writer's buffer.
    if (watched) {
        live_packet(*capture.live, at, length, packet.interface);
    }
    if (to_file) {
        record_writer_commit(capture.writer, length);
        // Counts packets committed to the file, not those the live view alone was given, so that
        // the statistics written to the file agree with the packets in it.
        ++capture.packets[packet.interface];
    }
}

// A datagram on the controller link: one received (`inbound`) from `sender`:`sender_port` to the
// listen port, or one sent from the listen port to the reply port.
void append_datagram(Capture& capture, std::uint64_t micros, bool inbound, const DatagramSeen& datagram,
                     const char* comment, std::size_t comment_length)
{
    // An event may carry no datagram. A CONTROLLER_FRAME without one still gets its device packet,
    // as the caller goes on to append_device.
    if (datagram.bytes == nullptr) {
        return;
    }
    UdpEndpoints endpoints;
    // An inbound datagram shows its real sender, which for a dropped one may lie outside loopback;
    // the other three endpoints are written as the loopback address.
    if (inbound) {
        endpoints.source = datagram.sender;
        endpoints.source_port = datagram.sender_port;
        endpoints.destination = LOOPBACK_ADDRESS;
        endpoints.destination_port = capture.setup.listen_port;
    } else {
        endpoints.source = LOOPBACK_ADDRESS;
        endpoints.source_port = capture.setup.listen_port;
        endpoints.destination = LOOPBACK_ADDRESS;
        endpoints.destination_port = capture.setup.reply_port;
    }
    std::uint8_t header[IPV4_UDP_HEADER_SIZE];
    // `count` is how many bytes are held and `length` how long the datagram was; they differ when
    // it was cut to fit. With 20 bytes sent and 9 held, the packet has the header and 9 bytes,
    // while original_length says the header and 20. The identification goes up by one for each
    // datagram, in either direction.
    ipv4_udp_header(header, endpoints, capture.identification++, datagram.bytes, datagram.count, datagram.length);
    PcapngPacket packet;
    packet.interface = CAPTURE_INTERFACE_CONTROLLER;
    // From here on the packet holds pointers to the local header and the caller's bytes, not
    // copies. That is enough because append_packet builds the block before it returns.
    packet.micros = micros;
    packet.head = header;
    packet.head_length = sizeof header;
    packet.body = datagram.bytes;
    packet.body_length = datagram.count;
    packet.original_length = IPV4_UDP_HEADER_SIZE + datagram.length;
    packet.flags = inbound ? PCAPNG_INBOUND : PCAPNG_OUTBOUND;
    packet.comment = comment;
    packet.comment_length = comment_length;
    append_packet(capture, packet);
}

// Builds a packet of the device interface: one direction byte, then `count` bytes. The direction
// byte tells apart what the pcapng flags cannot, such as a typed frame from a forwarded one, which
// are both outbound.
void append_device(Capture& capture, std::uint64_t micros, CaptureDirection direction, const std::uint8_t* bytes,
                   std::size_t count, const char* comment, std::size_t comment_length)
{
    const std::uint8_t head = static_cast<std::uint8_t>(direction);
    PcapngPacket packet;
    packet.interface = CAPTURE_INTERFACE_DEVICE;
    packet.micros = micros;
    packet.head = &head;
    packet.head_length = 1;
    packet.body = bytes;
    packet.body_length = count;
    // A frame the line dropped never went out, and a line event is no traffic: no direction.
    switch (direction) {
    case CaptureDirection::FROM_DEVICE:
        packet.flags = PCAPNG_INBOUND;
        break;
    case CaptureDirection::TO_DEVICE:
    case CaptureDirection::TYPED:
        packet.flags = PCAPNG_OUTBOUND;
        break;
    case CaptureDirection::NOT_SENT:
    case CaptureDirection::LINE_EVENT:
        break;
    }
    packet.comment = comment;
    packet.comment_length = comment_length;
    append_packet(capture, packet);
}

// A line event: its words are the packet's bytes and its comment.
void append_line_event(Capture& capture, std::uint64_t micros, const char* words, std::size_t length)
{
    // The callers build the words in buffers of CAPTURE_TEXT_MAX bytes, so that with the direction
    // byte they stay within DEVICE_SNAP_LENGTH.
    append_device(capture, micros, CaptureDirection::LINE_EVENT, reinterpret_cast<const std::uint8_t*>(words), length,
                  words, length);
}

// The printed bytes gathered so far, as one packet.
void append_run(Capture& capture)
{
    if (capture.run_length == 0) {
        return;
    }
    constexpr char PRINTED[] = "printed";
    // The run is marked empty before it is written, while its bytes stay in place for
    // append_device. As the writer also holds append_run as an operation, a call coming back here
    // during the write finds nothing to do, instead of writing the same bytes twice.
    const std::size_t length = capture.run_length;
    capture.run_length = 0;
    // The packet bears the time of the gathered bytes, not that of the event that caused the run
    // to be written.
    append_device(capture, capture.run_micros, CaptureDirection::FROM_DEVICE, capture.run, length, PRINTED,
                  sizeof PRINTED - 1);
}

// The run goes first, so that its packet is in the counts written after it. The live view gets its
// statistics whether or not a file is open.
void append_statistics(Capture& capture, std::uint64_t micros)
{
    append_run(capture);
    if (live_watched(capture.live)) {
        live_statistics(*capture.live, micros, capture.system_dropped);
    }
    if (!capture_on(capture)) {
        return;
    }
    for (const std::uint32_t interface : {CAPTURE_INTERFACE_CONTROLLER, CAPTURE_INTERFACE_DEVICE}) {
        // Room is asked for each block anew, as the commit of the first uses up what was given. A
        // null here ends the statistics, which may leave the controller's block written without
        // the device's.
        std::uint8_t* at = record_writer_room(capture.writer, CAPTURE_BLOCK_MAX);
        if (at == nullptr) {
            return;
        }
        PcapngStatistics statistics;
        statistics.interface = interface;
        statistics.micros = micros;
        statistics.start_micros = capture.setup.started.wall_us;
        statistics.received = capture.packets[interface];
        // The system drops datagrams at the socket, so the loss belongs to the controller
        // interface; the device interface reports 0.
        statistics.os_dropped = interface == CAPTURE_INTERFACE_CONTROLLER ? capture.system_dropped : 0;
        record_writer_commit(capture.writer, pcapng_statistics(at, CAPTURE_BLOCK_MAX, statistics));
    }
}

// The start of a file: the section header and the two interfaces, in `out` (`room` bytes).
std::size_t header_blocks(const Capture& capture, std::uint8_t* out, std::size_t room)
{
    char application[64];
    // The end given is one byte short of the array, so the text takes at most 63 of its 64 bytes
    // and the terminating zero has a place.
    TextWriter text{application, application + sizeof application - 1};
    text.text("combridge ");
    text.text(capture.setup.version);
    *text.at = '\0';
    char controller[96];
    TextWriter words{controller, controller + sizeof controller - 1};
    words.text("controller link on 127.0.0.1: listen port ");
    words.number(capture.setup.listen_port);
    words.text(", reply port ");
    words.number(capture.setup.reply_port);
    *words.at = '\0';
    // Each call returns the bytes it used, and the next one starts behind them with what room is
    // left. A pcapng reader numbers interfaces by the order of their descriptions, so this order
    // has to match CAPTURE_INTERFACE_CONTROLLER and CAPTURE_INTERFACE_DEVICE.
    std::size_t used = pcapng_section_header(out, room, application);
    used += pcapng_interface(out + used, room - used, PCAPNG_LINKTYPE_RAW, CONTROLLER_SNAP_LENGTH, "lo", controller);
    used += pcapng_interface(out + used, room - used, PCAPNG_LINKTYPE_USER0, DEVICE_SNAP_LENGTH,
                             capture.setup.port_name,
                             "device line: a direction byte (0 to the device, 1 from the device, 2 typed by the "
                             "operator, 3 not sent, 4 line event), then the bytes");
    return used;
}

// The notice of blocks a reader of the capture did not take, at the time of the last record: a
// line event, a block of its own (the record file's words, channels/record_file.h).
std::size_t dropped_blocks(void* state, char* text, std::size_t capacity, std::uint64_t bytes, std::uint64_t)
{
    // The packet is built straight into the room the caller gives, not through append_packet: it
    // asks the writer for nothing, is not counted and does not go to the live view, whose readers
    // lost nothing here.
    const Capture& capture = *static_cast<const Capture*>(state);
    char words[CAPTURE_TEXT_MAX];
    TextWriter line{words, words + sizeof words};
    line.text("capture dropped: ");
    line.number(bytes);
    line.text(" bytes its reader did not take");
    const std::size_t length = line.length_from(words);
    const std::uint8_t head = static_cast<std::uint8_t>(CaptureDirection::LINE_EVENT);
    PcapngPacket packet;
    packet.interface = CAPTURE_INTERFACE_DEVICE;
    // capture_reset sets `last` to the start time, so there is a time to give even before the
    // first event.
    packet.micros = capture.last.wall_us;
    packet.head = &head;
    packet.head_length = 1;
    packet.body = reinterpret_cast<const std::uint8_t*>(words);
    packet.body_length = length;
    packet.comment = words;
    packet.comment_length = length;
    return pcapng_packet(reinterpret_cast<std::uint8_t*>(text), capacity, packet);
}

// Run bytes not yet written are let go here. The writer and the live view are left as they are, so
// a watcher stays attached when a file is opened.
void capture_reset(Capture& capture, const CaptureSetup& setup)
{
    capture.setup = setup;
    capture.last = setup.started;
    capture.identification = 0;
    capture.packets[0] = 0;
    capture.packets[1] = 0;
    capture.system_dropped = 0;
    capture.run_length = 0;
}

// The format's operations (record/record_writer.h) that the capture's own calls do not name.

std::size_t start_of_file(void* state, std::uint8_t* out, std::size_t room, const RecordTime*)
{
    return header_blocks(*static_cast<const Capture*>(state), out, room);
}

}  // namespace

// StateCall wraps the functions that take a Capture, so that they fit operations called with a
// bare state pointer; the other two cast it themselves.
const RecordFormat CAPTURE_FORMAT = {
    RecordForm::BINARY, start_of_file, StateCall<append_run>::call, dropped_blocks, StateCall<capture_record>::call,
    StateCall<capture_console_dropped>::call, StateCall<capture_end>::call,
};


bool capture_wanted(const Capture& capture)
{
    return capture_on(capture) || live_watched(capture.live);
}

// While a file is being written, `setup` is ignored and the counts go on, as a reset would spoil
// the file's statistics and lose its gathered bytes. The capture keeps the address of `live`,
// which therefore has to outlive its use here.
void capture_watch(Capture& capture, const CaptureSetup& setup, Live& live)
{
    if (!capture_on(capture)) {
        capture_reset(capture, setup);
    }
    capture.live = &live;
}

// Gives a caller with its own buffer the same blocks a file starts with, so that the interface
// numbers in later packets have their descriptions. It changes nothing in the capture.
std::size_t capture_start(const Capture& capture, std::uint8_t* out, std::size_t room)
{
    return header_blocks(capture, out, room);
}

// The reset comes first because the start of the file is made from capture.setup; it stands even
// when the opening then fails. The writer is handed the addresses of the capture and its buffer,
// so the Capture must stay where it is while the writer is in use.
bool capture_open(Capture& capture, const char* path, const CaptureSetup& setup, int& error)
{
    capture_reset(capture, setup);
    return record_writer_open(capture.writer, path, CAPTURE_FORMAT, &capture, capture.buffer, sizeof capture.buffer,
                              error);
}

bool capture_attach(Capture& capture, const char* path, const CaptureSetup& setup, int& error)
{
    capture_reset(capture, setup);
    return record_writer_attach(capture.writer, path, CAPTURE_FORMAT, &capture, capture.buffer,
                                sizeof capture.buffer, error);
}

// All three start blocks go into one piece of room, so together they have to fit
// CAPTURE_BLOCK_MAX. With no room, nothing is written.
void capture_header(Capture& capture)
{
    std::uint8_t* at = record_writer_room(capture.writer, CAPTURE_BLOCK_MAX);
    if (at != nullptr) {
        record_writer_commit(capture.writer, header_blocks(capture, at, CAPTURE_BLOCK_MAX));
    }
}

void capture_record(Capture& capture, const RecordTime& at, const LinkEvent& event)
{
    if (!capture_wanted(capture)) {
        return;
    }
    capture.last = at;
    const std::uint64_t micros = at.wall_us;
    if (event.kind == LinkEventKind::BYTE_PRINTED) {
        for (std::size_t taken = 0; taken < event.count;) {
            // A run holds bytes of one time and at most CAPTURE_RUN_MAX of them. If 3 places are
            // left and 10 bytes come at the same time, 3 are added, the next pass writes the full
            // run, and the other 7 begin a new one. A run that has just become full waits for the
            // next byte or event.
            if (capture.run_length == CAPTURE_RUN_MAX || (capture.run_length != 0 && capture.run_micros != micros)) {
                append_run(capture);
                // That write may have stopped the capture: the bytes are not kept for a file to come.
                if (!capture_wanted(capture)) {
                    return;
                }
            }
            const std::size_t part = std::min(event.count - taken, CAPTURE_RUN_MAX - capture.run_length);
            std::memcpy(capture.run + capture.run_length, event.bytes + taken, part);
            capture.run_length += part;
            capture.run_micros = micros;
            taken += part;
        }
        return;
    }
    // Whatever came before this event is written before it.
    append_run(capture);
    char note[CAPTURE_TEXT_MAX];
    const std::size_t note_length = event_words(event, note, sizeof note);
    char comment[CAPTURE_TEXT_MAX];
    // Unlike the texts in header_blocks, this one may fill its whole array: it is passed on with
    // its length and needs no terminating zero.
    TextWriter text{comment, comment + sizeof comment};
    // Measures the text at the moment of the call, so it has to be called after the words are
    // added.
    const auto length = [&text, &comment] { return static_cast<std::size_t>(text.at - comment); };
    switch (event.kind) {
    case LinkEventKind::CONTROLLER_FRAME:
        // A frame from a datagram: the datagram, then the frame it handed the line.
        text.text(note_length != 0 ? "forwarded: " : "forwarded");
        text.text(note);
        append_datagram(capture, micros, true, event.datagram, comment, length());
        append_device(capture, micros, CaptureDirection::TO_DEVICE, event.bytes, event.count, comment, length());
        return;
    case LinkEventKind::OPERATOR_FRAME:
        text.text(note_length != 0 ? "typed: " : "typed");
        text.text(note);
        append_device(capture, micros, CaptureDirection::TYPED, event.bytes, event.count, comment, length());
        return;
    // The event's bytes are the datagram as sent, with the device's byte second, behind the
    // checksum. The device packet shows that one byte and the datagram packet shows them all.
    case LinkEventKind::REPLY_SENT:
    case LinkEventKind::ALERT_SENT: {
        // The device's byte, then the datagram that took it to the controller.
        append_device(capture, micros, CaptureDirection::FROM_DEVICE, event.bytes + 1, 1, note, note_length);
        DatagramSeen sent;
        // The sender fields stay unset, as append_datagram does not read them for an outbound
        // datagram.
        sent.bytes = event.bytes;
        sent.count = event.count;
        sent.length = event.count;
        append_datagram(capture, micros, false, sent, note, note_length);
        return;
    }
    case LinkEventKind::BYTE_PRINTED:
        text.text("printed");
        append_device(capture, micros, CaptureDirection::FROM_DEVICE, event.bytes, event.count, comment, length());
        return;
    case LinkEventKind::DATAGRAM_DROPPED:
        append_datagram(capture, micros, true, event.datagram, note, note_length);
        return;
    case LinkEventKind::FRAME_DROPPED:
        text.text("dropped: ");
        text.text(note);
        append_device(capture, micros, CaptureDirection::NOT_SENT, event.bytes, event.count, comment, length());
        return;
    case LinkEventKind::PORT_LOST:
        text.text("port lost: ");
        text.text(note);
        append_line_event(capture, micros, comment, length());
        return;
    case LinkEventKind::PORT_BACK:
        text.text("port back");
        append_line_event(capture, micros, comment, length());
        return;
    case LinkEventKind::LINE_ERRORS:
        text.text("line errors: ");
        text.text(note);
        append_line_event(capture, micros, comment, length());
        return;
    case LinkEventKind::READ_EXPIRED:
        text.text("controller read ended: ");
        text.text(note);
        append_line_event(capture, micros, comment, length());
        return;
    // `length` holds a number of datagrams here, not of bytes. The total runs on from
    // capture_reset: losses of 3 and then 2 are reported as 3 and then 5.
    case LinkEventKind::DATAGRAMS_LOST:
        // No packet to show: the interface's statistics count them, written now.
        capture.system_dropped += event.length;
        append_statistics(capture, micros);
        return;
    }
}

void capture_console_dropped(Capture& capture, const RecordTime& at, std::uint64_t bytes)
{
    if (!capture_wanted(capture)) {
        return;
    }
    capture.last = at;
    const std::uint64_t micros = at.wall_us;
    // Bytes printed before the loss are written ahead of the event that tells of it.
    append_run(capture);
    char words[CAPTURE_TEXT_MAX];
    TextWriter text{words, words + sizeof words};
    text.text("console output dropped: ");
    text.number(bytes);
    text.text(" bytes");
    append_line_event(capture, micros, words, static_cast<std::size_t>(text.at - words));
}

// append_statistics also writes the last run, so bytes still gathered at the end are not lost.
void capture_end(Capture& capture, const RecordTime& at)
{
    if (capture_wanted(capture)) {
        capture.last = at;
        append_statistics(capture, at.wall_us);
    }
}

// Closes the writer alone, within the bound given. The live view stays set, so capture_wanted
// remains true for as long as it is watched.
void capture_close(Capture& capture, long bound_ms)
{
    (void)record_writer_close(capture.writer, bound_ms);
}
