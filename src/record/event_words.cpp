#include "record/event_words.h"

#include <algorithm>
#include <cstring>

#include "link/device_link.h"
#include "link/link.h"

namespace {

// The longest words of an event, with room to spare: a frame's note, a datagram's drop with an
// address, two checksums or an age, the five counts of the line's errors (up to 20 digits each).
constexpr std::size_t EVENT_WORDS_MAX = 256;

// What the frame asks of the device, in the operator's letters: "read L A", "set H L 100", "A".
// Codes out of range read as '?'.
void frame_note(TextWriter& line, const std::uint8_t* frame, std::size_t count)
{
    if (count == 0) {
        return;
    }
    switch (frame[0]) {
    case OP_A:
        line.text(" A");
        return;
    case OP_READ:
    case OP_SET:
        if (count < frame_length(frame[0])) {
            return;
        }
        line.text(frame[0] == OP_READ ? " read " : " set ");
        line.put(target_letter(frame[1]));
        line.put(' ');
        line.put(parameter_letter(frame[2]));
        if (frame[0] == OP_SET) {
            line.put(' ');
            line.number(frame[3]);
        }
        return;
    default:
        return;
    }
}

void drop_note(TextWriter& line, const LinkEvent& event)
{
    switch (event.drop) {
    case DropReason::TOO_LONG:
        line.text(" more than 1024 bytes: ");
        line.number(event.length);
        return;
    case DropReason::NOT_LOOPBACK:
        line.text(" sender not on loopback: ");
        line.address(event.sender);
        return;
    case DropReason::WRONG_CHECKSUM:
        line.text(" wrong checksum: calculated ");
        line.hex(event.calculated);
        line.text(", received ");
        line.hex(event.received);
        return;
    case DropReason::NO_OPERATION:
        line.text(" no operation byte");
        return;
    case DropReason::OPERATION_IGNORED:
        line.text(" operation ignored: ");
        line.hex(event.received);
        return;
    case DropReason::TOO_OLD:
        line.text(" waited too long: ");
        line.signed_number(event.waited_ms);
        line.text(" ms");
        return;
    }
}

void frame_drop_note(TextWriter& line, const LinkEvent& event)
{
    switch (event.frame_drop) {
    case FrameDrop::PORT_AWAY:
        line.text(" port away");
        return;
    case FrameDrop::QUEUE_FULL:
        line.text(" line held back: queue full");
        return;
    case FrameDrop::TOO_OLD:
        line.text(" line held back: waited more than ");
        line.number(HELD_FRAME_MAX_AGE_MS);
        line.text(" ms");
        return;
    case FrameDrop::WRITE_FAILED:
        line.text(" write failed: error ");
        line.signed_number(event.error);
        return;
    }
}

}  // namespace

void line_errors_words(TextWriter& line, unsigned long long overrun, unsigned long long queue_overrun,
                      unsigned long long framing, unsigned long long parity, unsigned long long breaks)
{
    line.text("overrun ");
    line.number(overrun);
    line.text(", queue overrun ");
    line.number(queue_overrun);
    line.text(", framing ");
    line.number(framing);
    line.text(", parity ");
    line.number(parity);
    line.text(", break ");
    line.number(breaks);
}

void event_note(TextWriter& line, const LinkEvent& event)
{
    switch (event.kind) {
    case LinkEventKind::CONTROLLER_FRAME:
    case LinkEventKind::OPERATOR_FRAME:
        frame_note(line, event.bytes, event.count);
        return;
    case LinkEventKind::REPLY_SENT:
        line.text(" reply");
        // Which read it answered, and how many more wait, only when more than one waited: one
        // read at a time is the read its record showed last, and its line reads as it always has.
        if (event.reads_waiting > 1) {
            line.text(" to");
            frame_note(line, event.answered, event.answered_count);
            line.text(" after ");
            line.signed_number(event.waited_ms);
            line.text(" ms, ");
            line.number(event.reads_waiting - 1);
            line.text(" more waiting");
        }
        return;
    case LinkEventKind::ALERT_SENT:
        line.text(" alert");
        return;
    case LinkEventKind::BYTE_PRINTED:
        return;
    case LinkEventKind::DATAGRAM_DROPPED:
        drop_note(line, event);
        return;
    case LinkEventKind::FRAME_DROPPED:
        frame_drop_note(line, event);
        return;
    case LinkEventKind::PORT_LOST:
        line.text(" error ");
        line.signed_number(event.error);
        if (event.loss == PortLoss::WRITE) {
            line.text(" on write");
        }
        if (event.loss == PortLoss::FAILING) {
            line.text(" after a run of failed reads");
        }
        return;
    case LinkEventKind::PORT_BACK:
        return;
    case LinkEventKind::DATAGRAMS_LOST:
        line.put(' ');
        line.number(event.length);
        line.text(" datagrams dropped by the system");
        return;
    case LinkEventKind::LINE_ERRORS:
        line.put(' ');
        line_errors_words(line, event.line_errors.overrun, event.line_errors.queue_overrun, event.line_errors.framing,
                         event.line_errors.parity, event.line_errors.breaks);
        return;
    case LinkEventKind::READ_EXPIRED:
        frame_note(line, event.bytes, event.count);
        line.text(", no answer in ");
        line.signed_number(event.waited_ms);
        line.text(" ms");
        return;
    }
}

std::size_t event_words(const LinkEvent& event, char* text, std::size_t room)
{
    if (room == 0) {
        return 0;
    }
    // Written after a space of its own, which is then left out.
    char note[EVENT_WORDS_MAX];
    TextWriter line{note, note + sizeof note};
    event_note(line, event);
    const std::size_t written = static_cast<std::size_t>(line.at - note);
    const std::size_t skip = written != 0 && note[0] == ' ' ? 1 : 0;
    const std::size_t length = std::min(written - skip, room - 1);
    std::memcpy(text, note + skip, length);
    text[length] = '\0';
    return length;
}
