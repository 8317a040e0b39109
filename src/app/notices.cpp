#include "app/notices.h"

#include <algorithm>
#include <cstdio>

#include "app/port_identity.h"
#include "app/texts.h"
#include "channels/console_output.h"
#include "link/device_link.h"
#include "link/link.h"
#include "record/text_writer.h"

namespace {

// A port's name is no longer than a path: PATH_MAX, 4096 bytes, on Linux; MAX_PATH, 260, on Win32.
constexpr std::size_t NAME_CAPACITY = 4096;
// The room of a name or an identity escaped (record/text_writer.h): the operator's or the
// system's text, and a serial number the device's, so none is printed as it stands.
constexpr std::size_t ESCAPED_NAME_CAPACITY = escaped_size(NAME_CAPACITY);
constexpr std::size_t ESCAPED_IDENTITY_CAPACITY = escaped_size(PORT_IDENTITY_TEXT_MAX);

// The name escaped, in a room of its own that the next call takes again. Off the stack, as the
// lines made of it: the notices are printed from the loop alone, one at a time.
const char* escaped_name(const char* name)
{
    static char text[ESCAPED_NAME_CAPACITY];
    return escape_text(name, text, sizeof text);
}

}  // namespace

void print_port_opened(const PortSettings& settings, const char* name)
{
    char text[128];
    std::snprintf(text, sizeof text, TEXT_PORT_SETTINGS, settings.baud_rate, settings.byte_size, settings.parity,
                  settings.stop_bits);
    console_print(text);
    // The name's line as one text, so that a console that falls behind loses it whole or not at
    // all (see console_print).
    static char line[ESCAPED_NAME_CAPACITY + sizeof TEXT_PORT_SET_BEFORE_NAME + sizeof TEXT_PORT_SET_AFTER_NAME];
    std::snprintf(line, sizeof line, "%s%s%s", TEXT_PORT_SET_BEFORE_NAME, escaped_name(name), TEXT_PORT_SET_AFTER_NAME);
    console_print(line);
}

void format_open_failure(const PortOpenResult& result, char* text, std::size_t capacity)
{
    switch (result.step) {
    case PortOpenStep::OPEN_FAILED:
        std::snprintf(text, capacity, TEXT_OPEN_FAILED, result.error);
        return;
    case PortOpenStep::GET_FAILED:
        std::snprintf(text, capacity, TEXT_GET_STATE_FAILED, result.error);
        return;
    case PortOpenStep::SET_FAILED:
        std::snprintf(text, capacity, TEXT_SET_STATE_FAILED, result.error);
        return;
    case PortOpenStep::NOT_THE_DEVICE:
    case PortOpenStep::OPENED:
        break;
    }
    if (capacity > 0) {
        text[0] = '\0';
    }
}

void print_port_waiting(const PortOpenResult& failed, const char* name)
{
    static char text[ESCAPED_NAME_CAPACITY + sizeof TEXT_WAITING_FOR_PORT + 128];
    const int length = std::snprintf(text, sizeof text, TEXT_WAITING_FOR_PORT, escaped_name(name));
    const std::size_t used = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof text - 1);
    const char* why = TEXT_WHY_OTHER;
    switch (failed.unavailable) {
    case PortUnavailable::NO_SUCH_PORT:
        why = TEXT_WHY_NO_SUCH_PORT;
        break;
    case PortUnavailable::HELD:
        why = TEXT_WHY_HELD;
        break;
    case PortUnavailable::DENIED:
        why = TEXT_WHY_DENIED;
        break;
    case PortUnavailable::NO_SUCH_DEVICE:
        why = TEXT_WHY_NO_SUCH_DEVICE;
        break;
    case PortUnavailable::SEVERAL_DEVICES:
        why = TEXT_WHY_SEVERAL_DEVICES;
        break;
    case PortUnavailable::OTHER:
        break;
    }
    // The two lines as one text, so that a console that falls behind loses both or neither.
    std::snprintf(text + used, sizeof text - used, why, failed.error);
    console_print(text, notice_priority(NoticeKind::PORT_WAITING));
}

namespace {

// "Line errors: 3 overrun, 1 framing": the kinds that occurred, in a fixed order.
void format_line_errors(const LineErrors& errors, char* text, std::size_t capacity)
{
    struct Part {
        unsigned long count;
        const char* words;
    };
    const Part parts[] = {
        {errors.overrun, TEXT_LINE_ERROR_OVERRUN}, {errors.queue_overrun, TEXT_LINE_ERROR_QUEUE_OVERRUN},
        {errors.framing, TEXT_LINE_ERROR_FRAMING}, {errors.parity, TEXT_LINE_ERROR_PARITY},
        {errors.breaks, TEXT_LINE_ERROR_BREAK},
    };
    std::size_t used = 0;
    const auto append = [&](int length) {
        if (length > 0) {
            used = std::min(used + static_cast<std::size_t>(length), capacity - 1);
        }
    };
    append(std::snprintf(text, capacity, "%s", TEXT_LINE_ERRORS_START));
    bool first = true;
    for (const Part& part : parts) {
        if (part.count == 0) {
            continue;
        }
        if (!first) {
            append(std::snprintf(text + used, capacity - used, "%s", TEXT_LINE_ERRORS_SEPARATOR));
        }
        append(std::snprintf(text + used, capacity - used, part.words, part.count));
        first = false;
    }
    append(std::snprintf(text + used, capacity - used, "%s", TEXT_LINE_ERRORS_END));
}

}  // namespace

ConsolePriority notice_priority(NoticeKind kind)
{
    switch (kind) {
    case NoticeKind::PORT_LOST:
    case NoticeKind::PORT_REFUSED:
    case NoticeKind::READ_FAILED:
    case NoticeKind::READ_FAILED_AGAIN:
        return ConsolePriority::ERR;
    case NoticeKind::DATAGRAM_TOO_LONG:
    case NoticeKind::DATAGRAM_NOT_LOOPBACK:
    case NoticeKind::WRONG_CHECKSUM:
    case NoticeKind::NO_OPERATION:
    case NoticeKind::PORT_WAITING:
    case NoticeKind::NOT_THE_DEVICE:
    case NoticeKind::TIMEOUTS_REFUSED:
    case NoticeKind::HELD_BACK_DROPPED:
    case NoticeKind::AWAY_DROPPING:
    case NoticeKind::AWAY_DROPPED:
    case NoticeKind::DATAGRAMS_TOO_OLD:
    case NoticeKind::DATAGRAMS_LOST:
    case NoticeKind::LINE_ERRORS:
        return ConsolePriority::WARNING;
    case NoticeKind::ALERT:
    case NoticeKind::DEVICE_BYTE:
    case NoticeKind::PORT_OPENED:
        return ConsolePriority::INFO;
    }
    return ConsolePriority::INFO;
}

namespace {

// The notices of the port's opening: their lines carry the port's name, which may be long.
void print_port_notice(const Notice& notice, ConsolePriority priority)
{
    switch (notice.kind) {
    case NoticeKind::PORT_OPENED:
        print_port_opened(notice.open.settings, notice.port_name);
        if (notice.open.unchecked) {
            static char line[ESCAPED_NAME_CAPACITY + sizeof TEXT_TAKEN_UNCHECKED];
            std::snprintf(line, sizeof line, TEXT_TAKEN_UNCHECKED, escaped_name(notice.port_name));
            console_print(line);
        }
        return;
    case NoticeKind::PORT_WAITING:
        print_port_waiting(notice.open, notice.port_name);
        return;
    case NoticeKind::NOT_THE_DEVICE: {
        static char found[ESCAPED_IDENTITY_CAPACITY];
        static char expected[ESCAPED_IDENTITY_CAPACITY];
        static char line[ESCAPED_NAME_CAPACITY + 2 * ESCAPED_IDENTITY_CAPACITY + sizeof TEXT_NOT_THE_DEVICE];
        std::snprintf(line, sizeof line, TEXT_NOT_THE_DEVICE, escaped_name(notice.port_name),
                      escape_text(notice.open.found_identity, found, sizeof found),
                      escape_text(notice.open.expected_identity, expected, sizeof expected));
        console_print(line, priority);
        return;
    }
    default:
        return;
    }
}

// A printed device byte's text, TEXT_DEVICE_BYTE with the value in the place of its "%u".
struct PrintedText {
    char text[sizeof TEXT_DEVICE_BYTE + 1] = {};  // "%u" (2) gives way to at most 3 digits
    std::size_t length = 0;
};

struct PrintedTexts {
    PrintedText of[256];
};

constexpr std::size_t format_field(const char* format)
{
    std::size_t at = 0;
    while (format[at] != '\0' && !(format[at] == '%' && format[at + 1] == 'u')) {
        ++at;
    }
    return at;
}

constexpr PrintedTexts make_printed_texts()
{
    constexpr std::size_t FIELD = format_field(TEXT_DEVICE_BYTE);
    static_assert(FIELD + 2 < sizeof TEXT_DEVICE_BYTE, "the byte's text has its value's field");
    PrintedTexts texts;
    for (unsigned value = 0; value < 256; ++value) {
        PrintedText& printed = texts.of[value];
        std::size_t length = 0;
        for (std::size_t i = 0; i < FIELD; ++i) {
            printed.text[length++] = TEXT_DEVICE_BYTE[i];
        }
        if (value >= 100) {
            printed.text[length++] = static_cast<char>('0' + value / 100);
        }
        if (value >= 10) {
            printed.text[length++] = static_cast<char>('0' + value / 10 % 10);
        }
        printed.text[length++] = static_cast<char>('0' + value % 10);
        for (std::size_t i = FIELD + 2; TEXT_DEVICE_BYTE[i] != '\0'; ++i) {
            printed.text[length++] = TEXT_DEVICE_BYTE[i];
        }
        printed.length = length;
    }
    return texts;
}

constexpr PrintedTexts PRINTED_TEXTS = make_printed_texts();

}  // namespace

void print_notice(const Notice& notice)
{
    const ConsolePriority priority = notice_priority(notice.kind);
    char text[128];
    text[0] = '\0';
    switch (notice.kind) {
    case NoticeKind::DATAGRAM_TOO_LONG:
        std::snprintf(text, sizeof text, TEXT_TOO_LONG, LINK_BUFFER_SIZE);
        break;
    case NoticeKind::DATAGRAM_NOT_LOOPBACK: {
        const std::uint32_t sender = notice.sender;
        std::snprintf(text, sizeof text, TEXT_NOT_LOOPBACK, static_cast<unsigned>((sender >> 24) & 0xFF),
                      static_cast<unsigned>((sender >> 16) & 0xFF), static_cast<unsigned>((sender >> 8) & 0xFF),
                      static_cast<unsigned>(sender & 0xFF));
        break;
    }
    case NoticeKind::WRONG_CHECKSUM:
        std::snprintf(text, sizeof text, TEXT_WRONG_CHECKSUM, static_cast<unsigned>(notice.calculated),
                      static_cast<unsigned>(notice.received));
        break;
    case NoticeKind::NO_OPERATION:
        console_print(TEXT_NO_OPERATION, priority);
        return;
    case NoticeKind::ALERT:
        console_print(TEXT_ALERT, priority);
        return;
    case NoticeKind::DEVICE_BYTE: {
        // A printed burst is mostly this: each value's text is made once, at compile time.
        const PrintedText& printed = PRINTED_TEXTS.of[notice.byte];
        console_output_put(printed.text, printed.length, priority);
        return;
    }
    case NoticeKind::PORT_OPENED:
    case NoticeKind::PORT_WAITING:
    case NoticeKind::NOT_THE_DEVICE:
        print_port_notice(notice, priority);
        return;
    case NoticeKind::PORT_REFUSED:
        format_open_failure(notice.open, text, sizeof text);
        break;
    case NoticeKind::TIMEOUTS_REFUSED:
        std::snprintf(text, sizeof text, TEXT_TIMEOUTS_FAILED, notice.error);
        break;
    case NoticeKind::HELD_BACK_DROPPED:
        std::snprintf(text, sizeof text, TEXT_HELD_BACK_DROPPED, notice.frames);
        break;
    case NoticeKind::AWAY_DROPPING:
        console_print(TEXT_AWAY_DROPPING, priority);
        return;
    case NoticeKind::AWAY_DROPPED:
        std::snprintf(text, sizeof text, TEXT_AWAY_DROPPED, notice.frames);
        break;
    case NoticeKind::DATAGRAMS_TOO_OLD:
        std::snprintf(text, sizeof text, TEXT_DATAGRAMS_TOO_OLD, notice.frames,
                      static_cast<unsigned long long>(HELD_FRAME_MAX_AGE_MS));
        break;
    case NoticeKind::DATAGRAMS_LOST:
        std::snprintf(text, sizeof text, TEXT_DATAGRAMS_LOST, notice.frames);
        break;
    case NoticeKind::PORT_LOST:
        // Said with the call that found the port gone; a read's loss is said as it always was.
        if (notice.loss == PortLoss::FAILING) {
            std::snprintf(text, sizeof text, TEXT_PORT_FAILING, notice.frames, notice.error);
            break;
        }
        std::snprintf(text, sizeof text, notice.loss == PortLoss::WRITE ? TEXT_WRITE_LOST : TEXT_READ_FAILED,
                      notice.error);
        break;
    case NoticeKind::READ_FAILED:
        std::snprintf(text, sizeof text, TEXT_READ_FAILED, notice.error);
        break;
    case NoticeKind::READ_FAILED_AGAIN:
        std::snprintf(text, sizeof text, TEXT_READ_FAILED_AGAIN, notice.frames, notice.error);
        break;
    case NoticeKind::LINE_ERRORS:
        format_line_errors(notice.line_errors, text, sizeof text);
        break;
    }
    console_print(text, priority);
}

std::size_t console_drop_notice(char* text, std::size_t capacity, std::uint64_t count)
{
    const int length = std::snprintf(text, capacity, TEXT_CONSOLE_DROPPED, static_cast<unsigned long long>(count));
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), capacity - 1);
}
