// The upload sniffers: the kind, the dimensions and the SVG tag of the first
// octets of an upload.
#include "fuzz_support.hpp"
#include "parts/assets.hpp"

namespace assets = corvane::parts::assets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view b = fuzz::text_of(data, size);
  const auto sniffed = assets::sniff_image(b);
  if (sniffed.kind == assets::ImageKind::Jpeg) (void)assets::jpeg_dimensions(b);
  (void)assets::jpeg_dimensions(b);
  (void)assets::has_svg_tag(b);
  return 0;
}
