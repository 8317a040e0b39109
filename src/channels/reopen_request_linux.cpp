// Reopen requests on POSIX: SIGUSR1.

#include <csignal>

#include <signal.h>

#include "channels/input_wait.h"
#include "channels/reopen_request.h"

namespace {

volatile std::sig_atomic_t requested = 0;

void note_request(int)
{
    requested = 1;
    wait_interrupt();
}

}  // namespace

void reopen_request_catch()
{
    wait_interrupt_ready();
    struct sigaction action{};
    action.sa_handler = note_request;
    sigemptyset(&action.sa_mask);
    // Unlike an end request, nothing need be cut short for it: calls it breaks into go on.
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGUSR1, &action, nullptr);
}

bool reopen_request_take()
{
    if (requested == 0) {
        return false;
    }
    requested = 0;
    return true;
}
