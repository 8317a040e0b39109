// One poll over the console, the device and the controller.

#include <poll.h>
#include <unistd.h>

#include "channels/input_wait.h"

namespace {

constexpr int IDLE_BOUND_MS = 1000;
constexpr int FAILING_DEVICE_BOUND_MS = 10;

}  // namespace

void wait_for_input(ConsoleInput&, DevicePort& port, ControllerEndpoint& endpoint, const WaitSet& set)
{
    if (set.console_ready) {
        return;
    }
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = pollfd{static_cast<int>(endpoint.sock), POLLIN, 0};
    if (!set.device_failing) {
        fds[count++] = pollfd{static_cast<int>(port.handle), POLLIN, 0};
    }
    if (set.console_open) {
        fds[count++] = pollfd{STDIN_FILENO, POLLIN, 0};
    }
    (void)poll(fds, count, set.device_failing ? FAILING_DEVICE_BOUND_MS : IDLE_BOUND_MS);
}
