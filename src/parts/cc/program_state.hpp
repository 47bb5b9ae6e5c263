#pragma once
// The program-state report: every program of the cloud's list with the state of
// its container on this device.
#include "parts/cc/cc_global.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::parts::cc::program_state {

inline constexpr std::string_view target = "corvane::parts::cc::program_state";
inline constexpr std::string_view not_deployed = "not-deployed";

struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;                      // the container's state word, or "not-deployed"
  std::optional<std::int64_t> created_at;  // Unix seconds; null without a container
};

// One overview per program, in the list's order, paired with the container named
// after the program's id. `programs` holds records with `id` and `name`; `containers`
// maps a container name to a record with `state` and an optional `created`.
template <class Programs, class Containers>
std::vector<ProgramOverview> build_overviews(const Programs& programs, const Containers& containers) {
  std::vector<ProgramOverview> out;
  for (const auto& p : programs) {
    if (auto it = containers.find(p.id); it != containers.end())
      out.push_back({p.id, p.name, it->second.state, it->second.created});
    else
      out.push_back({p.id, p.name, std::string(not_deployed), std::nullopt});
  }
  return out;
}

// The report body: compact JSON {"programs":[{"id","name","state","createdAt"},...]}.
std::string overview_body(const std::vector<ProgramOverview>& programs);

// The error line for a report that the cloud did not answer with 200.
std::string rejection_line(std::string_view body);

// The reporter: every 5 seconds while online, one report. Never ends.
boost::asio::awaitable<void> send_program_state_to_cloud(cc_global::SharedConnectionMode mode);

// One report: the local containers against the cloud's program list, posted to the cloud.
boost::asio::awaitable<void> handle_request_program_overview_message();
boost::asio::awaitable<void> push_local_programs_state_to_cloud(std::vector<ProgramOverview> programs);
boost::asio::awaitable<void> send_local_program_state_to_cloud(std::string body);

}  // namespace corvane::parts::cc::program_state
