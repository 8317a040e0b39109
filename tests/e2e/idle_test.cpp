// The bridge with nothing to do: how often it wakes, on each kind of console.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "proc_counters.h"

namespace e2e {
namespace {

// A bridge with nothing to do waits without a bound: it does not wake at all, so it costs the
// machine nothing while idle. In the background of its terminal it looks once a second whether it
// has been brought to the foreground. Counted as the kernel counts the waits the bridge makes of
// its own accord (each time it goes to sleep after a wake), over two seconds; the count starts
// once it sleeps in its wait.
TEST(Idle, TheBridgeWakesOnlyToLookForTheForeground)
{
    if (launch().wine) {
        GTEST_SKIP() << "the Windows build's wait ends once a second on every console, by design";
    }
    struct Case {
        const char* name;
        Console console;
        long fewest;
        long most;
    };
    // In the background: two looks in two seconds, give or take the one that falls at the edge.
    const Case cases[] = {
        {"console a pipe", Console::PIPE, 0, 0},
        {"console a terminal", Console::TERMINAL, 0, 0},
        {"in the background of its terminal", Console::BACKGROUND_TERMINAL, 1, 3},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.start(c.console);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
        const pid_t pid = rig.bridge->pid();
        const auto deadline = std::chrono::steady_clock::now() + launch().patience;
        while (!(proc::state(pid) == 'S' && proc::wait_channel(pid).find("poll") != std::string::npos) &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        ASSERT_NE(proc::wait_channel(pid).find("poll"), std::string::npos)
            << c.name << ": not asleep in its wait but in " << proc::wait_channel(pid);
        const long before = proc::voluntary_switches(pid);
        ASSERT_GE(before, 0);
        usleep(2000000);  // the time over which the wakes are counted
        const long woke = proc::voluntary_switches(pid) - before;
        std::printf("idle, %s: %ld wakes in 2 s\n", c.name, woke);
        std::fflush(stdout);
        EXPECT_GE(woke, c.fewest) << c.name;
        EXPECT_LE(woke, c.most) << c.name;
        // And it still serves.
        rig.read_round_trip();
    }
}

}  // namespace
}  // namespace e2e
