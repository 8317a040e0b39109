#include "fake_io.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace fake {

std::vector<RecordedEvent> events;
std::string told;
std::string typed;
std::size_t chunk = 0;
namespace {
std::size_t typed_next = 0;

std::string line_errors_described(const LineErrors& errors)
{
    return std::to_string(errors.overrun) + " " + std::to_string(errors.queue_overrun) + " " +
           std::to_string(errors.framing) + " " + std::to_string(errors.parity) + " " + std::to_string(errors.breaks);
}
}  // namespace

void reset()
{
    events.clear();
    told.clear();
    typed.clear();
    chunk = 0;
    typed_next = 0;
}

std::string describe(const RecordedEvent& recorded)
{
    const LinkEvent& e = recorded.event;
    char values[64] = {};
    switch (e.kind) {
    case LinkEventKind::CONTROLLER_FRAME:
        return "controller " + hex(recorded.bytes);
    case LinkEventKind::OPERATOR_FRAME:
        return "operator " + hex(recorded.bytes);
    case LinkEventKind::REPLY_SENT:
        // The read it answered, as the records name it: only when more than one waited.
        return "reply " + hex(recorded.bytes) +
               (e.reads_waiting > 1 ? " to " + hex(recorded.answered) + " after " + std::to_string(e.waited_ms) +
                                          " of " + std::to_string(e.reads_waiting)
                                    : "");
    case LinkEventKind::ALERT_SENT:
        return "alert " + hex(recorded.bytes);
    case LinkEventKind::BYTE_PRINTED:
        return "printed " + hex(recorded.bytes);
    case LinkEventKind::FRAME_DROPPED:
        switch (e.frame_drop) {
        case FrameDrop::PORT_AWAY:
            return "unsent away " + hex(recorded.bytes);
        case FrameDrop::QUEUE_FULL:
            return "unsent full " + hex(recorded.bytes);
        case FrameDrop::TOO_OLD:
            return "unsent old " + hex(recorded.bytes);
        case FrameDrop::WRITE_FAILED:
            return "unsent failed " + std::to_string(e.error) + " " + hex(recorded.bytes);
        }
        return "unsent ?";
    case LinkEventKind::PORT_LOST:
        return "lost " + std::to_string(e.error) + (e.loss == PortLoss::WRITE ? " on write" : "");
    case LinkEventKind::LINE_ERRORS:
        return "line-x " + line_errors_described(e.line_errors);
    case LinkEventKind::PORT_BACK:
        return "back";
    case LinkEventKind::DATAGRAMS_LOST:
        return "lost-at-socket " + std::to_string(e.length);
    case LinkEventKind::READ_EXPIRED:
        return "read-expired " + std::to_string(e.waited_ms) + " " + hex(recorded.bytes);
    case LinkEventKind::DATAGRAM_DROPPED:
        break;
    }
    switch (e.drop) {
    case DropReason::TOO_LONG:
        std::snprintf(values, sizeof values, "too-long %zu", e.length);
        break;
    case DropReason::NOT_LOOPBACK:
        std::snprintf(values, sizeof values, "not-loopback %08x", static_cast<unsigned>(e.sender));
        break;
    case DropReason::WRONG_CHECKSUM:
        std::snprintf(values, sizeof values, "wrong-checksum %02x %02x", static_cast<unsigned>(e.calculated),
                      static_cast<unsigned>(e.received));
        break;
    case DropReason::NO_OPERATION:
        std::snprintf(values, sizeof values, "no-operation");
        break;
    case DropReason::OPERATION_IGNORED:
        std::snprintf(values, sizeof values, "ignored %02x", static_cast<unsigned>(e.received));
        break;
    case DropReason::TOO_OLD:
        std::snprintf(values, sizeof values, "too-old %ld", e.waited_ms);
        break;
    }
    // Long datagrams are shown by their length and first bytes only.
    const Bytes head(recorded.bytes.begin(), recorded.bytes.begin() + std::min<std::ptrdiff_t>(std::ssize(recorded.bytes), 4));
    return std::string("dropped ") + values + " " + hex(head) + (recorded.bytes.size() > 4 ? "+" : "");
}

std::string describe_all()
{
    std::string text;
    for (const RecordedEvent& recorded : events) {
        text += (text.empty() ? "" : "; ") + describe(recorded);
    }
    return text;
}

std::string describe(const Notice& n)
{
    char text[128] = {};
    switch (n.kind) {
    case NoticeKind::DATAGRAM_TOO_LONG:
        return "too-long";
    case NoticeKind::DATAGRAM_NOT_LOOPBACK:
        std::snprintf(text, sizeof text, "not-loopback %08x", static_cast<unsigned>(n.sender));
        return text;
    case NoticeKind::WRONG_CHECKSUM:
        std::snprintf(text, sizeof text, "wrong-checksum %02x %02x", static_cast<unsigned>(n.calculated),
                      static_cast<unsigned>(n.received));
        return text;
    case NoticeKind::NO_OPERATION:
        return "no-operation";
    case NoticeKind::ALERT:
        return "alert";
    case NoticeKind::DEVICE_BYTE:
        return "byte " + std::to_string(n.byte);
    case NoticeKind::PORT_OPENED:
        std::snprintf(text, sizeof text, "opened %s %u %u %u %u%s", n.port_name, n.open.settings.baud_rate,
                      n.open.settings.byte_size, n.open.settings.parity, n.open.settings.stop_bits,
                      n.open.unchecked ? " unchecked" : "");
        return text;
    case NoticeKind::PORT_WAITING: {
        static constexpr const char* REASONS[] = {"other", "no-port", "held", "denied", "no-device", "several"};
        return std::string("waiting ") + n.port_name + " " + REASONS[static_cast<int>(n.open.unavailable)] + " " +
               std::to_string(n.open.error);
    }
    case NoticeKind::NOT_THE_DEVICE:
        return std::string("stranger ") + n.port_name + " " + n.open.expected_identity + " / " +
               n.open.found_identity;
    case NoticeKind::PORT_REFUSED: {
        const char* step = n.open.step == PortOpenStep::SET_FAILED   ? "set"
                           : n.open.step == PortOpenStep::GET_FAILED ? "get"
                                                                     : "open";
        return std::string("refused ") + step + " " + std::to_string(n.open.error);
    }
    case NoticeKind::TIMEOUTS_REFUSED:
        return "timeouts " + std::to_string(n.error);
    case NoticeKind::HELD_BACK_DROPPED:
        return "held-back " + std::to_string(n.frames);
    case NoticeKind::AWAY_DROPPING:
        return "away";
    case NoticeKind::AWAY_DROPPED:
        return "away-dropped " + std::to_string(n.frames);
    case NoticeKind::DATAGRAMS_TOO_OLD:
        return "datagrams-too-old " + std::to_string(n.frames);
    case NoticeKind::DATAGRAMS_LOST:
        return "datagrams-lost " + std::to_string(n.frames);
    case NoticeKind::PORT_LOST:
        if (n.loss == PortLoss::FAILING) {
            return "lost failing " + std::to_string(n.frames) + " " + std::to_string(n.error);
        }
        return std::string("lost ") + (n.loss == PortLoss::WRITE ? "write " : "read ") + std::to_string(n.error);
    case NoticeKind::READ_FAILED:
        return "read-failed " + std::to_string(n.error);
    case NoticeKind::READ_FAILED_AGAIN:
        return "read-failed-again " + std::to_string(n.frames) + " " + std::to_string(n.error);
    case NoticeKind::LINE_ERRORS:
        return "line-errors " + line_errors_described(n.line_errors);
    }
    return "?";
}

std::size_t read_typed(void*, std::uint8_t* buffer, std::size_t capacity)
{
    std::size_t& next = typed_next;
    if (next >= typed.size()) {
        return 0;
    }
    std::size_t count = typed.size() - next;
    if (chunk == 0) {
        const std::size_t line_end = typed.find('\n', next);
        if (line_end != std::string::npos) {
            count = line_end + 1 - next;
        }
    } else {
        count = std::min(count, chunk);
    }
    count = std::min(count, capacity);
    std::memcpy(buffer, typed.data() + next, count);
    next += count;
    return count;
}

EventSink event_sink()
{
    EventSink sink;
    sink.record = [](void*, const LinkEvent& event) {
        RecordedEvent recorded{event, Bytes(event.bytes, event.bytes + event.count),
                               Bytes(event.answered, event.answered + event.answered_count)};
        recorded.event.bytes = nullptr;
        recorded.event.answered = nullptr;
        events.push_back(recorded);
    };
    return sink;
}

NoticeSink notice_sink()
{
    NoticeSink sink;
    sink.tell = [](void*, const Notice& notice) { told += describe(notice) + "\n"; };
    return sink;
}

PortOps port_ops(FakePort& port)
{
    PortOps ops;
    ops.open = [](void* p, const char*, const LineOptions&) {
        FakePort& fake_port = *static_cast<FakePort*>(p);
        PortOpenResult result;
        if (fake_port.open_calls < fake_port.opens.size()) {
            result = fake_port.opens[fake_port.open_calls];
        }
        ++fake_port.open_calls;
        return result;
    };
    ops.write = [](void* p, const std::uint8_t* bytes, std::size_t length, std::size_t& taken, int& error) {
        FakePort& fake_port = *static_cast<FakePort*>(p);
        taken = 0;
        if (fake_port.write_fails || fake_port.write_loses) {
            error = fake_port.write_error;
            return fake_port.write_loses ? PortWrite::LOST : PortWrite::FAILED;
        }
        taken = std::min(length, fake_port.room);
        fake_port.room -= taken;
        if (taken > 0) {
            fake_port.frames.emplace_back(bytes, bytes + taken);
            fake_port.line.insert(fake_port.line.end(), bytes, bytes + taken);
        }
        return PortWrite::TAKEN;
    };
    ops.close = [](void* p) { ++static_cast<FakePort*>(p)->close_calls; };
    ops.port = &port;
    return ops;
}

ControllerOut controller_out(FakeController& controller)
{
    ControllerOut out;
    out.send = [](void* c, const std::uint8_t* datagram, std::size_t length) {
        static_cast<FakeController*>(c)->datagrams.emplace_back(datagram, datagram + length);
    };
    out.context = &controller;
    return out;
}

}  // namespace fake

std::unique_ptr<FakeCore> make_fake_core(const char* port_name)
{
    auto core = std::make_unique<FakeCore>();
    core->link.out.controller = fake::controller_out(core->controller);
    core->link.out.events = fake::event_sink();
    core->link.out.notices = fake::notice_sink();
    device_link_start(core->line, port_name, LineOptions{}, fake::port_ops(core->port), fake::event_sink(),
                      fake::notice_sink());
    return core;
}

ReceivedDatagram FakeDatagram::received(std::size_t length_as_sent, std::uint32_t sender, long waited_ms)
{
    ReceivedDatagram datagram;
    datagram.buffer = buffer;
    datagram.length = length_as_sent;
    datagram.sender = sender;
    datagram.waited_ms = waited_ms;
    return datagram;
}

FakeDatagram fake_datagram(const Bytes& bytes)
{
    FakeDatagram datagram;
    std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof datagram.buffer), datagram.buffer);
    return datagram;
}
