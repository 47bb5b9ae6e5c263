// Tunnel app frames: decoding never reads past the input, and a decoded frame
// encodes back to the same bytes (the flags byte reduced to its "more" bit).
#include "fuzz_support.hpp"
#include "terminal/frame.hpp"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = terminal::AppFrame::decode(terminal::BytesView(data, size));
  if (!frame) return 0;
  auto again = terminal::AppFrame::encode(*frame);
  fuzz::check(again.has_value());
  terminal::Bytes expected(data, data + size);
  expected[1] &= 1;
  fuzz::check(*again == expected);
  return 0;
}
