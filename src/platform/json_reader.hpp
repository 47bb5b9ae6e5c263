#pragma once
// Strict JSON reading for records from peers: exactly one value with only white
// space after it, repeated known keys refused, and typed field readers whose
// errors name the field.
#include "platform/kinded_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::platform::json {

// The deepest nesting of objects and arrays that `parse_strict` reads. The parser
// descends one call per level and a value is destroyed the same way, so the bound
// keeps both on a small stack; deeper text is refused like malformed text.
inline constexpr std::size_t max_depth = 1000;

// Member names leading from the top-level object to a nested one; empty: the top-level object.
using MemberPath = std::span<const std::string_view>;

// Parses `text`; a key listed in `refuse_repeated` that appears twice in one object is an
// error: in any object, or with `only_inside` only in the object that path leads to (the
// record's own members, while values it ignores may repeat what they like).
std::expected<boost::json::value, std::string> parse_strict(
    std::string_view text, std::initializer_list<std::string_view> refuse_repeated = {},
    std::optional<MemberPath> only_inside = std::nullopt);

// Why strict parsing refused a text, for a caller that treats a repeated key apart from
// text that is not JSON; `display()` is the text `parse_strict` gives.
enum class ParseErrorKind { DuplicateField, Malformed };
using ParseError = KindedError<ParseErrorKind>;

// `parse_strict` with the kind of its error.
std::expected<boost::json::value, ParseError> parse_strict_detailed(
    std::string_view text, std::initializer_list<std::string_view> refuse_repeated = {},
    std::optional<MemberPath> only_inside = std::nullopt);

// The JSON type name used in error texts ("string", "null", ...).
std::string_view type_name(const boost::json::value& v);

std::expected<const boost::json::object*, std::string> as_object(const boost::json::value& v);

// Required string member.
std::expected<std::string, std::string> get_string(const boost::json::object& o, std::string_view key);
// Optional string member: absent or null give nullopt.
std::expected<std::optional<std::string>, std::string> get_optional_string(const boost::json::object& o,
                                                                          std::string_view key);
// Optional boolean member: absent gives `absent`; null is a type error.
std::expected<bool, std::string> get_bool_or(const boost::json::object& o, std::string_view key, bool absent);
// Required member of any type.
std::expected<const boost::json::value*, std::string> get_member(const boost::json::object& o, std::string_view key);

// Reads only the listed members of a top-level object, without building anything else:
// the other members may hold anything (repeated keys, any depth) and are skipped. A
// listed key given twice, a top-level value that is not an object, malformed JSON or
// text after the value is an error. A listed member holding an object or an array
// comes back as an empty one of that kind.
std::expected<boost::json::object, std::string> read_members(std::string_view text,
                                                             std::initializer_list<std::string_view> wanted);

// Picks one top-level string member out of a JSON object that arrives in pieces and is
// too large to hold: nothing else is kept, and nesting is bounded by `max_depth`.
class MemberScanner {
 public:
  // A value longer than `longest` bytes reads as absent.
  MemberScanner(std::string key, std::size_t longest);
  MemberScanner(MemberScanner&&) noexcept;
  MemberScanner& operator=(MemberScanner&&) noexcept;
  ~MemberScanner();

  void feed(std::string_view piece);
  // The member's value, when the whole text was one well-formed object that holds it
  // once, as a string; nullopt otherwise.
  std::optional<std::string> finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::json
