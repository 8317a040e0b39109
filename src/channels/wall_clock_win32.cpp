// The wall clock on Win32: the system time, in 100 ns units since 1601-01-01 UTC. The precise
// form (Windows 8 on) is taken where the system has it; the plain one moves only at the timer's
// tick (1 to 16 ms).

#include <windows.h>

#include "channels/wall_clock.h"

namespace {

using SystemTimeCall = void(WINAPI*)(LPFILETIME);

// From 1601-01-01 to 1970-01-01, in microseconds.
constexpr std::uint64_t EPOCH_OFFSET_US = 11644473600ULL * 1000000U;

SystemTimeCall precise = nullptr;
bool looked_up = false;

}  // namespace

std::uint64_t wall_clock_micros()
{
    if (!looked_up) {
        looked_up = true;
        const HMODULE kernel = GetModuleHandleA("kernel32.dll");
        const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
        // Through a function type without parameters, which any function pointer converts to.
        precise = reinterpret_cast<SystemTimeCall>(reinterpret_cast<void (*)()>(found));
    }
    FILETIME now{};
    if (precise != nullptr) {
        precise(&now);
    } else {
        GetSystemTimeAsFileTime(&now);
    }
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return ticks / 10U - EPOCH_OFFSET_US;
}
