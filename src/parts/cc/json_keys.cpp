/*
 * Runs an event-driven JSON parse over a text and collects the keys that one chosen object
 * repeats. KeyHandler keeps a stack with one frame per open object or array; on_key notes the
 * latest key in the top frame, and child_on_path compares it with the path when the next object
 * opens. The callbacks all return true, so only a parse error stops the run.
 */
#include "parts/cc/json_keys.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <set>

namespace corvane::parts::cc::json_keys {
namespace {

namespace json = boost::json;

class KeyHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit KeyHandler(std::span<const std::string_view> path) : path_(path) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    // child_on_path looks at the parent, so it has to run before the new frame is pushed.
    frames_.push_back({true, child_on_path()});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    frames_.push_back({false, false});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, json::error_code&) {
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, json::error_code&) {
    // A key can arrive in pieces through on_key_part; on_key brings the last piece, so the key is
    // complete only after this append.
    key_.append(s);
    auto& f = frames_.back();
    f.key = std::move(key_);
    key_.clear();
    // The top-level object takes the first frame, so the target sits at path size + 1: the second
    // frame for the path "data". The find keeps a key given three times from being listed twice.
    if (f.on_path && frames_.size() == path_.size() + 1 && !f.seen.insert(f.key).second) {
      if (std::find(repeated_.begin(), repeated_.end(), f.key) == repeated_.end()) repeated_.push_back(f.key);
    }
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(std::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, json::error_code&) { return true; }
  bool on_double(double, std::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(std::string_view, json::error_code&) { return true; }
  bool on_comment(std::string_view, json::error_code&) { return true; }

  std::vector<std::string> take() { return std::move(repeated_); }

 private:
  struct Frame {
    bool is_object;
    bool on_path;  // an object that lies on the path (a prefix of it, or its end)
    std::string key;
    std::set<std::string> seen;
  };

  // Whether an object opened now lies on the path.
  bool child_on_path() const {
    if (frames_.empty()) return true;
    const auto& parent = frames_.back();
    // With the path "data" and one open frame, depth is 0 and the object after the key "data"
    // matches. Inside that object depth is 1, past the end of the path, so nothing deeper can
    // match.
    const std::size_t depth = frames_.size() - 1;
    return parent.is_object && parent.on_path && depth < path_.size() && parent.key == path_[depth];
  }

  std::span<const std::string_view> path_;
  std::vector<Frame> frames_;
  std::string key_;
  std::vector<std::string> repeated_;
};

}  // namespace

std::vector<std::string> repeated_keys(std::string_view text, std::span<const std::string_view> path) {
  json::basic_parser<KeyHandler> parser(json::parse_options{}, path);
  json::error_code ec;
  // The false says that no more text follows, so a text that breaks off midway sets `ec`.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return {};
  return parser.handler().take();
}

}  // namespace corvane::parts::cc::json_keys
