/*
 * Keeps the compile-time list of capabilities and derives the variant label from it.
 */
#include "parts/capabilities.hpp"

#include <array>

namespace corvane::parts::capabilities {
namespace {
constexpr std::array<std::string_view, 1> capabilities{"terminal"};
}

std::span<const std::string_view> capability_list() { return capabilities; }

std::string variant_label() {
  std::string label = "base";
  // The single entry above gives "base+terminal"; an empty list would leave "base".
  for (auto name : capabilities) {
    label += '+';
    label += name;
  }
  return label;
}

}  // namespace corvane::parts::capabilities
