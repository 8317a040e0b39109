#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

namespace {

constexpr const char* DEFAULT_PORT = "/dev/ttyS4";
constexpr std::uint16_t DEFAULT_LISTEN = 8888;
constexpr std::uint16_t DEFAULT_REPLY = 5555;

struct OptionsCase {
    std::vector<const char*> arguments;  // after the program's name
    OptionsOutcome outcome;
    std::string argument;  // the argument the outcome names, "" for none
    std::string value;     // BAD_VALUE: the value refused
    // For RUN: what the options hold afterwards.
    std::string port_name = DEFAULT_PORT;
    std::uint16_t listen_port = DEFAULT_LISTEN;
    std::uint16_t reply_port = DEFAULT_REPLY;
    std::string trace_path = "";  // "" for none
    bool rtscts = false;
    bool wait = false;
};

std::string joined(const std::vector<const char*>& arguments)
{
    std::string text = "combridge";
    for (const char* argument : arguments) {
        text += ' ';
        text += argument;
    }
    return text;
}

// Parses each case's command line by `rules` and checks what came of it.
// Parses `arguments` after the program's name, from the defaults the entry program starts with.
OptionsResult parse_with_defaults(const std::vector<const char*>& arguments, CommandLineRules rules, Options& options)
{
    std::vector<const char*> argv = {"combridge"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options.port_name = DEFAULT_PORT;
    options.listen_port = DEFAULT_LISTEN;
    options.reply_port = DEFAULT_REPLY;
    return parse_options(static_cast<int>(argv.size()), argv.data(), options, rules);
}

void check_cases(const std::vector<OptionsCase>& cases, CommandLineRules rules)
{
    const char* rules_name = rules == CommandLineRules::WINDOWS ? " (Windows rules)" : " (POSIX rules)";
    for (const OptionsCase& c : cases) {
        Options options;
        const OptionsResult result = parse_with_defaults(c.arguments, rules, options);
        const std::string line = joined(c.arguments) + rules_name;
        EXPECT_EQ(result.outcome, c.outcome) << line;
        EXPECT_EQ(result.argument != nullptr ? result.argument : "", c.argument) << line;
        if (c.outcome == OptionsOutcome::BAD_VALUE) {
            EXPECT_EQ(result.value != nullptr ? result.value : "", c.value) << line;
        }
        if (c.outcome == OptionsOutcome::RUN) {
            EXPECT_EQ(options.port_name, c.port_name) << line;
            EXPECT_EQ(options.listen_port, c.listen_port) << line;
            EXPECT_EQ(options.reply_port, c.reply_port) << line;
            EXPECT_EQ(options.trace_path != nullptr ? options.trace_path : "", c.trace_path) << line;
            EXPECT_EQ(options.rtscts, c.rtscts) << line;
            EXPECT_EQ(options.wait, c.wait) << line;
        }
    }
}

// Command lines that read the same by either platform's rules.
TEST(Options, CommandLines)
{
    using O = OptionsOutcome;
    const std::vector<OptionsCase> cases = {
        {{}, O::RUN, "", ""},
        {{"/dev/ttyUSB0"}, O::RUN, "", "", "/dev/ttyUSB0"},
        {{"COM7"}, O::RUN, "", "", "COM7"},
        {{"--listen-port", "9000", "--reply-port", "9001", "COM7"}, O::RUN, "", "", "COM7", 9000, 9001},
        {{"COM7", "--listen-port=9000"}, O::RUN, "", "", "COM7", 9000, DEFAULT_REPLY},
        {{"--reply-port=65535"}, O::RUN, "", "", DEFAULT_PORT, DEFAULT_LISTEN, 65535},
        {{"--listen-port", "1"}, O::RUN, "", "", DEFAULT_PORT, 1, DEFAULT_REPLY},
        // "--" ends the options: a name may then begin with '-'; a lone "-" is a name anyway.
        {{"--", "-odd"}, O::RUN, "", "", "-odd"},
        {{"-"}, O::RUN, "", "", "-"},
        // A trace file's name is taken as it stands; "-" after --trace is its value, not a port.
        {{"--trace", "run.trace"}, O::RUN, "", "", DEFAULT_PORT, DEFAULT_LISTEN, DEFAULT_REPLY, "run.trace"},
        {{"--trace", "-", "COM7"}, O::RUN, "", "", "COM7", DEFAULT_LISTEN, DEFAULT_REPLY, "-"},
        {{"COM7", "--trace=-"}, O::RUN, "", "", "COM7", DEFAULT_LISTEN, DEFAULT_REPLY, "-"},
        {{"--trace", "--help"}, O::RUN, "", "", DEFAULT_PORT, DEFAULT_LISTEN, DEFAULT_REPLY, "--help"},
        {{"--trace"}, O::MISSING_VALUE, "--trace", ""},
        {{"--rtscts", "COM7"}, O::RUN, "", "", "COM7", DEFAULT_LISTEN, DEFAULT_REPLY, "", true, false},
        {{"--wait"}, O::RUN, "", "", DEFAULT_PORT, DEFAULT_LISTEN, DEFAULT_REPLY, "", false, true},
        {{"COM7", "--wait", "--rtscts"}, O::RUN, "", "", "COM7", DEFAULT_LISTEN, DEFAULT_REPLY, "", true, true},
        {{"--rtscts=yes"}, O::UNKNOWN_OPTION, "--rtscts=yes", ""},
        {{"--help"}, O::HELP, "--help", ""},
        {{"--version"}, O::VERSION, "--version", ""},
        {{"COM7", "--version", "--bogus"}, O::VERSION, "--version", ""},
        {{"--bogus", "--help"}, O::UNKNOWN_OPTION, "--bogus", ""},
        {{"-h"}, O::HELP, "-h", ""},
        {{"COM7", "-h", "--bogus"}, O::HELP, "-h", ""},
        {{"--", "-h"}, O::RUN, "", "", "-h"},
        {{"-h=yes"}, O::UNKNOWN_OPTION, "-h=yes", ""},
        {{"-hv"}, O::UNKNOWN_OPTION, "-hv", ""},
        {{"-H"}, O::UNKNOWN_OPTION, "-H", ""},
        {{"--help=yes"}, O::UNKNOWN_OPTION, "--help=yes", ""},
        {{"--listen"}, O::UNKNOWN_OPTION, "--listen", ""},
        {{"--listen-portx", "9000"}, O::UNKNOWN_OPTION, "--listen-portx", ""},
        {{"COM7", "COM8"}, O::SECOND_NAME, "COM8", ""},
        {{"--", "COM7", "--help"}, O::SECOND_NAME, "--help", ""},
        {{"--listen-port"}, O::MISSING_VALUE, "--listen-port", ""},
        {{"COM7", "--reply-port"}, O::MISSING_VALUE, "--reply-port", ""},
        {{"--listen-port", "0"}, O::BAD_VALUE, "--listen-port", "0"},
        {{"--listen-port", "65536"}, O::BAD_VALUE, "--listen-port", "65536"},
        {{"--listen-port", "99999999999999999999"}, O::BAD_VALUE, "--listen-port", "99999999999999999999"},
        {{"--reply-port", "-1"}, O::BAD_VALUE, "--reply-port", "-1"},
        {{"--reply-port", "+80"}, O::BAD_VALUE, "--reply-port", "+80"},
        {{"--reply-port", "80x"}, O::BAD_VALUE, "--reply-port", "80x"},
        {{"--reply-port="}, O::BAD_VALUE, "--reply-port", ""},
        {{"--listen-port=abc"}, O::BAD_VALUE, "--listen-port", "abc"},
        // An option that takes a value is given once; one without a value may be repeated.
        {{"--trace", "a", "--trace", "b"}, O::REPEATED, "--trace", ""},
        {{"--trace=a", "COM7", "--trace=a"}, O::REPEATED, "--trace", ""},
        {{"--listen-port", "9000", "--listen-port=9000"}, O::REPEATED, "--listen-port", ""},
        {{"--reply-port=9001", "--reply-port", "9002"}, O::REPEATED, "--reply-port", ""},
        {{"--reply-port=9001", "--reply-port"}, O::MISSING_VALUE, "--reply-port", ""},
        {{"--trace", "a", "--trace", "b", "--help"}, O::REPEATED, "--trace", ""},
        {{"--help", "--trace", "a", "--trace", "b"}, O::HELP, "--help", ""},
        {{"--listen-port", "9000", "--", "--listen-port"}, O::RUN, "", "", "--listen-port", 9000, DEFAULT_REPLY},
        {{"--rtscts", "--wait", "--rtscts", "--wait"}, O::RUN, "", "", DEFAULT_PORT, DEFAULT_LISTEN, DEFAULT_REPLY, "",
         true, true},
        {{"-V"}, O::VERSION, "-V", ""},
        {{"COM7", "-V", "--bogus"}, O::VERSION, "-V", ""},
        {{"-V=1"}, O::UNKNOWN_OPTION, "-V=1", ""},
        {{"-v"}, O::UNKNOWN_OPTION, "-v", ""},
        {{"--listen-port", "5555"}, O::SAME_PORTS, "", ""},
        {{"--listen-port", "9000", "--reply-port=9000"}, O::SAME_PORTS, "", ""},
        {{"--trace", "run.log", "--capture=run.log"}, O::SAME_FILE, "", ""},
        {{"--capture", "-", "--trace", "-"}, O::SAME_FILE, "", ""},
    };
    check_cases(cases, CommandLineRules::POSIX);
    check_cases(cases, CommandLineRules::WINDOWS);
}

// "/?" asks for the help by the Windows rules, wherever -h would; by the POSIX rules it is a
// path, a port name like any other. After "--" it is a name by either.
TEST(Options, SlashQuestionMark)
{
    using O = OptionsOutcome;
    check_cases({
                    {{"/?"}, O::HELP, "/?", ""},
                    {{"COM7", "/?"}, O::HELP, "/?", ""},
                    {{"/?", "--bogus"}, O::HELP, "/?", ""},
                    {{"--bogus", "/?"}, O::UNKNOWN_OPTION, "--bogus", ""},
                    {{"--trace", "/?"}, O::RUN, "", "", DEFAULT_PORT, DEFAULT_LISTEN, DEFAULT_REPLY, "/?"},
                    {{"--", "/?"}, O::RUN, "", "", "/?"},
                    {{"/?x"}, O::RUN, "", "", "/?x"},
                    {{"-?"}, O::UNKNOWN_OPTION, "-?", ""},
                },
                CommandLineRules::WINDOWS);
    check_cases({
                    {{"/?"}, O::RUN, "", "", "/?"},
                    {{"COM7", "/?"}, O::SECOND_NAME, "/?", ""},
                    {{"/?", "--version"}, O::VERSION, "--version", ""},
                },
                CommandLineRules::POSIX);
}

// --list ends the program after the listing, whatever else the line asks for, so the UDP ports
// it names are not checked against each other; a PORT with it is listed too. A wrong option or a
// second name is still refused, and --help or --version still win.
TEST(Options, List)
{
    struct ListCase {
        std::vector<const char*> arguments;
        OptionsOutcome outcome;
        std::string argument;
        std::string named;  // LIST: the PORT named, "" for none
    };
    using O = OptionsOutcome;
    const std::vector<ListCase> cases = {
        {{"--list"}, O::LIST, "--list", ""},
        {{"--list", "/dev/pts/3"}, O::LIST, "--list", "/dev/pts/3"},
        {{"COM7", "--list"}, O::LIST, "--list", "COM7"},
        {{"--list", "--", "-odd"}, O::LIST, "--list", "-odd"},
        {{"--list", "--listen-port", "5555"}, O::LIST, "--list", ""},
        {{"--list", "--rtscts", "--wait"}, O::LIST, "--list", ""},
        {{"--list=yes"}, O::UNKNOWN_OPTION, "--list=yes", ""},
        {{"--list", "--bogus"}, O::UNKNOWN_OPTION, "--bogus", ""},
        {{"--list", "COM7", "COM8"}, O::SECOND_NAME, "COM8", ""},
        {{"--list", "--listen-port", "0"}, O::BAD_VALUE, "--listen-port", ""},
        {{"--list", "--help"}, O::HELP, "--help", ""},
        {{"--version", "--list"}, O::VERSION, "--version", ""},
        {{"--list", "-V"}, O::VERSION, "-V", ""},
        {{"--list", "--trace", "a", "--trace", "b"}, O::REPEATED, "--trace", ""},
    };
    for (const CommandLineRules rules : {CommandLineRules::POSIX, CommandLineRules::WINDOWS}) {
        for (const ListCase& c : cases) {
            Options options;
            const OptionsResult result = parse_with_defaults(c.arguments, rules, options);
            const std::string line = joined(c.arguments);
            EXPECT_EQ(result.outcome, c.outcome) << line;
            EXPECT_EQ(result.argument != nullptr ? result.argument : "", c.argument) << line;
            if (c.outcome == O::LIST) {
                EXPECT_EQ(options.port_named, !c.named.empty()) << line;
                EXPECT_EQ(options.port_name, c.named.empty() ? DEFAULT_PORT : c.named) << line;
            }
        }
    }
}

}  // namespace
