#include "app/options.h"

#include <cstring>

namespace {

enum class Flag { HELP, VERSION, LIST, RTSCTS, WAIT, LISTEN_PORT, REPLY_PORT, TRACE };

struct OptionEntry {
    const char* name;
    Flag flag;
    bool takes_value;
};

constexpr OptionEntry OPTION_TABLE[] = {
    {"--help", Flag::HELP, false},
    {"-h", Flag::HELP, false},
    {"--version", Flag::VERSION, false},
    {"--list", Flag::LIST, false},
    {"--rtscts", Flag::RTSCTS, false},
    {"--wait", Flag::WAIT, false},
    {"--listen-port", Flag::LISTEN_PORT, true},
    {"--reply-port", Flag::REPLY_PORT, true},
    {"--trace", Flag::TRACE, true},
};

// The option `argument` names, with `value` pointing after its '=' if it has one.
const OptionEntry* find_option(const char* argument, const char*& value)
{
    const char* equals = std::strchr(argument, '=');
    const std::size_t name_length = equals != nullptr ? static_cast<std::size_t>(equals - argument)
                                                      : std::strlen(argument);
    for (const OptionEntry& entry : OPTION_TABLE) {
        if (std::strlen(entry.name) == name_length && std::strncmp(entry.name, argument, name_length) == 0) {
            value = equals != nullptr ? equals + 1 : nullptr;
            return &entry;
        }
    }
    return nullptr;
}

// A UDP port number, 1 to 65535, in plain decimal digits.
bool parse_udp_port(const char* text, std::uint16_t& port)
{
    constexpr unsigned long LARGEST = 65535;
    if (text == nullptr || *text == '\0') {
        return false;
    }
    unsigned long number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(*c - '0');
        if (number > LARGEST) {
            return false;
        }
    }
    if (number == 0) {
        return false;
    }
    port = static_cast<std::uint16_t>(number);
    return true;
}

}  // namespace

OptionsResult parse_options(int argc, const char* const* argv, Options& options, CommandLineRules rules)
{
    OptionsResult result;
    bool name_seen = false;
    const char* list = nullptr;  // the --list argument, once seen
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!options_ended && rules == CommandLineRules::WINDOWS && std::strcmp(argument, "/?") == 0) {
            return OptionsResult{OptionsOutcome::HELP, argument, nullptr};
        }
        const bool looks_like_option = !options_ended && argument[0] == '-' && argument[1] != '\0';
        if (!looks_like_option) {
            if (name_seen) {
                return OptionsResult{OptionsOutcome::SECOND_NAME, argument, nullptr};
            }
            options.port_name = argument;
            options.port_named = true;
            name_seen = true;
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            options_ended = true;
            continue;
        }
        const char* value = nullptr;
        const OptionEntry* entry = find_option(argument, value);
        if (entry == nullptr || (!entry->takes_value && value != nullptr)) {
            return OptionsResult{OptionsOutcome::UNKNOWN_OPTION, argument, nullptr};
        }
        if (entry->takes_value && value == nullptr) {
            if (i + 1 >= argc) {
                return OptionsResult{OptionsOutcome::MISSING_VALUE, argument, nullptr};
            }
            value = argv[++i];
        }
        switch (entry->flag) {
        case Flag::HELP:
            return OptionsResult{OptionsOutcome::HELP, argument, nullptr};
        case Flag::VERSION:
            return OptionsResult{OptionsOutcome::VERSION, argument, nullptr};
        case Flag::LIST:
            list = argument;
            break;
        case Flag::RTSCTS:
            options.rtscts = true;
            break;
        case Flag::WAIT:
            options.wait = true;
            break;
        case Flag::LISTEN_PORT:
            if (!parse_udp_port(value, options.listen_port)) {
                return OptionsResult{OptionsOutcome::BAD_VALUE, entry->name, value};
            }
            break;
        case Flag::REPLY_PORT:
            if (!parse_udp_port(value, options.reply_port)) {
                return OptionsResult{OptionsOutcome::BAD_VALUE, entry->name, value};
            }
            break;
        case Flag::TRACE:
            // Any text names a file: one that cannot be opened is the entry program's to report.
            options.trace_path = value;
            break;
        }
    }
    if (list != nullptr) {
        return OptionsResult{OptionsOutcome::LIST, list, nullptr};
    }
    if (options.listen_port == options.reply_port) {
        return OptionsResult{OptionsOutcome::SAME_PORTS, nullptr, nullptr};
    }
    return result;
}
