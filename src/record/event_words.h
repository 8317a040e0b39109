#pragma once

// The words every record gives an event: what a frame asks of the device ("read L A", "set H L
// 100"), why a datagram or a frame was dropped ("wrong checksum: calculated df, received a5",
// "port away"), the port's loss, the line's errors. The trace ends its lines with them and the
// capture makes its packets' comments of them, so that both say the same of each event.

#include <cstddef>

#include "link/link_event.h"
#include "record/text_writer.h"

// The event's words after a space, as a trace line ends; nothing for an event that has none.
void event_note(TextWriter& text, const LinkEvent& event);

// The event's words alone (no space before them; "" for none) in `text`, which has `room` bytes,
// ended by a '\0' and cut to fit. Returns their length.
std::size_t event_words(const LinkEvent& event, char* text, std::size_t room);

// "overrun 3, queue overrun 0, framing 1, parity 0, break 0": every kind, so that the records
// read alike.
void line_errors_words(TextWriter& text, unsigned long long overrun, unsigned long long queue_overrun,
                       unsigned long long framing, unsigned long long parity, unsigned long long breaks);
