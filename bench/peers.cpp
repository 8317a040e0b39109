#include "peers.h"

#include "proc_counters.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

bool sample_process(pid_t pid, ProcessSample& sample)
{
    clockid_t cpu_clock{};
    timespec cpu{};
    if (clock_getcpuclockid(pid, &cpu_clock) != 0 || clock_gettime(cpu_clock, &cpu) != 0) {
        return false;
    }
    sample.cpu_ns = static_cast<std::int64_t>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec;

    sample.cpu_ticks = proc::cpu_ticks(pid);
    if (sample.cpu_ticks < 0) {
        return false;
    }

    // The process's own status has the peak memory; the switches are counted per thread, and a
    // bridge under wine has threads of wine's beside its own: summed over all of them.
    const std::string proc_dir = "/proc/" + std::to_string(pid);
    std::string line;
    std::ifstream status(proc_dir + "/status");
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        long value = 0;
        words >> key >> value;
        if (key == "VmHWM:") {
            sample.hwm_kib = value;
        }
    }
    DIR* tasks = opendir((proc_dir + "/task").c_str());
    if (tasks == nullptr) {
        return false;
    }
    sample.voluntary = 0;
    sample.involuntary = 0;
    for (const dirent* entry = readdir(tasks); entry != nullptr; entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream task_status(proc_dir + "/task/" + entry->d_name + "/status");
        while (std::getline(task_status, line)) {
            std::istringstream words(line);
            std::string key;
            long value = 0;
            words >> key >> value;
            if (key == "voluntary_ctxt_switches:") {
                sample.voluntary += value;
            } else if (key == "nonvoluntary_ctxt_switches:") {
                sample.involuntary += value;
            }
        }
    }
    closedir(tasks);
    return true;
}

bool sample_io(pid_t pid, IoSample& sample)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = 0;
    int found = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            sample.rchar = value;
        } else if (key == "wchar:") {
            sample.wchar = value;
        } else if (key == "syscr:") {
            sample.syscr = value;
        } else if (key == "syscw:") {
            sample.syscw = value;
        } else {
            continue;
        }
        ++found;
    }
    return found == 4;
}

long clock_ticks_per_second()
{
    return sysconf(_SC_CLK_TCK);
}

unsigned long udp_socket_drops(std::uint16_t port)
{
    const long drops = proc::udp_socket_drops(port);
    return drops < 0 ? 0 : static_cast<unsigned long>(drops);
}

UdpTotals udp_totals()
{
    UdpTotals totals;
    const long in_errors = proc::udp_counter("InErrors");
    const long rcvbuf_errors = proc::udp_counter("RcvbufErrors");
    totals.in_errors = in_errors < 0 ? 0 : static_cast<unsigned long>(in_errors);
    totals.rcvbuf_errors = rcvbuf_errors < 0 ? 0 : static_cast<unsigned long>(rcvbuf_errors);
    return totals;
}

}  // namespace bench
