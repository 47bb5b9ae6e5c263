// The fragment joiner fed a sequence of app frames (each prefixed by a one-byte
// length), checked against a model of its rules: a completed frame is the
// concatenation of its fragments, and a key's buffer, the buffers together and the
// number of pending keys each stay under their bound (small ones here, so that inputs
// reach all three).
#include "fuzz_support.hpp"
#include "terminal/frame.hpp"

#include <map>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t cap = 64;
  constexpr std::size_t total_cap = 256;
  constexpr std::size_t max_keys = 8;
  terminal::Reassembler joiner(cap, total_cap, max_keys);
  std::map<std::pair<terminal::Bytes, terminal::AppFrameKind>, terminal::Bytes> model;
  std::size_t model_total = 0;
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t len = data[pos++];
    const std::size_t take = std::min(len, size - pos);
    auto frame = terminal::AppFrame::decode(terminal::BytesView(data + pos, take));
    pos += take;
    if (!frame) continue;
    const auto key = std::make_pair(frame->session_id, frame->kind);
    const bool more = frame->more;
    const auto it = model.find(key);
    const bool fresh = it == model.end();
    const std::size_t before = fresh ? 0 : it->second.size();
    terminal::Bytes held = fresh ? terminal::Bytes{} : it->second;
    held.insert(held.end(), frame->payload.begin(), frame->payload.end());
    const std::size_t added = frame->payload.size();
    auto out = joiner.push(std::move(*frame));
    const auto forget = [&] {
      if (fresh) return;
      model_total -= before;
      model.erase(key);
    };
    if (!more && fresh) {
      // A whole frame passes through as it is, whatever its size.
      fuzz::check(out.has_value() && out->has_value() && (*out)->payload == held);
    } else if (fresh && model.size() >= max_keys) {
      // A new key past the key bound is refused; the pending ones stay.
      fuzz::check(!out.has_value());
    } else if (held.size() > cap || model_total + added > total_cap) {
      fuzz::check(!out.has_value());
      forget();
    } else if (more) {
      fuzz::check(out.has_value() && !out->has_value());
      model_total += added;
      model[key] = std::move(held);
    } else {
      fuzz::check(out.has_value() && out->has_value() && (*out)->payload == held && !(*out)->more);
      forget();
    }
    fuzz::check(joiner.pending_keys() == model.size() && joiner.pending_bytes() == model_total);
  }
  return 0;
}
