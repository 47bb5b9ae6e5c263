// Program bundles: the ZIP central-directory reader, the entry-name checks and the
// whole unpacking into a scratch programs directory. The first byte chooses the part.
// Whatever the archive, nothing is written outside the program's directory and its
// staging folder, and an enclosed name resolves to a path without "..".
#include "fuzz_support.hpp"
#include "parts/deploy/bundle.hpp"

#include <filesystem>

namespace bundle = corvane::parts::deploy::bundle;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path folder = fuzz::make_scratch_dir("bundle");
  return folder;
}

void check_name(std::string_view name) {
  const auto enclosed = bundle::enclosed_name(name);
  if (!enclosed) return;
  const std::string rel = bundle::resolved_relative_path(*enclosed);
  fuzz::check(!rel.starts_with('/'));
  for (std::size_t i = 0; i <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', i), rel.size());
    fuzz::check(rel.substr(i, end - i) != "..");
    i = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  if (size == 0) return 0;
  const std::string_view archive = fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    check_name(archive);
    auto entries = bundle::read_central_directory(archive);
    if (!entries) return 0;
    for (const auto& e : *entries) check_name(bundle::decode_entry_name(e));
    return 0;
  }
  const fs::path base = scratch() / "programs";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base);
  (void)bundle::ZipManager::extract_bundle(base.string(), "p1", archive);
  // Only the program's directory (and no leftover staging folder) may be there.
  for (const auto& entry : fs::directory_iterator(scratch())) fuzz::check(entry.path() == base);
  for (const auto& entry : fs::directory_iterator(base)) fuzz::check(entry.path().filename() == "p1");
  return 0;
}
