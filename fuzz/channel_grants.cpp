// The cloud's channel-grant answer.
#include "channel_manager/api_response.hpp"
#include "fuzz_support.hpp"

// Feeds arbitrary bytes to the grant reader as text; a refusal must carry a non-empty error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto grants = corvane::channel_manager::api_response::read_channel_grants(fuzz::text_of(data, size));
  if (!grants) fuzz::check(!grants.error().empty());
  return 0;
}
