// The local session stream, decoded without a socket: the input cut into reads of
// several sizes gives the same frames and the same error as the whole input decoded at
// once, each frame encodes back to the bytes it came from, and the buffer never holds
// more than the bounds on what it has received, whatever length a frame declares.
#include "fuzz_support.hpp"
#include "terminal/framing.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Outcome {
  std::vector<terminal::TerminalFrame> frames;
  std::optional<std::string> error;
  std::size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

// The whole input at once, frame after frame.
Outcome decode_all(terminal::BytesView in) {
  Outcome out;
  for (;;) {
    auto d = terminal::decode_terminal_frame(in.subspan(out.consumed));
    if (!d) {
      out.error = d.error().display();
      return out;
    }
    if (!*d) return out;
    fuzz::check((*d)->consumed >= 5 && (*d)->consumed <= in.size() - out.consumed);
    out.consumed += (*d)->consumed;
    out.frames.push_back((*d)->to_frame());
  }
}

// The input through a frame buffer in reads of at most `piece` bytes.
Outcome through_buffer(terminal::BytesView in, std::size_t piece) {
  Outcome out;
  terminal::TerminalFrameBuffer buffer;
  std::size_t at = 0;
  for (;;) {
    for (;;) {
      auto next = buffer.next();
      if (!next) {
        out.error = next.error().display();
        return out;
      }
      if (!*next) break;
      out.frames.push_back((*next)->to_frame());
    }
    out.consumed = at - buffer.held();
    if (at == in.size()) {
      fuzz::check(buffer.held() == 0 || buffer.missing() > 0);
      return out;
    }
    auto room = buffer.prepare();
    fuzz::check(room.size() >= std::min<std::size_t>(4096, terminal::TerminalFrameBuffer::read_room));
    const std::size_t n = std::min({room.size(), piece, in.size() - at});
    std::memcpy(room.data(), in.data() + at, n);
    buffer.commit(n);
    at += n;
    const std::size_t held = buffer.held();
    fuzz::check(buffer.capacity() <= std::max(held + terminal::TerminalFrameBuffer::read_room, 2 * held));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const terminal::BytesView in(data, size);
  const Outcome whole = decode_all(in);
  std::size_t at = 0;
  for (const auto& frame : whole.frames) {
    auto bytes = terminal::encode_terminal_frame(frame);
    fuzz::check(bytes.has_value());
    fuzz::check(at + bytes->size() <= size && std::memcmp(bytes->data(), data + at, bytes->size()) == 0);
    at += bytes->size();
  }
  fuzz::check(at == whole.consumed);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    Outcome cut = through_buffer(in, piece);
    // An error ends the buffer's stream: how much it had taken then depends on the cut.
    if (whole.error) cut.consumed = whole.consumed;
    fuzz::check(cut == whole);
  }
  return 0;
}
