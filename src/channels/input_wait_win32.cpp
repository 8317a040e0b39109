// The wait before each turn of the loop, on Win32.

#include <windows.h>

#include "channels/input_wait.h"

namespace {

constexpr DWORD FAILING_DEVICE_BOUND_MS = 10;

}  // namespace

void wait_for_input(ConsoleInput&, DevicePort&, ControllerEndpoint&, const WaitSet& set)
{
    // The channels pace the loop themselves: the device read waits up to 10 ms for a byte and
    // the receive up to 1 ms for a datagram. A failing device read returns at once, though, so
    // while it fails the turn waits out the device's bound here instead.
    if (set.device_failing && !set.console_ready) {
        Sleep(FAILING_DEVICE_BOUND_MS);
    }
}
