// The fragment joiner fed a sequence of app frames (each prefixed by a one-byte
// length): what it holds stays under its cap, and a completed frame is the
// concatenation of its fragments.
#include "fuzz_support.hpp"
#include "terminal/frame.hpp"

#include <map>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t cap = 64;
  terminal::Reassembler joiner(cap);
  std::map<std::pair<terminal::Bytes, terminal::AppFrameKind>, terminal::Bytes> model;
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t len = data[pos++];
    const std::size_t take = std::min(len, size - pos);
    auto frame = terminal::AppFrame::decode(terminal::BytesView(data + pos, take));
    pos += take;
    if (!frame) continue;
    const auto key = std::make_pair(frame->session_id, frame->kind);
    const bool more = frame->more;
    const bool fresh = !model.contains(key);
    auto held = model[key];
    held.insert(held.end(), frame->payload.begin(), frame->payload.end());
    auto out = joiner.push(std::move(*frame));
    if (!more && fresh) {
      // A whole frame passes through as it is, whatever its size.
      fuzz::check(out.has_value() && out->has_value() && (*out)->payload == held);
      model.erase(key);
    } else if (held.size() > cap) {
      fuzz::check(!out.has_value());
      model.erase(key);
    } else if (more) {
      fuzz::check(out.has_value() && !out->has_value());
      model[key] = std::move(held);
    } else {
      fuzz::check(out.has_value() && out->has_value() && (*out)->payload == held && !(*out)->more);
      model.erase(key);
    }
    fuzz::check(joiner.pending_keys() == model.size());
  }
  return 0;
}
