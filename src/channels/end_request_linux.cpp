// End requests on POSIX: every signal whose default action ends the program and that can be
// caught, save those below that are left as they are.
//
// Caught, each ending the program as SIGTERM does (the line given back first, then the same
// signal raised again at its default action, so that the exit status says which it was):
//   SIGTERM, SIGINT, SIGHUP  the three that ask a program to end; always caught
//   SIGQUIT                  Ctrl-\ at a terminal
//   SIGABRT                  sent by a service manager whose watchdog or stop time-out ran out
//                            (an abort() of the program's own still ends it at once: the C
//                            library raises it again at its default action when the handler
//                            returns)
//   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO (SIGPOLL), SIGPWR, SIGSTKFLT, and the real-time
//   signals SIGRTMIN to SIGRTMAX: nothing in the bridge uses them, and each ends a program that
//   does not catch it
//   SIGXCPU, SIGXFSZ         the CPU time and file size limits reached (the trace file may meet
//                            the latter)
// Those after the first three are caught only where the program finds them at their default
// action: one its starter ignores stays ignored (SIGXFSZ ignored makes a write beyond the size
// limit fail instead, which stops only the trace), and one a tool of its own already handles
// (a profiler's SIGPROF) keeps its handler.
//
// Left as they are:
//   SIGKILL, SIGSTOP         cannot be caught: after SIGKILL the line stays as the bridge set it
//   SIGUSR1                  the entry program's, to reopen the trace file (reopen_request_linux.cpp)
//   SIGPIPE                  ignored by the console output (console_output_linux.cpp): a
//                            console or trace reader that goes away does not end the bridge
//   SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS: a fault of the program itself, a
//                            debugger's trap or a system call the service's filter forbids. A
//                            handler cannot return to the instruction that faulted, and the
//                            code that gives the line back cannot be trusted after a fault;
//                            they end the program as they always have, with its core.
//   SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU: their default is not to end
//                            the program.

#include <csignal>

#include <signal.h>
#include <unistd.h>

#include "channels/end_request.h"
#include "channels/input_wait.h"

namespace {

constexpr int ALWAYS_CAUGHT[] = {SIGTERM, SIGINT, SIGHUP};

constexpr int CAUGHT_AT_DEFAULT[] = {
    SIGQUIT, SIGABRT, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

volatile std::sig_atomic_t requested = 0;

void note_request(int signal_number)
{
    requested = signal_number;
    wait_interrupt();
}

void catch_signal(const struct sigaction& action, int signal_number, bool only_at_default)
{
    if (only_at_default) {
        struct sigaction found{};
        if (sigaction(signal_number, nullptr, &found) != 0 || (found.sa_flags & SA_SIGINFO) != 0 ||
            found.sa_handler != SIG_DFL) {
            return;
        }
    }
    (void)sigaction(signal_number, &action, nullptr);
}

}  // namespace

void end_request_catch()
{
    wait_interrupt_ready();
    struct sigaction action{};
    action.sa_handler = note_request;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a console read that waits for the operator returns (EINTR), so that the
    // loop sees the request without waiting for the line to end.
    action.sa_flags = 0;
    for (const int signal_number : ALWAYS_CAUGHT) {
        catch_signal(action, signal_number, false);
    }
    for (const int signal_number : CAUGHT_AT_DEFAULT) {
        catch_signal(action, signal_number, true);
    }
    // Their range is the C library's to say at run time: it keeps the lowest few for itself.
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        catch_signal(action, signal_number, true);
    }
}

int end_requested()
{
    return requested;
}

void end_as_requested(int request)
{
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(request, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, request);
    (void)sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    (void)raise(request);
    // A signal whose default is to end the process has ended it by now.
    _exit(128 + request);
}
