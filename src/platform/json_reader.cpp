/*
 * Three handlers plug into Boost.JSON's event-driven basic_parser and differ in what they keep:
 * StrictHandler builds the whole value, MembersHandler fills one flat object, ScanHandler holds a
 * single string. Each tracks its place in the text by a stack of frames or a depth counter, and
 * relies on events coming in text order, a key before its value. A handler that refuses a repeated
 * key stores it in `duplicate` and stops the parser, so the entry points look there before they
 * look at the error code. The typed readers at the end take members out of a built value and
 * report a missing or mistyped one as text.
 */
#include "platform/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace corvane::platform::json {
namespace {

namespace bj = boost::json;
using bj::error_code;

// Builds the value like Boost.JSON's own parser, and checks the listed keys for repeats.
struct StrictHandler {
  // basic_parser reads these four limits from its handler and fails when a text passes one; they
  // are set to what the Boost containers can hold.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // One open object or array.
  struct Frame {
    // False for an array, whose frame still takes a place so that `frames.size()` is the true
    // nesting depth.
    bool is_object;
    bool on_path;  // an object that the member path leads through or to
    std::string key;  // the object's latest key
    // Keys outside `refuse` never enter, so this grows no longer than that list, however many
    // members the object has.
    std::vector<std::string> seen;  // listed keys met in it
  };

  // Must stay the first field: the storage pointer given to the parser's constructor is passed on
  // to this aggregate and initialises its first member.
  bj::value_stack st;
  // A view of the caller's list, as `only_inside` is of the caller's path. Both must outlive the
  // parse, which holds because parsing ends inside the call that received them.
  std::initializer_list<std::string_view> refuse;
  std::optional<MemberPath> only_inside;
  std::vector<Frame> frames;
  // The text of the key being read, gathered over its pieces; empty when the next key begins.
  std::string key;
  std::string duplicate;

  // Whether an object opened now lies on the member path.
  bool child_on_path() const {
    // The top-level object starts every path. Below it, the parent's depth picks the path element
    // to compare: with the path {"a", "b"} and two frames open, depth is 1, so an object under "b"
    // is on the path if its parent is. Array frames are off the path, which puts the objects
    // inside them off it too.
    if (frames.empty()) return true;
    const Frame& parent = frames.back();
    const std::size_t depth = frames.size() - 1;
    // The depth test keeps the index in range: an object nested inside the path's target has no
    // element left to match and is off the path.
    return only_inside && parent.is_object && parent.on_path && depth < only_inside->size() &&
           parent.key == (*only_inside)[depth];
  }
  // Whether repeats are refused in the innermost open object.
  bool checked() const { return !only_inside || (frames.back().on_path && frames.size() == only_inside->size() + 1); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // The argument is evaluated before the push, so `child_on_path` still finds the parent as the
    // last frame.
    frames.push_back({true, child_on_path(), {}, {}});
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    frames.pop_back();
    // Replaces the n key and value pairs on top of the stack by one object; its members were
    // pushed by the events before this one.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) {
    frames.push_back({false, false, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    frames.pop_back();
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    // Each piece goes two ways: into `key` for the comparison in `on_key`, and onto the value
    // stack, which joins it to the last piece given to `push_key`.
    key.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code& ec) {
    key.append(s.data(), s.size());
    Frame& f = frames.back();
    // With the path {"a", "b"}, `checked` holds only at three frames: the top-level object, a and
    // b. An empty path selects the top-level object, at one frame, and no path at all selects
    // every object.
    if (checked() && std::find(refuse.begin(), refuse.end(), key) != refuse.end()) {
      if (std::find(f.seen.begin(), f.seen.end(), key) != f.seen.end()) {
        duplicate = key;
        // A handler that returns false has to set an error. The syntax code only carries the stop,
        // since `duplicate` decides what is reported.
        ec = bj::error::syntax;
        return false;
      }
      f.seen.push_back(key);
    }
    // `child_on_path` reads this if the member's value turns out to be an object. The clear that
    // follows is needed because a moved-from string has no guaranteed content.
    f.key = std::move(key);
    key.clear();
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  // The parser converts numbers itself and passes the result to one of the three number events
  // below, so the raw digits can be ignored.
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) {
    st.push_int64(i);
    return true;
  }
  // Reached by whole numbers too large for int64, such as 9223372036854775808; those that fit
  // arrive in `on_int64`.
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view, error_code&) {
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  // The parser requires both comment events to exist, though its default options do not accept
  // comments in the text.
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
};

// Keeps the listed top-level members and skips the rest; nothing is built for what is skipped.
struct MembersHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  std::initializer_list<std::string_view> wanted;
  bj::object out;
  // Open objects and arrays around the current position: 0 outside the top-level value, 1 directly
  // inside it.
  std::size_t depth = 0;
  bool top_is_object = false;
  std::string key;
  std::string text;
  bool taking = false;  // the current top-level member is a listed one
  std::string duplicate;

  // A value begins at the current depth: at depth 1 it is a member's value, kept when listed.
  void put(bj::value v) {
    // Drops a top-level scalar (depth 0) and everything nested inside a member (2 or more).
    if (depth != 1) return;
    if (taking) out[key] = std::move(v);
    // Reset for unlisted members as well, so that the next key is gathered from an empty string.
    taking = false;
    key.clear();
  }
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // The empty object is stored before depth rises, and its own members then arrive at depth 2
    // and are ignored. With "a" and "b" listed, {"a":{"x":1},"b":2} gives {"a":{},"b":2}.
    if (depth == 0) top_is_object = true;
    else put(bj::object());
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) {
    // A top-level array leaves `top_is_object` false. Its elements also arrive at depth 1, but no
    // key has set `taking`, so nothing is stored.
    if (depth > 0) put(bj::array());
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code& ec) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    taking = std::find(wanted.begin(), wanted.end(), key) != wanted.end();
    // A member's value is in `out` before the next key is read, so `out` itself serves as the
    // record of listed keys already met.
    if (taking && out.contains(key)) {
      duplicate = key;
      ec = bj::error::syntax;
      return false;
    }
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    if (depth == 1 && taking) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    if (depth == 1 && taking) text.append(s.data(), s.size());
    // For a string that is not taken `text` is empty, and `put` discards it.
    put(bj::string(text));
    text.clear();
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) { return scalar(i); }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) { return scalar(u); }
  bool on_double(double d, bj::string_view, error_code&) { return scalar(d); }
  bool on_bool(bool b, error_code&) { return scalar(b); }
  bool on_null(error_code&) { return scalar(nullptr); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

  // One body for five events: the type of `v` selects the JSON kind, with nullptr giving null.
  template <class V>
  bool scalar(V v) {
    put(bj::value(v));
    return true;
  }
};

// Keeps one top-level string member; everything else passes by.
struct ScanHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // An owned copy, because the scanner lives on after the call that named the key.
  std::string wanted;
  std::size_t longest = 0;
  std::size_t depth = 0;
  bool top_is_object = false;
  std::string key;         // the current top-level key, cut off past the wanted one's length
  bool taking = false;     // the current top-level member is the wanted one
  bool found = false;
  bool fits = true;        // the value is no longer than `longest`
  bool usable = true;      // not repeated, and a string
  std::string value;

  // A value that is not a string begins: at depth 1 it may be the wanted member's.
  void other_value() {
    // Never set back to true, so a later string under the same key cannot make the member count.
    if (depth == 1 && taking) usable = false;
    taking = false;
  }
  void append_key(bj::string_view s) {
    // Keeps at most one byte more than the wanted key, enough to tell a longer key apart while
    // memory stays bounded. For "id", the key "identity" is held as "ide" and does not match.
    if (key.size() <= wanted.size()) key.append(s.data(), std::min(s.size(), wanted.size() + 1 - key.size()));
  }
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (depth == 0) top_is_object = true;
    // Must run before depth rises, or a wanted member that holds an object would go unnoticed.
    other_value();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) {
    other_value();
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    if (depth == 1) append_key(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    if (depth != 1) return true;
    append_key(s);
    taking = key == wanted;
    key.clear();
    if (taking) {
      // A repeat does not stop the parser; the rest is still read, and `finish` then gives
      // nullopt.
      if (found) usable = false;
      found = true;
    }
    return true;
  }
  void take(bj::string_view s) {
    if (!fits) return;
    // The test comes before the append, so `value` never exceeds `longest`. With a limit of 5, the
    // pieces "abc" and "def" would make 6: the value is dropped and later pieces are ignored.
    // Exactly 5 bytes still fit.
    if (value.size() + s.size() > longest) {
      fits = false;
      value.clear();
      return;
    }
    value.append(s.data(), s.size());
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    if (depth == 1 && taking) take(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    if (depth == 1 && taking) take(s);
    taking = false;
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return scalar(); }
  bool on_double(double, bj::string_view, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
  bool scalar() {
    other_value();
    return true;
  }
};

// For example: invalid type: null, expected a string for field `id`.
std::string type_error(std::string_view key, const bj::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", type_name(v), expected, key);
}

}  // namespace

std::expected<bj::value, std::string> parse_strict(std::string_view text,
                                                   std::initializer_list<std::string_view> refuse_repeated,
                                                   std::optional<MemberPath> only_inside) {
  auto parsed = parse_strict_detailed(text, refuse_repeated, only_inside);
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

std::expected<bj::value, ParseError> parse_strict_detailed(std::string_view text,
                                                           std::initializer_list<std::string_view> refuse_repeated,
                                                           std::optional<MemberPath> only_inside) {
  using Kind = ParseError::Kind;
  bj::parse_options options;
  options.max_depth = max_depth;
  bj::basic_parser<StrictHandler> p(options, bj::storage_ptr{});
  p.handler().refuse = refuse_repeated;
  p.handler().only_inside = only_inside;
  // The value stack must be reset before the first value is pushed.
  p.handler().st.reset();
  error_code ec;
  // `false` says that no more text follows, so a text cut off in the middle is an error and not a
  // pause.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!p.handler().duplicate.empty())
    return std::unexpected(ParseError(Kind::DuplicateField, fmt::format("duplicate field `{}`", p.handler().duplicate)));
  if (ec) return std::unexpected(ParseError(Kind::Malformed, fmt::format("{} at offset {}", ec.message(), n)));
  // The parser stops after one complete value: `{}x` gives n = 2 with a size of 3, reported as
  // trailing characters at offset 2.
  if (n != text.size())
    return std::unexpected(ParseError(Kind::Malformed, fmt::format("trailing characters at offset {}", n)));
  return p.handler().st.release();
}

std::expected<bj::object, std::string> read_members(std::string_view text,
                                                   std::initializer_list<std::string_view> wanted) {
  bj::parse_options options;
  // Skipped members may nest as deep as the text allows; the parser keeps its own stack.
  options.max_depth = text.size() + 1;
  bj::basic_parser<MembersHandler> p(options);
  p.handler().wanted = wanted;
  error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!p.handler().duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", p.handler().duplicate));
  if (ec) return std::unexpected(fmt::format("{} at offset {}", ec.message(), n));
  if (n != text.size()) return std::unexpected(fmt::format("trailing characters at offset {}", n));
  // Comes last, so only well-formed text such as `[1]` or `3` gets this message.
  if (!p.handler().top_is_object) return std::unexpected(std::string("invalid type: expected an object"));
  return std::move(p.handler().out);
}

struct MemberScanner::Impl {
  Impl(std::string key, std::size_t longest) : parser(scan_options()) {
    parser.handler().wanted = std::move(key);
    parser.handler().longest = longest;
  }
  // Static, because it runs while the constructor is still initialising `parser`.
  static bj::parse_options scan_options() {
    bj::parse_options o;
    o.max_depth = max_depth;
    return o;
  }
  bj::basic_parser<ScanHandler> parser;
  // Once set it stays set: later pieces are ignored and `finish` gives nullopt.
  bool failed = false;
};

MemberScanner::MemberScanner(std::string key, std::size_t longest)
    : impl_(std::make_unique<Impl>(std::move(key), longest)) {}
// The moves and the destructor are defined here, where Impl is complete, as unique_ptr needs to
// delete it. A moved-from scanner has no Impl and must not be fed or finished.
MemberScanner::MemberScanner(MemberScanner&&) noexcept = default;
MemberScanner& MemberScanner::operator=(MemberScanner&&) noexcept = default;
MemberScanner::~MemberScanner() = default;

void MemberScanner::feed(std::string_view piece) {
  if (impl_->failed || piece.empty()) return;
  error_code ec;
  // `true` lets a piece end anywhere, even inside a key or a string; the parser resumes there with
  // the next piece.
  const std::size_t n = impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  // The parser stops early only at the end of the value: anything after it is an error too.
  if (ec || n != piece.size()) impl_->failed = true;
}

std::optional<std::string> MemberScanner::finish() {
  if (impl_->failed) return std::nullopt;
  error_code ec;
  // Marks the end of the text, which turns an unfinished value such as `{"a":1` into an error.
  impl_->parser.write_some(false, "", 0, ec);
  if (ec) return std::nullopt;
  auto& h = impl_->parser.handler();
  if (!h.top_is_object || !h.found || !h.usable || !h.fits) return std::nullopt;
  // Moves the value out, so the result can be taken only once.
  return std::move(h.value);
}

std::string_view type_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    // Both integer kinds share one name, since the split between them depends only on the number's
    // size.
    case bj::kind::int64:
    case bj::kind::uint64: return "integer";
    case bj::kind::double_: return "floating point";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

std::expected<const bj::object*, std::string> as_object(const bj::value& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected an object", type_name(v)));
  // Points into `v`, so it is valid only while `v` lives and keeps this object; the pointer from
  // `get_member` depends on its object in the same way.
  return &v.get_object();
}

std::expected<const bj::value*, std::string> get_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return &it->value();
}

std::expected<std::string, std::string> get_string(const bj::object& o, std::string_view key) {
  auto m = get_member(o, key);
  if (!m) return std::unexpected(m.error());
  // Null fails here too, unlike in `get_optional_string`, which treats it as absent.
  if (!(*m)->is_string()) return std::unexpected(type_error(key, **m, "a string"));
  return std::string((*m)->get_string());
}

std::expected<std::optional<std::string>, std::string> get_optional_string(const bj::object& o,
                                                                          std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<std::string>{};
  if (!it->value().is_string()) return std::unexpected(type_error(key, it->value(), "a string"));
  return std::optional<std::string>(std::string(it->value().get_string()));
}

std::expected<bool, std::string> get_bool_or(const bj::object& o, std::string_view key, bool absent) {
  auto it = o.find(key);
  if (it == o.end()) return absent;
  if (!it->value().is_bool()) return std::unexpected(type_error(key, it->value(), "a boolean"));
  return it->value().get_bool();
}

}  // namespace corvane::platform::json
