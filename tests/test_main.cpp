/*
 * Initializes Google Test and then vantor before running every registered test.
 */
#include <gtest/gtest.h>

#include "core/config.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ensureVantorInitialized(argv[0], "", false);
    return RUN_ALL_TESTS();
}
