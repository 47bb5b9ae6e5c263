// The stored program-log positions: read from any text, and what is written reads
// back to the same positions.
#include "fuzz_support.hpp"
#include "parts/cc/program_logs.hpp"

namespace pl = corvane::parts::cc::program_logs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto positions = pl::LogPositions::from_json(fuzz::text_of(data, size));
  if (!positions) return 0;
  const std::string text = positions->to_json();
  auto again = pl::LogPositions::from_json(text);
  fuzz::check(again.has_value() && again->refresh_tailing == positions->refresh_tailing);
  // The members' order follows the map's, which may differ between two equal maps.
  fuzz::check(again->last_position.size() == positions->last_position.size());
  for (const auto& [id, data] : positions->last_position) {
    const auto it = again->last_position.find(id);
    fuzz::check(it != again->last_position.end() && it->second.timestamp == data.timestamp);
  }
  return 0;
}
