/*
 * Tests how set_fast_ops, set_pack_mode and DnnInit change the shared kernel state: OLD_MODE,
 * g_pfnconv, g_pfngemva and g_pack_flag. Each test opens a dnn_test::KernelMode guard with false
 * before it touches that state. The install checks rely on the processor reporting AVX. The second
 * test turns OpenCV's optimisation off, so checkHardwareSupport reports no AVX, and expects
 * DnnInit to leave no kernels installed.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "compute/conv.h"
#include "compute/gemva.h"
#include "dnn/dnn_init.h"
#include "dnn/fast_ops.h"
#include "dnn_test_support.h"
#include "test_support.h"

namespace {

using dnn_test::KernelMode;

TEST(FastOps, InstallsOnceAndIgnoresNullKernels) {
    KernelMode stock(false);
    // Asserted first, so that on a processor without AVX the test stops here instead of reporting
    // wrong pointers.
    ASSERT_TRUE(cv::checkHardwareSupport(CV_CPU_AVX));
    set_fast_ops(fast_conv, gemva);
    EXPECT_EQ(OLD_MODE, 0);
    EXPECT_EQ(g_pfnconv, &fast_conv);
    EXPECT_EQ(g_pfngemva, &gemva);
    // A second call with null kernels must leave the installed pointers and OLD_MODE as the first
    // call set them.
    set_fast_ops(nullptr, nullptr);
    EXPECT_EQ(OLD_MODE, 0);
    EXPECT_EQ(g_pfnconv, &fast_conv);
    EXPECT_EQ(g_pfngemva, &gemva);
}

// OpenCV's optimisation switch hides the processor's features from checkHardwareSupport.
TEST(FastOps, NothingInstalledWhenOpenCVReportsNoAvx) {
    KernelMode stock(false);
    cv::setUseOptimized(false);
    const bool avx = cv::checkHardwareSupport(CV_CPU_AVX);
    set_fast_ops(fast_conv, gemva);
    std::string log;
    {
        vantor_test::VerboseLog verbose;
        log = vantor_test::captureStderr([] { DnnInit init(false); });
    }
    // Turned back on before the assertions, because a failing ASSERT returns early and would leave
    // optimisation off for the later tests.
    cv::setUseOptimized(true);
    ASSERT_FALSE(avx);
    EXPECT_EQ(OLD_MODE, 1);
    EXPECT_EQ(g_pfnconv, nullptr);
    EXPECT_EQ(g_pfngemva, nullptr);
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "AVX support disabled, set_fast_ops disabled"));
}

TEST(FastOps, PackModeChangesOnlyItsFlag) {
    KernelMode stock(false);
    set_pack_mode(true);
    EXPECT_TRUE(g_pack_flag);
    // Only the flag moves: the kernel mode and pointers keep what the stock guard set.
    EXPECT_EQ(OLD_MODE, 1);
    EXPECT_EQ(g_pfnconv, nullptr);
    set_pack_mode(false);
    EXPECT_FALSE(g_pack_flag);
}

TEST(DnnInit, InstallsKernelsAndKeepsThemAfterDestruction) {
    KernelMode stock(false);
    std::string log;
    {
        vantor_test::VerboseLog verbose;
        log = vantor_test::captureStderr([] {
            DnnInit init(false);
            // Checked inside the lambda and again after it, once init's destructor has run.
            EXPECT_EQ(OLD_MODE, 0);
        });
    }
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "AVX support enabled, set_fast_ops enabled"));
    EXPECT_EQ(OLD_MODE, 0);
    EXPECT_EQ(g_pfnconv, &fast_conv);
    EXPECT_EQ(g_pfngemva, &gemva);
}

}  // namespace
