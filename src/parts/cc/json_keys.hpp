#pragma once
// Finds keys that a JSON text repeats inside one object. A parsed value keeps only
// one member per key, so readers that refuse a repeated key look at the text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::parts::cc::json_keys {

// The keys that occur more than once in the object reached from the top-level
// object through `path` (member names, outermost first; empty: the top level).
// Empty when the text is not JSON or nothing is an object at that path.
std::vector<std::string> repeated_keys(std::string_view json, std::span<const std::string_view> path = {});

}  // namespace corvane::parts::cc::json_keys
