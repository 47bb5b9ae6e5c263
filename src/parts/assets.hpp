#pragma once
// The assets store: the header logo of the local interface and its manifest
// "assets.json" in the assets directory, the write lock that serialises changes,
// and the streaming upload that validates and stores a new logo.
#include "platform/text.hpp"
#include "platform/async/mutex.hpp"
#include "platform/http_server.hpp"
#include "platform/time_format.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::parts::assets {

namespace asio = boost::asio;

inline constexpr std::string_view header_logo_name = "header-logo";
// Largest body accepted, and largest stored file served.
inline constexpr std::uint64_t max_asset_bytes = 10485760;
inline constexpr std::size_t sniff_capacity = 65536;
inline constexpr std::size_t sniff_window = 262144;
inline constexpr std::size_t svg_scan_window = 512;
inline constexpr std::uint32_t max_image_side = 8192;
inline constexpr std::chrono::seconds upload_chunk_timeout{30};

struct AssetEntry {
  std::string ext;
  std::string mime;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string uploaded_at;
  bool operator==(const AssetEntry&) const = default;
};

using Manifest = std::map<std::string, AssetEntry>;

enum class ImageKind { Png, Jpeg, Webp };
std::string_view ext_of(ImageKind kind);
std::string_view mime_of(ImageKind kind);
std::string_view debug_name(ImageKind kind);

// Why an upload or a change of the store failed; each kind answers with its own status.
class UploadError {
 public:
  enum class Kind { Empty, TooLarge, Stalled, UnsupportedType, DimensionsTooLarge, Stream, Io };

  static UploadError empty() { return UploadError(Kind::Empty); }
  static UploadError too_large() { return UploadError(Kind::TooLarge); }
  static UploadError stalled() { return UploadError(Kind::Stalled); }
  static UploadError unsupported_type() { return UploadError(Kind::UnsupportedType); }
  static UploadError dimensions_too_large(std::uint32_t w, std::uint32_t h) {
    UploadError e(Kind::DimensionsTooLarge);
    e.width_ = w;
    e.height_ = h;
    return e;
  }
  static UploadError stream(std::string text) { return UploadError(Kind::Stream, std::move(text)); }
  static UploadError io(std::string text) { return UploadError(Kind::Io, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The HTTP status and fixed answer text of the kind.
  unsigned status() const;
  std::string_view display() const;
  // Kind name, then its fields in parentheses, texts quoted: Io("create ...").
  std::string debug() const;

 private:
  explicit UploadError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint32_t width_ = 0, height_ = 0;
};

// A text in double quotes with backslash escapes, as paths and texts appear in log lines.
using platform::text::debug_quoted;
// A system error as "{description} (os error {code})".
std::string os_error_text(int err);

// VORNALT_ASSETS_DIR when set, valid UTF-8 and not empty; else the built-in default.
std::filesystem::path assets_dir();
std::filesystem::path manifest_path();
std::filesystem::path asset_path(std::string_view ext);

// The manifest as pretty JSON (two-space indent, no final line feed; {} when empty).
std::string manifest_text(const Manifest& m);
std::expected<Manifest, std::string> parse_manifest(std::string_view text);
// The time text of the assets' manifest (RFC 3339 in UTC; platform/time_format.hpp).
using platform::time_format::rfc3339_utc;

// The process-wide lock held by every change of the manifest or an asset file.
platform::async::AsyncMutex& WRITE_LOCK();

// The stored manifest; missing or unreadable gives the empty manifest.
asio::awaitable<Manifest> read_manifest();
// Writes through "{stem}.tmp" beside the target, synced, then renamed over it.
asio::awaitable<std::expected<void, UploadError>> atomic_write(std::filesystem::path target, std::string content);

// Start-up: creates the directory (false on failure, after a warning) and deletes
// the upload files an earlier run left behind.
asio::awaitable<bool> ensure_assets_dir();
asio::awaitable<void> sweep_stale_uploads();

// The stored header logo with its entry, or nothing when none can be served. Loads of an
// unchanged file while an earlier load is still held share that one copy.
asio::awaitable<std::optional<std::pair<AssetEntry, std::shared_ptr<const std::string>>>> load_header_logo();
// Removes the stored header logo; true when there was one.
asio::awaitable<std::expected<bool, UploadError>> remove_header_logo();

// What the first octets of an upload are.
struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};
struct Sniffed {
  std::optional<ImageKind> kind;       // nothing: not an image this store takes
  std::optional<Dimensions> dimensions;  // when the header tells them
  bool svg = false;                    // the SVG opening tag was seen
};
Sniffed sniff_image(std::string_view b);
std::optional<Dimensions> jpeg_dimensions(std::string_view b);
bool has_svg_tag(std::string_view b);

// Owns one temporary upload file, deleting it on drop unless disarmed.
class TempPath {
 public:
  explicit TempPath(std::filesystem::path p) : path_(std::move(p)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath();
  const std::filesystem::path& path() const { return path_; }
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// The name of the next temporary upload file: ".upload.{pid}.{counter}".
std::string next_upload_name();

// The next chunk of the body; nothing at its end.
asio::awaitable<std::expected<std::optional<std::string>, UploadError>> next_chunk(
    platform::http_server::BodyReader& body, std::chrono::steady_clock::duration limit = upload_chunk_timeout);

// Streams the body to a temporary file while hashing it, checks it, and commits it
// as the header logo under the write lock.
asio::awaitable<std::expected<AssetEntry, UploadError>> store_header_logo(
    platform::http_server::BodyReader& body, std::chrono::steady_clock::duration chunk_limit = upload_chunk_timeout);

}  // namespace corvane::parts::assets
