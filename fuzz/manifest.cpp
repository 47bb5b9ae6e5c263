// The deployment manifest of a "deploy:advise" command, through the strict reader,
// and each record reader on its own.
#include "fuzz_support.hpp"
#include "parts/manifest.hpp"
#include "platform/json_reader.hpp"

namespace m = corvane::parts::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto v = corvane::platform::json::parse_strict(fuzz::text_of(data + 1, size - 1));
  if (!v) return 0;
  switch (data[0] % 6) {
    case 0: (void)m::read_deployment_manifest(*v); break;
    case 1: (void)m::read_program(*v); break;
    case 2: (void)m::read_registry(*v); break;
    case 3: (void)m::read_accessibility(*v); break;
    case 4: (void)m::read_image_source(*v); break;
    default: (void)m::read_credentials(*v); break;
  }
  return 0;
}
