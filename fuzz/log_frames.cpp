// Docker's multiplexed log frames: the records and the error are the same whether
// the bytes come at once or in pieces (the first byte seeds the piece sizes).
#include "fuzz_support.hpp"
#include "platform/docker_client.hpp"

namespace dc = corvane::platform::docker_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  dc::MultiplexedDecoder whole;
  const auto at_once = whole.feed(bytes);

  dc::MultiplexedDecoder pieces;
  std::vector<dc::LogRecord> in_pieces;
  std::size_t pos = 0;
  unsigned step = data[0] | 1u;
  while (pos < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(step % 13, bytes.size() - pos);
    step = step * 33 + 7;
    for (auto& r : pieces.feed(bytes.substr(pos, n))) in_pieces.push_back(std::move(r));
    pos += n;
  }
  fuzz::check(at_once.size() == in_pieces.size());
  for (std::size_t i = 0; i < at_once.size(); ++i)
    fuzz::check(at_once[i].kind == in_pieces[i].kind && at_once[i].bytes == in_pieces[i].bytes);
  fuzz::check(whole.error() == pieces.error() && whole.mid_frame() == pieces.mid_frame());
  return 0;
}
