#include "app/options.h"

#include <cstring>

namespace {

enum Flag { HELP, VERSION, LIST, RTSCTS, WAIT, LISTEN_PORT, REPLY_PORT, TRACE, CAPTURE, LIVE };

constexpr CommandOption OPTION_TABLE[] = {
    {"--help", "-h", HELP, false},
    {"--version", "-V", VERSION, false},
    {"--list", nullptr, LIST, false},
    {"--rtscts", nullptr, RTSCTS, false},
    {"--wait", nullptr, WAIT, false},
    {"--listen-port", nullptr, LISTEN_PORT, true},
    {"--reply-port", nullptr, REPLY_PORT, true},
    {"--trace", nullptr, TRACE, true},
    {"--capture", nullptr, CAPTURE, true},
    {"--live", nullptr, LIVE, true},
};
static_assert(sizeof OPTION_TABLE / sizeof OPTION_TABLE[0] <= COMMAND_LINE_OPTIONS_MAX);

}  // namespace

OptionsResult parse_options(int argc, const char* const* argv, Options& options, CommandLineRules rules)
{
    CommandLineScan scan;
    scan.argc = argc;
    scan.argv = argv;
    scan.options = OPTION_TABLE;
    scan.option_count = sizeof OPTION_TABLE / sizeof OPTION_TABLE[0];
    scan.rules = rules;
    scan.slash_help_id = HELP;
    bool name_seen = false;
    const char* list = nullptr;  // the --list argument, once seen
    for (;;) {
        const ScannedArgument next = scan_argument(scan);
        switch (next.kind) {
        case ArgumentKind::END:
            if (list != nullptr) {
                return OptionsResult{OptionsOutcome::LIST, list, nullptr};
            }
            if (options.listen_port == options.reply_port) {
                return OptionsResult{OptionsOutcome::SAME_PORTS, nullptr, nullptr};
            }
            // The trace's lines and the capture's blocks in one file would make neither readable.
            if (options.trace_path != nullptr && options.capture_path != nullptr &&
                std::strcmp(options.trace_path, options.capture_path) == 0) {
                return OptionsResult{OptionsOutcome::SAME_FILE, nullptr, nullptr};
            }
            return OptionsResult{};
        case ArgumentKind::UNKNOWN_OPTION:
            return OptionsResult{OptionsOutcome::UNKNOWN_OPTION, next.argument, nullptr};
        case ArgumentKind::MISSING_VALUE:
            return OptionsResult{OptionsOutcome::MISSING_VALUE, next.argument, nullptr};
        case ArgumentKind::REPEATED:
            return OptionsResult{OptionsOutcome::REPEATED, next.option->name, nullptr};
        case ArgumentKind::OPERAND:
            if (name_seen) {
                return OptionsResult{OptionsOutcome::SECOND_NAME, next.argument, nullptr};
            }
            options.port_name = next.argument;
            options.port_named = true;
            name_seen = true;
            break;
        case ArgumentKind::OPTION:
            switch (next.option->id) {
            case HELP:
                return OptionsResult{OptionsOutcome::HELP, next.argument, nullptr};
            case VERSION:
                return OptionsResult{OptionsOutcome::VERSION, next.argument, nullptr};
            case LIST:
                list = next.argument;
                break;
            case RTSCTS:
                options.rtscts = true;
                break;
            case WAIT:
                options.wait = true;
                break;
            case LISTEN_PORT:
                if (!parse_udp_port(next.value, options.listen_port)) {
                    return OptionsResult{OptionsOutcome::BAD_VALUE, next.option->name, next.value};
                }
                break;
            case REPLY_PORT:
                if (!parse_udp_port(next.value, options.reply_port)) {
                    return OptionsResult{OptionsOutcome::BAD_VALUE, next.option->name, next.value};
                }
                break;
            case TRACE:
                // Any text names a file: one that cannot be opened is the entry program's to report.
                options.trace_path = next.value;
                break;
            case CAPTURE:
                options.capture_path = next.value;
                break;
            case LIVE:
                options.live_path = next.value;
                break;
            default:
                break;
            }
            break;
        }
    }
}
