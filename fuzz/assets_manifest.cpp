// The stored assets manifest: read from any text, and what is written reads back
// to the same entries.
#include "fuzz_support.hpp"
#include "parts/assets.hpp"

namespace assets = corvane::parts::assets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = assets::parse_manifest(fuzz::text_of(data, size));
  if (!m) return 0;
  const std::string text = assets::manifest_text(*m);
  auto again = assets::parse_manifest(text);
  fuzz::check(again.has_value() && *again == *m);
  return 0;
}
