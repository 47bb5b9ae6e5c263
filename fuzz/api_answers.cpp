// The cloud's answers read by the API client: authorization, its error body and the
// device's program list. The first byte chooses the reader.
#include "fuzz_support.hpp"
#include "parts/api.hpp"

namespace api = corvane::parts::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: (void)api::decode_authorize_response(body); break;
    case 1: (void)api::decode_authorize_error(body); break;
    default: (void)api::decode_device_programs(body); break;
  }
  return 0;
}
