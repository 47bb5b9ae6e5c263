#pragma once
// Text helpers shared by error values and log lines.
#include <string>
#include <string_view>

namespace corvane::platform::text {

// A text as a quoted, escaped string literal: the debug form of a carried text.
std::string debug_quoted(std::string_view s);

}  // namespace corvane::platform::text
