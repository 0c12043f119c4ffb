// Whether a test is built with AddressSanitizer (VANTOR_TEST_UNDER_ASAN) or
// ThreadSanitizer (VANTOR_TEST_UNDER_TSAN): GCC defines __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang answers __has_feature. For the tests that set the
// sanitizer's default options of their binary (allocations that fail softly, a small
// quarantine of freed memory) or read its options variable.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VANTOR_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOR_TEST_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VANTOR_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTOR_TEST_UNDER_TSAN 1
#endif
#endif
