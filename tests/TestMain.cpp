// Every test program's main: GoogleTest's, with the devices' cross-process
// locks of the process named for it and removed when its tests are over
// (tests/TestLocks.h).
#include <gtest/gtest.h>

#include "tests/TestLocks.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const test_locks::ProcessLocks locks;
    return RUN_ALL_TESTS();
}
