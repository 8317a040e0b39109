#pragma once

// What the Linux kernel counts for a process and for UDP sockets, as the tests and the benchmark
// read it from /proc. Each returns -1 when the count cannot be read.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace proc {

// User plus system time of process `pid`, in clock ticks (sysconf(_SC_CLK_TCK) a second).
inline long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return -1;
    }
    // The command name in parentheses may hold spaces; the fields after it do not. utime and
    // stime are fields 14 and 15, the 12th and 13th after the state.
    const std::size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 > line.size()) {
        return -1;
    }
    std::istringstream fields(line.substr(close_paren + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) {
            utime = std::stol(field);
        } else if (i == 13) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

// The state letter of process `pid` (R running, S sleeping, T stopped by a signal, ...), or 0.
inline char state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return 0;
    }
    const std::size_t close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() ? line[close_paren + 2] : '\0';
}

// The context switches process `pid` made of its own accord (each time one of its threads
// waited), all its threads together.
inline long voluntary_switches(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long total = 0;
    bool any = false;
    for (const dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        const std::string wanted = "voluntary_ctxt_switches:";
        while (std::getline(status, line)) {
            if (line.rfind(wanted, 0) == 0) {
                total += std::stol(line.substr(wanted.size()));
                any = true;
                break;
            }
        }
    }
    closedir(dir);
    return any ? total : -1;
}

// Where in the kernel process `pid` waits (/proc/PID/wchan: "do_sys_poll", say; "0" while it
// runs), or empty.
inline std::string wait_channel(pid_t pid)
{
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where;
}

// The fields of the /proc/net/udp row of the socket bound to 127.0.0.1:`port` ("sl",
// "local_address", ... "inode" at 9, ... "drops" last); none when there is no such socket.
inline std::vector<std::string> udp_socket_row(std::uint16_t port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string field;
        while (words >> field) {
            fields.push_back(field);
        }
        if (fields.size() > 1 && fields[1] == local) {
            return fields;
        }
    }
    return {};
}

// The drops column of /proc/net/udp for the socket bound to 127.0.0.1:`port`: datagrams the
// kernel threw away because that socket's receive buffer was full.
inline long udp_socket_drops(std::uint16_t port)
{
    const std::vector<std::string> row = udp_socket_row(port);
    return row.size() > 2 ? std::stol(row.back()) : -1;
}

// One of the machine-wide Udp counters of /proc/net/snmp ("InErrors", "RcvbufErrors", ...).
inline long udp_counter(const std::string& wanted)
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names)) {
        if (names.rfind("Udp:", 0) != 0 || !std::getline(snmp, values)) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == wanted) {
                return std::stol(value);
            }
        }
        return -1;
    }
    return -1;
}

}  // namespace proc
