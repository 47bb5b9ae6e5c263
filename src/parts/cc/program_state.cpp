#include "parts/cc/program_state.hpp"

#include "parts/errors.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace corvane::parts::cc::program_state {

namespace json = boost::json;

std::string overview_body(const std::vector<ProgramOverview>& programs) {
  json::array list;
  list.reserve(programs.size());
  for (const auto& p : programs) {
    json::object o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["state"] = p.state;
    if (p.created_at)
      o["createdAt"] = *p.created_at;
    else
      o["createdAt"] = nullptr;
    list.emplace_back(std::move(o));
  }
  json::object body;
  body["programs"] = std::move(list);
  return json::serialize(body);
}

std::string rejection_line(std::string_view body) {
  using errors::ErrorCode;
  return fmt::format("{} - {}. {}", errors::code_text(ErrorCode::SystemStateNotifyFailed),
                     errors::message(ErrorCode::SystemStateNotifyFailed), body);
}

}  // namespace corvane::parts::cc::program_state
