#include "command_line/command_line.h"

#include <cstring>
#include <initializer_list>

namespace {

// The entry of `scan`'s table that `argument` names ("--name", "--name=value" or "-x"), with
// `value` pointing after its '=' if it has one; null for none.
const CommandOption* find_option(const CommandLineScan& scan, const char* argument, const char*& value,
                              std::size_t& index)
{
    const char* equals = std::strchr(argument, '=');
    const std::size_t name_length = equals != nullptr ? static_cast<std::size_t>(equals - argument)
                                                      : std::strlen(argument);
    for (std::size_t i = 0; i < scan.option_count; ++i) {
        const CommandOption& option = scan.options[i];
        for (const char* name : {option.name, option.short_name}) {
            if (name != nullptr && std::strlen(name) == name_length &&
                std::strncmp(name, argument, name_length) == 0) {
                value = equals != nullptr ? equals + 1 : nullptr;
                index = i;
                return &option;
            }
        }
    }
    return nullptr;
}

}  // namespace

ScannedArgument scan_argument(CommandLineScan& scan)
{
    ScannedArgument result;
    while (scan.next < scan.argc) {
        const char* argument = scan.argv[scan.next++];
        result.argument = argument;
        if (!scan.options_ended && scan.rules == CommandLineRules::WINDOWS && scan.slash_help_id >= 0 &&
            std::strcmp(argument, "/?") == 0) {
            for (std::size_t i = 0; i < scan.option_count; ++i) {
                if (scan.options[i].id == scan.slash_help_id) {
                    result.kind = ArgumentKind::OPTION;
                    result.option = &scan.options[i];
                    return result;
                }
            }
        }
        const bool number = scan.negative_numbers && argument[0] == '-' && argument[1] >= '0' && argument[1] <= '9';
        const bool looks_like_option = !scan.options_ended && argument[0] == '-' && argument[1] != '\0' && !number;
        if (!looks_like_option) {
            result.kind = ArgumentKind::OPERAND;
            return result;
        }
        if (std::strcmp(argument, "--") == 0) {
            scan.options_ended = true;
            continue;
        }
        const char* value = nullptr;
        std::size_t index = 0;
        const CommandOption* option = find_option(scan, argument, value, index);
        if (option == nullptr || (!option->takes_value && value != nullptr)) {
            result.kind = ArgumentKind::UNKNOWN_OPTION;
            return result;
        }
        result.option = option;
        if (option->takes_value) {
            if (value == nullptr) {
                if (scan.next >= scan.argc) {
                    result.kind = ArgumentKind::MISSING_VALUE;
                    return result;
                }
                value = scan.argv[scan.next++];
            }
            // A table longer than the bound is the program's fault; its options past the bound
            // are then taken as often as given.
            const std::uint32_t bit = index < COMMAND_LINE_OPTIONS_MAX ? std::uint32_t{1} << index : 0;
            if ((scan.given & bit) != 0) {
                result.kind = ArgumentKind::REPEATED;
                return result;
            }
            scan.given |= bit;
        }
        result.kind = ArgumentKind::OPTION;
        result.value = value;
        return result;
    }
    result.kind = ArgumentKind::END;
    result.argument = nullptr;
    return result;
}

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
