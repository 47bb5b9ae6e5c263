// Terminal tunnel envelopes: decoding never reads past the input, and a decoded
// envelope encodes back to the same bytes but the version (kept as it came, and
// always written as 2).
#include "terminal/frame.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const terminal::BytesView input(data, size);
  auto envelope = terminal::decode_envelope(input);
  if (!envelope) return 0;
  const auto again = terminal::encode_envelope(envelope->kind, envelope->tunnel_id, envelope->client_tag,
                                               envelope->payload);
  if (envelope->version != data[0] || again.size() != size || again[0] != terminal::envelope_version ||
      std::memcmp(again.data() + 1, data + 1, size - 1) != 0)
    std::abort();
  return 0;
}
