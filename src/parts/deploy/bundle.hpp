#pragma once
// Program bundles: a ZIP archive downloaded into memory and unpacked into the
// program's own directory under the programs directory. The archive is unpacked
// beside that directory and put in its place only once every entry has been
// written, so a bad bundle leaves the program's current files as they were.
// Entries are unpacked in the order of the central directory.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane::parts::deploy::bundle {

inline constexpr std::string_view target = "corvane::parts::deploy::bundle";

// Bounds on what a bundle server can make the agent wait for and hold: the answer's head
// (connection, TLS, redirects) within `head`, then the body by its progress, failed only
// when no byte has come for `idle`, so that a slow but live link still brings it in.
struct DownloadBounds {
  std::chrono::milliseconds head{std::chrono::minutes(2)};
  std::chrono::milliseconds idle{std::chrono::minutes(1)};
};
inline constexpr std::size_t download_size_limit = std::size_t{512} << 20;

// A failure that has already been logged.
struct Failure {};

// One record of the archive's central directory, as stored.
struct CentralEntry {
  std::string raw_name;  // the stored bytes, NUL included
  bool utf8 = false;     // general-purpose flag bit 11
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::size_t record_offset = 0;  // where the record stands in the archive
  std::size_t record_size = 0;    // its fixed part, name, extra field and comment
};

// The central directory's records in their stored order, or why it cannot be read.
std::expected<std::vector<CentralEntry>, std::string> read_central_directory(std::string_view archive);

// The entry's name as text: UTF-8 when flagged, otherwise code page 437.
std::string decode_entry_name(const CentralEntry& entry);

// The name when it stays inside the top directory: no NUL, not absolute, no ".." above the top.
std::optional<std::string> enclosed_name(std::string_view name);

// The enclosed name as a relative path with "." and ".." resolved ("a/../b" -> "b").
std::string resolved_relative_path(std::string_view enclosed);

class ZipManager {
 public:
  // Downloads the bundle and puts its content in place as the program's directory.
  static boost::asio::awaitable<std::expected<void, Failure>> download_and_extract_zip(std::string program_id,
                                                                                      std::string bundle_url);
  // As above under another programs directory (tests).
  static boost::asio::awaitable<std::expected<void, Failure>> download_and_extract_zip_into(
      std::string base_path, std::string program_id, std::string bundle_url, DownloadBounds bounds = {});

  // Unpacks an archive held in memory into base path + program id (steps after the download).
  static std::expected<void, Failure> extract_bundle(const std::string& base_path, const std::string& program_id,
                                                     std::string_view archive);

  // Removes the path and everything below it (when it exists) and creates it again, empty.
  static std::expected<void, std::error_code> recreate_directory(const std::string& path);
  static std::string ensure_trailing_slash(std::string_view text);
  static std::string get_program_base_path();
};

}  // namespace corvane::parts::deploy::bundle
