#include "tables.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace bench {

namespace {

enum class Aggregate { MEDIAN, TOTAL };
// LATENCY: at most `floor_target` times the floor relay's and `target` times socat's.
enum class Goal { NONE, RATIO_AT_MOST, AT_MOST, AT_LEAST, BELOW, ZERO, LATENCY };

struct Row {
    const char* name;
    const char* unit;
    double Figures::* field;
    Aggregate aggregate;
    int decimals;
    Goal goal;
    double target;
    double floor_target = 0;
    // Under wine, the one goal: at most this many times the Win32 floor's (0: none).
    double wine_floor_target = 0;
};

constexpr double MEGABYTE = 1e6;

const Row ROWS[] = {
    {"controller->device latency p50", "us", &Figures::c2d_p50, Aggregate::MEDIAN, 1, Goal::LATENCY, 0.8, 1.1, 1.1},
    {"controller->device latency p99", "us", &Figures::c2d_p99, Aggregate::MEDIAN, 1, Goal::NONE, 0},
    {"device->controller latency p50", "us", &Figures::d2c_p50, Aggregate::MEDIAN, 1, Goal::LATENCY, 0.8, 1.1, 1.1},
    {"device->controller latency p99", "us", &Figures::d2c_p99, Aggregate::MEDIAN, 1, Goal::NONE, 0},
    {"latency samples lost", "", &Figures::latency_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"printed burst, console /dev/null", "B/s", &Figures::burst_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"printed burst, console a pipe", "B/s", &Figures::burst_pipe_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"printed burst, console a terminal", "B/s", &Figures::burst_tty_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"printed burst lost, /dev/null", "B", &Figures::burst_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"printed burst lost, pipe", "B", &Figures::burst_pipe_lost, Aggregate::TOTAL, 0, Goal::NONE, 0},
    {"printed burst lost, terminal", "B", &Figures::burst_tty_lost, Aggregate::TOTAL, 0, Goal::NONE, 0},
    {"alert burst, console /dev/null", "B/s", &Figures::alert_burst_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"alert burst, console a pipe", "B/s", &Figures::alert_pipe_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"alert burst, console a terminal", "B/s", &Figures::alert_tty_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, MEGABYTE},
    {"alert burst lost, /dev/null", "", &Figures::alert_burst_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"alert burst lost, pipe", "", &Figures::alert_pipe_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"alert burst lost, terminal", "", &Figures::alert_tty_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"paced 10x line rate to a pipe, taken", "B/s", &Figures::paced_pipe_rate, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"paced 10x line rate to a pipe, lost", "B", &Figures::paced_pipe_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"paced 10x to a terminal, taken", "B/s", &Figures::paced_tty_rate, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"paced 10x to a terminal, lost", "B", &Figures::paced_tty_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"datagrams forwarded to the device", "1/s", &Figures::dgram_rate, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"datagrams lost on the way", "", &Figures::dgram_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: device->controller", "B/s", &Figures::duplex_d2c_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, 0.99 * LINE_RATE},
    {"duplex: controller->device frames", "B/s", &Figures::duplex_c2d_rate, Aggregate::MEDIAN, 0, Goal::AT_LEAST, 0.99 * LINE_RATE},
    {"duplex: device bytes lost", "B", &Figures::duplex_d2c_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: datagrams lost", "", &Figures::duplex_c2d_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: forwarding delay p99", "us", &Figures::duplex_delay_p99, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: forwarding delay max", "us", &Figures::duplex_delay_max, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: device writes late, max", "us", &Figures::duplex_write_lag_max, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"duplex: relay CPU, single bytes", "% core", &Figures::duplex_cpu_pct, Aggregate::MEDIAN, 2, Goal::RATIO_AT_MOST, 0.5},
    {"duplex: wine server CPU, single bytes", "% core", &Figures::duplex_server_cpu_pct, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"duplex: relay + wine server CPU", "% core", &Figures::duplex_total_cpu_pct, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"1000 sets/s + alerts: relay CPU", "% core", &Figures::steady_cpu_pct, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"1000 sets/s + alerts: wine server CPU", "% core", &Figures::steady_server_cpu_pct, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"1000 sets/s + alerts: relay + server", "% core", &Figures::steady_total_cpu_pct, Aggregate::MEDIAN, 2, Goal::NONE, 0, 0, 1.2},
    {"1000 sets/s + alerts: device bytes lost", "B", &Figures::steady_d2c_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"1000 sets/s + alerts: datagrams lost", "", &Figures::steady_c2d_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex: relay CPU, 12-byte runs", "% core", &Figures::runs_cpu_pct, Aggregate::MEDIAN, 2, Goal::AT_MOST, 5},
    {"duplex, runs: device bytes lost", "B", &Figures::runs_d2c_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"duplex, runs: datagrams lost", "", &Figures::runs_c2d_lost, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"read+write calls per printed byte", "", &Figures::calls_per_printed, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"read+write calls per datagram", "", &Figures::calls_per_datagram, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"duplex: read+write calls/device byte", "", &Figures::duplex_calls_per_byte, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"duplex, runs: calls per device byte", "", &Figures::runs_calls_per_byte, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"datagrams not of the link's form", "", &Figures::bad_datagrams, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"device bytes out of order or wrong", "B", &Figures::bad_device_bytes, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"idle CPU", "% core", &Figures::idle_cpu_pct, Aggregate::MEDIAN, 4, Goal::BELOW, 0.1},
    {"idle CPU, /proc/PID/stat", "ticks", &Figures::idle_ticks, Aggregate::MEDIAN, 0, Goal::NONE, 0},
    {"idle wake-ups (voluntary switches)", "1/s", &Figures::idle_wakeups, Aggregate::MEDIAN, 2, Goal::ZERO, 0},
    {"idle preemptions (involuntary)", "1/s", &Figures::idle_involuntary, Aggregate::MEDIAN, 2, Goal::NONE, 0},
    {"peak resident memory (VmHWM)", "KiB", &Figures::hwm_kib, Aggregate::MEDIAN, 0, Goal::BELOW, 4096},
    {"UDP drops at the relay's socket", "", &Figures::drops_relay, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"UDP drops at the controller's socket", "", &Figures::drops_controller, Aggregate::TOTAL, 0, Goal::ZERO, 0},
    {"Udp RcvbufErrors, whole machine", "", &Figures::udp_rcvbuf_errors, Aggregate::TOTAL, 0, Goal::NONE, 0},
};

double aggregate(const std::vector<Figures>& runs, const Row& row)
{
    // A figure a run did not take (idle after the first round, the console's for a relay that
    // prints nothing) is NaN there.
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Figures& f : runs) {
        if (!std::isnan(f.*row.field)) {
            values.push_back(f.*row.field);
        }
    }
    if (values.empty()) {
        return std::nan("");
    }
    if (row.aggregate == Aggregate::TOTAL) {
        double total = 0;
        for (const double v : values) {
            total += v;
        }
        return total;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string number(double value, int decimals)
{
    if (std::isnan(value)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string goal_text(const Row& row)
{
    char text[48];
    switch (row.goal) {
    case Goal::NONE:
        return "";
    case Goal::RATIO_AT_MOST:
        std::snprintf(text, sizeof text, "<= %.1fx socat", row.target);
        return text;
    case Goal::LATENCY:
        std::snprintf(text, sizeof text, "<= %.1fx floor, %.1fx socat", row.floor_target, row.target);
        return text;
    case Goal::AT_MOST:
        return "<= " + number(row.target, 0);
    case Goal::AT_LEAST:
        return ">= " + number(row.target, 0);
    case Goal::BELOW:
        return "< " + number(row.target, row.target < 1 ? 1 : 0);
    case Goal::ZERO:
        return "0";
    }
    return "";
}

const char* verdict(const Row& row, double value, double to_socat, double to_floor)
{
    if (std::isnan(value)) {
        return "";
    }
    switch (row.goal) {
    case Goal::NONE:
        return "";
    case Goal::RATIO_AT_MOST:
        return std::isnan(to_socat) ? "" : to_socat <= row.target ? "met" : "MISSED";
    case Goal::LATENCY:
        if (std::isnan(to_socat) || std::isnan(to_floor)) {
            return "";
        }
        return to_socat <= row.target && to_floor <= row.floor_target ? "met" : "MISSED";
    case Goal::AT_MOST:
        return value <= row.target ? "met" : "MISSED";
    case Goal::AT_LEAST:
        return value >= row.target ? "met" : "MISSED";
    case Goal::BELOW:
        return value < row.target ? "met" : "MISSED";
    case Goal::ZERO:
        return value == 0 ? "met" : "MISSED";
    }
    return "";
}

std::string wine_goal_text(const Row& row)
{
    if (row.wine_floor_target <= 0) {
        return "";
    }
    char text[48];
    std::snprintf(text, sizeof text, "<= %.1fx floor", row.wine_floor_target);
    return text;
}

const char* wine_verdict(const Row& row, double to_floor)
{
    if (row.wine_floor_target <= 0 || std::isnan(to_floor)) {
        return "";
    }
    return to_floor <= row.wine_floor_target ? "met" : "MISSED";
}

double ratio_of(double ours, double theirs, const Row& row)
{
    if (!std::isnan(ours) && !std::isnan(theirs) && theirs > 0 && row.aggregate == Aggregate::MEDIAN) {
        return ours / theirs;
    }
    return std::nan("");
}

// A row of a cost table: a row of ROWS, by its name, and the goal for the ratio of its figures.
struct CostRow {
    const char* name;  // of a row of ROWS
    Goal goal;         // of traced / plain: RATIO_AT_MOST, AT_LEAST (a ratio), or NONE
    double target;
};

const Row* row_named(const char* name)
{
    for (const Row& row : ROWS) {
        if (std::strcmp(row.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

void print_table(const Options& options, const std::vector<Figures>& bridge, const std::vector<Figures>& floor,
                 const std::vector<Figures>& socat, bool benchmark_pinned)
{
    utsname host{};
    (void)uname(&host);
    const bool wine = !options.wine.empty();
    std::printf("\n%s beside the floor relay and socat: pty as the device, UDP on 127.0.0.1:8888/5555\n",
                wine ? "combridge.exe, the Windows build under wine," : "combridge");
    std::printf("%d round(s) of each, taking turns round by round; %d latency samples a round; idle %d s in the "
                "first round; Linux %s, %ld CPUs\n",
                options.rounds, options.samples, options.idle_seconds, host.release, sysconf(_SC_NPROCESSORS_ONLN));
    const std::string cpus = relay_cpus();
    std::printf("every relay pinned to CPUs %s (taskset -c); the benchmark and its cat %s\n",
                cpus.empty() ? "none (fewer than 4 CPUs)" : cpus.c_str(),
                benchmark_pinned ? "on CPUs 4,5" : "unpinned");
    std::printf("medians over the rounds; losses and errors are totals; line rate %.0f B/s; burst rates in device "
                "bytes a second\n",
                LINE_RATE);
    if (wine) {
        // The Linux build's goals do not hold here: wine's server adds its own hops to every call.
        // The goals are against the floor on the same calls, which pays those hops too.
        std::printf("wine's figures, not those of Windows: CPU, calls and wake-ups are the relay's process (all its "
                    "threads); wine's server is a row of its own\n");
        if (!options.wine_floor.empty()) {
            std::printf("the floor is the Win32 floor relay (floor_relay_win32.cpp) under the same wine server, on "
                        "the same COM5\n");
        }
    }
    std::printf("\n%-38s %-7s %12s %12s %12s %7s %7s  %-26s %s\n", "figure", "unit", bridge_label,
                wine && !options.wine_floor.empty() ? "Win32 floor" : "floor", "socat", "/floor", "/socat", "goal", "");
    std::printf("%s\n", std::string(136, '-').c_str());
    for (const Row& row : ROWS) {
        const double ours = aggregate(bridge, row);
        const double least = aggregate(floor, row);
        const double theirs = aggregate(socat, row);
        const double to_floor = ratio_of(ours, least, row);
        const double to_socat = ratio_of(ours, theirs, row);
        std::printf("%-38s %-7s %12s %12s %12s %7s %7s  %-26s %s\n", row.name, row.unit,
                    number(ours, row.decimals).c_str(), number(least, row.decimals).c_str(),
                    number(theirs, row.decimals).c_str(), number(to_floor, 2).c_str(), number(to_socat, 2).c_str(),
                    wine ? wine_goal_text(row).c_str() : goal_text(row).c_str(),
                    wine ? wine_verdict(row, to_floor) : verdict(row, ours, to_socat, to_floor));
    }
}

void print_cost_table(const std::vector<Figures>& plain, const std::vector<Figures>& traced,
                      const std::vector<Figures>& baseline)
{
    const CostRow rows[] = {
        {"controller->device latency p50", Goal::RATIO_AT_MOST, 1.05},
        {"controller->device latency p99", Goal::NONE, 0},
        {"device->controller latency p50", Goal::NONE, 0},
        {"device->controller latency p99", Goal::NONE, 0},
        {"printed burst, console /dev/null", Goal::AT_LEAST, 0.95},
        {"printed burst, console a pipe", Goal::NONE, 0},
        {"printed burst, console a terminal", Goal::NONE, 0},
        {"alert burst, console /dev/null", Goal::NONE, 0},
        {"paced 10x line rate to a pipe, lost", Goal::NONE, 0},
        {"paced 10x to a terminal, lost", Goal::NONE, 0},
        {"datagrams forwarded to the device", Goal::NONE, 0},
        {"duplex: forwarding delay p99", Goal::NONE, 0},
        {"duplex: relay CPU, single bytes", Goal::NONE, 0},
        {"duplex: relay CPU, 12-byte runs", Goal::NONE, 0},
        {"read+write calls per printed byte", Goal::NONE, 0},
        {"read+write calls per datagram", Goal::NONE, 0},
        {"duplex, runs: calls per device byte", Goal::NONE, 0},
        {"idle CPU", Goal::NONE, 0},
        {"idle wake-ups (voluntary switches)", Goal::NONE, 0},
        {"peak resident memory (VmHWM)", Goal::NONE, 0},
    };
    const bool with_baseline = !baseline.empty();
    std::printf("\nthe trace's cost: the same bridge with --trace FILE%s\n\n",
                with_baseline ? ", and the baseline build without" : "");
    std::printf("%-38s %-7s %12s %12s %7s  %-15s %-6s", "figure", "unit", "plain", "traced", "ratio", "goal", "");
    if (with_baseline) {
        std::printf(" %12s %7s", "baseline", "plain/b");
    }
    std::printf("\n%s\n", std::string(with_baseline ? 126 : 104, '-').c_str());
    for (const CostRow& cost : rows) {
        const Row* found = row_named(cost.name);
        if (found == nullptr) {
            continue;
        }
        const Row& row = *found;
        const double ours = aggregate(plain, row);
        const double with_trace = aggregate(traced, row);
        const double ratio = ours > 0 ? with_trace / ours : std::nan("");
        char goal[32] = "";
        const char* met = "";
        if (cost.goal == Goal::RATIO_AT_MOST) {
            std::snprintf(goal, sizeof goal, "<= %.2fx plain", cost.target);
            met = std::isnan(ratio) ? "" : ratio <= cost.target ? "met" : "MISSED";
        } else if (cost.goal == Goal::AT_LEAST) {
            std::snprintf(goal, sizeof goal, ">= %.2fx plain", cost.target);
            met = std::isnan(ratio) ? "" : ratio >= cost.target ? "met" : "MISSED";
        }
        std::printf("%-38s %-7s %12s %12s %7s  %-15s %-6s", row.name, row.unit, number(ours, row.decimals).c_str(),
                    number(with_trace, row.decimals).c_str(), number(ratio, 2).c_str(), goal, met);
        if (with_baseline) {
            const double before = aggregate(baseline, row);
            std::printf(" %12s %7s", number(before, row.decimals).c_str(),
                        number(before > 0 ? ours / before : std::nan(""), 2).c_str());
        }
        std::printf("\n");
    }
    const Row size{"trace written in a round", "KiB", &Figures::trace_kib, Aggregate::MEDIAN, 0, Goal::NONE, 0};
    std::printf("%-38s %-7s %12s %12s\n", size.name, size.unit, "-", number(aggregate(traced, size), 0).c_str());
}

void print_capture_table(const std::vector<Figures>& plain, const std::vector<Figures>& traced,
                         const std::vector<Figures>& captured)
{
    const CostRow rows[] = {
        {"controller->device latency p50", Goal::RATIO_AT_MOST, 1.10},
        {"controller->device latency p99", Goal::NONE, 0},
        {"device->controller latency p50", Goal::NONE, 0},
        {"device->controller latency p99", Goal::NONE, 0},
        {"printed burst, console /dev/null", Goal::AT_LEAST, 1 / 1.10},
        {"alert burst, console /dev/null", Goal::NONE, 0},
        {"datagrams forwarded to the device", Goal::NONE, 0},
        {"duplex: forwarding delay p99", Goal::NONE, 0},
        {"duplex: relay CPU, single bytes", Goal::NONE, 0},
        {"duplex: relay CPU, 12-byte runs", Goal::NONE, 0},
        {"read+write calls per printed byte", Goal::NONE, 0},
        {"read+write calls per datagram", Goal::NONE, 0},
        {"idle CPU", Goal::NONE, 0},
        {"idle wake-ups (voluntary switches)", Goal::NONE, 0},
        {"peak resident memory (VmHWM)", Goal::NONE, 0},
    };
    std::printf("\nthe capture's cost: the same bridge with --trace FILE and --capture FILE, beside --trace FILE\n\n");
    std::printf("%-38s %-7s %12s %12s %12s %7s  %-16s %-6s\n", "figure", "unit", "plain", "traced", "captured",
                "ratio", "goal", "");
    std::printf("%s\n", std::string(118, '-').c_str());
    for (const CostRow& cost : rows) {
        const Row* found = row_named(cost.name);
        if (found == nullptr) {
            continue;
        }
        const Row& row = *found;
        const double ours = aggregate(plain, row);
        const double with_trace = aggregate(traced, row);
        const double with_capture = aggregate(captured, row);
        const double ratio = with_trace > 0 ? with_capture / with_trace : std::nan("");
        char goal[32] = "";
        const char* met = "";
        if (cost.goal == Goal::RATIO_AT_MOST) {
            std::snprintf(goal, sizeof goal, "<= %.2fx traced", cost.target);
            met = std::isnan(ratio) ? "" : ratio <= cost.target ? "met" : "MISSED";
        } else if (cost.goal == Goal::AT_LEAST) {
            std::snprintf(goal, sizeof goal, ">= %.2fx traced", cost.target);
            met = std::isnan(ratio) ? "" : ratio >= cost.target ? "met" : "MISSED";
        }
        std::printf("%-38s %-7s %12s %12s %12s %7s  %-16s %-6s\n", row.name, row.unit,
                    number(ours, row.decimals).c_str(), number(with_trace, row.decimals).c_str(),
                    number(with_capture, row.decimals).c_str(), number(ratio, 2).c_str(), goal, met);
    }
    const Row size{"capture written in a round", "KiB", &Figures::capture_kib, Aggregate::MEDIAN, 0, Goal::NONE, 0};
    std::printf("%-38s %-7s %12s %12s %12s\n", size.name, size.unit, "-", "-",
                number(aggregate(captured, size), 0).c_str());
}

void print_live_table(const std::vector<Figures>& plain, const std::vector<Figures>& live,
                      const std::vector<Figures>& watched)
{
    // Each figure, and whether more of it is better (a rate) or less (a time, a cost).
    struct LiveRow {
        const char* name;
        bool more_is_better;
    };
    const LiveRow rows[] = {
        {"controller->device latency p50", false},
        {"controller->device latency p99", false},
        {"device->controller latency p50", false},
        {"device->controller latency p99", false},
        {"printed burst, console /dev/null", true},
        {"alert burst, console /dev/null", true},
        {"datagrams forwarded to the device", true},
        {"duplex: device->controller", true},
        {"duplex: controller->device frames", true},
        {"duplex: forwarding delay p99", false},
        {"duplex: relay CPU, single bytes", false},
        {"duplex: relay CPU, 12-byte runs", false},
        {"1000 sets/s + alerts: relay CPU", false},
        {"read+write calls per printed byte", false},
        {"read+write calls per datagram", false},
        {"idle CPU", false},
        {"idle wake-ups (voluntary switches)", false},
        {"peak resident memory (VmHWM)", false},
    };
    std::printf("\nthe live view's cost: the same bridge with --live PATH, no reader and one reader taking all;\n"
                "ratios to plain, 1 as good as plain, less worse (goals: >= 0.98 with no reader, >= 0.95 with one)\n\n");
    std::printf("%-38s %-7s %12s %12s %12s %8s %8s\n", "figure", "unit", "plain", "no reader", "one reader", "none/p",
                "one/p");
    std::printf("%s\n", std::string(105, '-').c_str());
    const auto oriented = [](double ours, double theirs, bool more_is_better) {
        if (ours <= 0 || theirs <= 0) {
            return std::nan("");
        }
        return more_is_better ? theirs / ours : ours / theirs;
    };
    for (const LiveRow& live_row : rows) {
        const Row* found = row_named(live_row.name);
        if (found == nullptr) {
            continue;
        }
        const Row& row = *found;
        const double ours = aggregate(plain, row);
        const double idle = aggregate(live, row);
        const double one = aggregate(watched, row);
        std::printf("%-38s %-7s %12s %12s %12s %8s %8s\n", row.name, row.unit, number(ours, row.decimals).c_str(),
                    number(idle, row.decimals).c_str(), number(one, row.decimals).c_str(),
                    number(oriented(ours, idle, live_row.more_is_better), 2).c_str(),
                    number(oriented(ours, one, live_row.more_is_better), 2).c_str());
    }
}

void write_samples_header(std::FILE* csv)
{
    std::fprintf(csv, "relay,round,direction,us\n");
}

void write_samples(std::FILE* csv, Relay relay, int round, const Figures& f)
{
    for (const double us : f.c2d_samples) {
        std::fprintf(csv, "%s,%d,controller->device,%.2f\n", relay_name(relay), round, us);
    }
    for (const double us : f.d2c_samples) {
        std::fprintf(csv, "%s,%d,device->controller,%.2f\n", relay_name(relay), round, us);
    }
}

void write_turns_header(std::FILE* csv)
{
    std::fprintf(csv, "relay,round,run,cpu_ns_per_byte,stat_ticks_per_kib\n");
}

void write_turns(std::FILE* csv, Relay relay, int round, const Figures& f)
{
    for (std::size_t i = 0; i < f.turn_ns_per_byte.size(); ++i) {
        std::fprintf(csv, "%s,%d,%zu,%.2f,%.4f\n", relay_name(relay), round, TURN_RUNS[i], f.turn_ns_per_byte[i],
                     f.turn_ticks_per_kib[i]);
    }
}


}  // namespace bench
