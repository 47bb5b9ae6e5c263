#pragma once
// Random bytes from the kernel's generator: no user-space random state to build or hold,
// and no large object on the caller's stack (std::random_device holds a 5 KiB engine).
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

namespace corvane::platform::random {

// Fills `out`; false when the kernel refuses. Waits only until the generator is seeded at boot.
inline bool fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A random 64-bit value, for seeds and unique names (not for keys).
inline std::uint64_t u64() {
  std::uint64_t v = 0;
  if (fill(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v))) return v;
  return (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
}

}  // namespace corvane::platform::random
