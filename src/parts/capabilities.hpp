#pragma once
// The optional capabilities built into this agent.
#include <span>
#include <string>
#include <string_view>

namespace corvane::parts::capabilities {

std::span<const std::string_view> capability_list();

// "base+" followed by the capability names joined with "+".
std::string variant_label();

}  // namespace corvane::parts::capabilities
