// The strict JSON reader and its typed field readers: an error text or a value,
// never a crash, whatever the text.
#include "fuzz_support.hpp"
#include "platform/json_reader.hpp"

namespace json = corvane::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse_strict(fuzz::text_of(data, size), {"a", "b", "id", "type"});
  if (!v) {
    fuzz::check(!v.error().empty());
    return 0;
  }
  (void)json::type_name(*v);
  auto o = json::as_object(*v);
  if (!o) return 0;
  for (std::string_view key : {"a", "b", "id", "type"}) {
    (void)json::get_string(**o, key);
    (void)json::get_optional_string(**o, key);
    (void)json::get_bool_or(**o, key, false);
    (void)json::get_member(**o, key);
  }
  return 0;
}
