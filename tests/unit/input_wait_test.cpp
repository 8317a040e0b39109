#include <gtest/gtest.h>

#include <cstddef>

#include "channels/input_wait.h"

namespace {

// What a channel is waited on by, on this platform: any descriptor or handle will do, as the set
// is never waited on.
#ifdef _WIN32
WaitSlot add_one(WaitSet& set)
{
    return wait_set_add(set, GetCurrentProcess());
}
#else
WaitSlot add_one(WaitSet& set)
{
    return wait_set_add(set, 0, POLLIN);
}
#endif

// The set holds WAIT_SET_CAPACITY slots, the last as real as the first; one more ends the
// program at once, before a channel goes unserved.
TEST(WaitSetDeathTest, OneSlotPastTheCapacityEndsTheProgram)
{
    WaitSet set;
    wait_set_begin(set);
    for (std::size_t i = 0; i < WAIT_SET_CAPACITY; ++i) {
        ASSERT_EQ(add_one(set), static_cast<WaitSlot>(i));
    }
    EXPECT_DEATH((void)add_one(set), "");
}

}  // namespace
