#pragma once

namespace test_support {

// True in the AddressSanitizer build. Its allocator keeps freed memory in quarantine and
// its instrumented code runs several times slower, so tests that read resident memory or
// need a socket to stay full while the other end runs are left to the release build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

}  // namespace test_support
