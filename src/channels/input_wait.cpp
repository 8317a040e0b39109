// What the one wait does alike on every platform: its bound, the nearest of those asked for.

#include "channels/input_wait.h"

void wait_set_within(WaitSet& set, long bound_ms)
{
    if (bound_ms >= 0 && (set.bound_ms < 0 || bound_ms < set.bound_ms)) {
        set.bound_ms = bound_ms;
    }
}
