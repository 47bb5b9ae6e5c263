// The judge of a whole pull reply (status line, headers, chunked or plain progress).
#include "fuzz_support.hpp"
#include "parts/deploy/docker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  (void)corvane::parts::deploy::docker::handle_pull_response("registry.local/app:1", fuzz::text_of(data, size));
  return 0;
}
