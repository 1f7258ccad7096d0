// Test entry: the test's own thread is a model thread, so the virtual clock knows when it blocks.
#include <gtest/gtest.h>

#include "kernel/vclock.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    model::ThreadScope self("test-main");
    return RUN_ALL_TESTS();
}
