// The chunked body of a pull reply: decoded or refused, never read past its end,
// and a decoded body is never longer than what carried it.
#include "fuzz_support.hpp"
#include "parts/deploy/docker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = corvane::parts::deploy::docker::decode_chunked_response(fuzz::text_of(data, size));
  if (body) fuzz::check(body->size() <= size);
  return 0;
}
