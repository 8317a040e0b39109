// End requests on Win32: the console's control events (Ctrl-C, Ctrl-Break, the console window
// closed, the system shutting down). They are every way a console program
// is asked to end from outside: TerminateProcess (taskkill /F, the Task Manager's End task)
// cannot be caught, as SIGKILL cannot; taskkill without /F asks a window, which a console program
// has none of; and the C runtime's signals (SIGABRT, SIGFPE, SIGSEGV, ...) come only from within
// the program.

#include <windows.h>

#include <atomic>

#include "channels/end_request.h"
#include "channels/input_wait.h"

namespace {

// How long the handler's thread leaves the loop to end the process itself. The loop is back at
// its wait within microseconds unless a console command waits for its line; then the default
// handler ends the process, as if nothing had been caught. (Windows ends a process anyway some
// seconds after a close event.)
constexpr DWORD END_GRACE_MS = static_cast<DWORD>(END_REQUEST_GRACE_MS);

// The event's code plus one: Ctrl-C's code is 0.
std::atomic<int> requested{0};

// Called by the system on a thread of its own.
BOOL WINAPI note_request(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        requested.store(static_cast<int>(event) + 1);
        wait_interrupt();
        Sleep(END_GRACE_MS);
        return FALSE;
    default:
        // CTRL_LOGOFF_EVENT among them: someone's log-off, not this program's end. The
        // documentation of HandlerRoutine: only services receive it (an interactive program ends
        // with its user's session before it is sent), and for any user's log-off; the default
        // handler a service is given does not end the process on it. Passed on to that handler,
        // as if nothing had been caught: whether a log-off ends the bridge is the session's and
        // the service manager's to say.
        return FALSE;
    }
}

}  // namespace

void end_request_catch()
{
    wait_interrupt_ready();
    (void)SetConsoleCtrlHandler(note_request, TRUE);
}

int end_requested()
{
    return requested.load();
}

void end_as_requested(int)
{
    // What the default handler ends a process with, for each of these events.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}
