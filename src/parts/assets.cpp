#include "parts/assets.hpp"

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace corvane::parts::assets {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::run_blocking;
// Jobs for the blocking pool are named before the co_await: g++ 12 destroys a closure
// made inside a co_await expression twice.
namespace log = platform::log;

constexpr std::string_view target = "corvane::parts::assets";

std::atomic<std::uint64_t> UPLOAD_SEQ{0};

// Which file, in which state, a read header logo came from.
struct FileIdentity {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  // Moves on any inode change, so it reveals a same-size rewrite whose modification time was set
  // back.
  timespec ctime{};

  static FileIdentity of(const std::string& path, const struct stat& st) {
    return {path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  // timespec has no equality operator, hence the comparison of seconds and nanoseconds by hand.
  bool operator==(const FileIdentity& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
           same(ctime, o.ctime);
  }
};

// The header logo last read, shared by every answer that still holds it, so that many
// clients at once cost one copy. Only answers keep it alive: once the last is sent,
// nothing of it stays in memory. A replaced or changed file has another identity.
class SharedLogo {
 public:
  // Null means either another identity or content that no answer holds any more; the caller then
  // reads the file and calls keep.
  std::shared_ptr<const std::string> find(const FileIdentity& id) {
    std::lock_guard g(m_);
    if (!(id == id_)) return nullptr;
    return content_.lock();
  }
  // Replaces the one remembered logo. Answers still sending the former one are untouched, as they
  // own their own shared pointer.
  void keep(FileIdentity id, const std::shared_ptr<const std::string>& content) {
    std::lock_guard g(m_);
    id_ = std::move(id);
    content_ = content;
  }

 private:
  // Guards the identity and the pointer as a pair. Lookup and keep lock separately, so two first
  // readers may both read the file, and the later one is remembered.
  std::mutex m_;
  FileIdentity id_;
  std::weak_ptr<const std::string> content_;
};

SharedLogo& shared_logo() {
  static SharedLogo logo;
  return logo;
}

// The readers below check no bounds; callers make sure of the length first. The cast to unsigned
// char stops bytes of 0x80 and above from being sign-extended. Bytes 00 00 02 80 give 640.
std::uint32_t be32(std::string_view b, size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}
std::uint32_t be16(std::string_view b, size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 1]));
}
// Starts at the highest byte and shifts down to the lowest, for n up to 4. Bytes 80 02 with n of 2
// give 0x02, then 0x0280, which is 640.
std::uint32_t le_n(std::string_view b, size_t at, int n) {
  std::uint32_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}
std::uint8_t u8(std::string_view b, size_t at) { return static_cast<std::uint8_t>(b[at]); }

std::optional<Dimensions> webp_dimensions(std::string_view b) {
  // Thirty bytes cover the furthest read below, the 24-bit height at offsets 27 to 29, so the
  // branches need no length check of their own.
  if (b.size() < 30 || b.substr(12, 3) != "VP8") return std::nullopt;
  switch (b[15]) {
    case ' ':  // lossy: a key frame's start code, then two 14-bit sides
      if (u8(b, 23) != 0x9d || u8(b, 24) != 0x01 || u8(b, 25) != 0x2a) return std::nullopt;
      // The top two bits of each 16-bit word are a scaling hint, not part of the side: 0x4280
      // masks to 0x0280, a side of 640.
      return Dimensions{le_n(b, 26, 2) & 0x3fff, le_n(b, 28, 2) & 0x3fff};
    case 'L': {  // lossless: signature 2F, then sides minus one in 14 bits each
      if (u8(b, 20) != 0x2f) return std::nullopt;
      // The width fills the low 14 bits and the height the next 14. For 640 by 480 the word is 639
      // + (479 << 14) = 7848575, and adding one to each part restores the sides.
      const std::uint32_t bits = le_n(b, 21, 4);
      return Dimensions{1 + (bits & 0x3fff), 1 + ((bits >> 14) & 0x3fff)};
    }
    case 'X':  // extended: canvas sides minus one in 24 bits each
      return Dimensions{1 + le_n(b, 24, 3), 1 + le_n(b, 27, 3)};
    default:
      return std::nullopt;
  }
}

// Affects the log and the svg flag alone. The kind stays unset, so the upload is refused as
// unsupported either way.
void log_svg_if_seen(Sniffed& s, std::string_view b) {
  if (has_svg_tag(b)) {
    s.svg = true;
    log::warn(target, "Rejected an SVG upload: SVG executes inline script when served same-origin.");
  }
}

// An open file descriptor, closed on drop.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Returns the result of close so that an upload can report a late write error. The descriptor is
  // forgotten even when close fails, so the destructor cannot close the number a second time.
  int reset() {
    const int r = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return r;
  }
};

std::string io_text(std::string_view what, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", what, debug_quoted(p.string()), os_error_text(err));
}

// Strict about the five known fields and silent about others. The first missing or mistyped field
// ends the reading with its name in the error.
std::expected<AssetEntry, std::string> entry_from(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::unexpected("an entry is not an object");
  AssetEntry e;
  for (auto [key, field] : {std::pair{"ext", &e.ext}, std::pair{"mime", &e.mime}, std::pair{"sha256", &e.sha256},
                            std::pair{"uploaded_at", &e.uploaded_at}}) {
    const auto* m = o->if_contains(key);
    if (!m) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!m->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
    *field = std::string(m->get_string());
  }
  const auto* b = o->if_contains("bytes");
  if (!b) return std::unexpected("missing field `bytes`");
  // The parser yields int64 for whole numbers that fit it and uint64 just for larger ones, so both
  // are accepted. 5120 arrives as int64; -1 and 5120.0 are refused.
  if (b->is_uint64())
    e.bytes = b->get_uint64();
  else if (b->is_int64() && b->get_int64() >= 0)
    e.bytes = static_cast<std::uint64_t>(b->get_int64());
  else
    return std::unexpected("field `bytes` is not an unsigned integer");
  return e;
}

// Indented to sit inside the object that manifest_text opens. The strings pass through the JSON
// serializer, which quotes them and escapes what needs it.
std::string entry_text(const AssetEntry& e) {
  return fmt::format(
      "{{\n    \"ext\": {},\n    \"mime\": {},\n    \"sha256\": {},\n    \"bytes\": {},\n    \"uploaded_at\": {}\n  }}",
      json::serialize(json::string(e.ext)), json::serialize(json::string(e.mime)),
      json::serialize(json::string(e.sha256)), e.bytes, json::serialize(json::string(e.uploaded_at)));
}

// Only the extensions this store writes name a file it may touch; anything else in a
// hand-edited manifest could point outside the store.
bool known_ext(std::string_view ext) { return ext == "png" || ext == "jpg" || ext == "webp"; }

// Any failure gives nullopt, a missing file included; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& p) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// An extension returned here must also be listed in known_ext, or the stored logo could be neither
// loaded nor unlinked.
std::string_view ext_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "png";
    case ImageKind::Jpeg: return "jpg";
    case ImageKind::Webp: return "webp";
  }
  return "";
}

std::string_view mime_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "image/png";
    case ImageKind::Jpeg: return "image/jpeg";
    case ImageKind::Webp: return "image/webp";
  }
  return "";
}

std::string_view debug_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "Png";
    case ImageKind::Jpeg: return "Jpeg";
    case ImageKind::Webp: return "Webp";
  }
  return "";
}

unsigned UploadError::status() const {
  switch (kind_) {
    case Kind::Empty: return 400;
    case Kind::TooLarge: return 413;
    case Kind::Stalled: return 408;
    case Kind::UnsupportedType: return 415;
    case Kind::DimensionsTooLarge: return 422;
    case Kind::Stream: return 400;
    case Kind::Io: return 500;
  }
  return 500;
}

// The sizes and error texts an error carries are left out here; debug includes them.
std::string_view UploadError::display() const {
  switch (kind_) {
    case Kind::Empty: return "Empty request body";
    case Kind::TooLarge: return "Image exceeds the maximum upload size";
    case Kind::Stalled: return "Upload timed out";
    case Kind::UnsupportedType: return "Unsupported image type. Use PNG, JPEG or WebP";
    case Kind::DimensionsTooLarge: return "Image dimensions are too large";
    case Kind::Stream: return "Upload stream failed";
    case Kind::Io: return "Could not store the image";
  }
  return "";
}

std::string UploadError::debug() const {
  switch (kind_) {
    case Kind::Empty: return "Empty";
    case Kind::TooLarge: return "TooLarge";
    case Kind::Stalled: return "Stalled";
    case Kind::UnsupportedType: return "UnsupportedType";
    case Kind::DimensionsTooLarge: return fmt::format("DimensionsTooLarge({}, {})", width_, height_);
    case Kind::Stream: return fmt::format("Stream({})", debug_quoted(text_));
    case Kind::Io: return fmt::format("Io({})", debug_quoted(text_));
  }
  return "";
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

fs::path assets_dir() {
  const char* v = std::getenv("VORNALT_ASSETS_DIR");
  // Unset, empty and non-UTF-8 values all fall back to the default. The variable is read again at
  // each call.
  if (v && *v && platform::text::is_valid_utf8(v)) return fs::path(v);
  return fs::path(std::string(settings::default_assets_dir));
}

fs::path manifest_path() { return assets_dir() / "assets.json"; }

// ext becomes part of a file name, so callers pass a value from ext_of or one that known_ext has
// accepted.
fs::path asset_path(std::string_view ext) { return assets_dir() / fmt::format("{}.{}", header_logo_name, ext); }

std::string manifest_text(const Manifest& m) {
  // Without this case an empty manifest would come out with a blank line between its braces.
  if (m.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, entry] : m) {
    if (!first) out += ",\n";
    first = false;
    out += fmt::format("  {}: {}", json::serialize(json::string(name)), entry_text(entry));
  }
  out += "\n}";
  return out;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) return std::unexpected(ec.message());
  const auto* o = v.if_object();
  if (!o) return std::unexpected("the manifest is not a JSON object");
  Manifest m;
  for (const auto& kv : *o) {
    auto e = entry_from(kv.value());
    // One faulty entry refuses the whole manifest, and the message starts with that entry's name.
    if (!e) return std::unexpected(fmt::format("{}: {}", std::string(kv.key()), e.error()));
    m[std::string(kv.key())] = std::move(*e);
  }
  return m;
}

// Keeps one read, change and write of the manifest from overlapping another. It is created on
// first use and never freed, so static destruction at exit cannot take it from a coroutine.
platform::async::AsyncMutex& WRITE_LOCK() {
  static auto* lock = new platform::async::AsyncMutex(platform::io().get_executor());
  return *lock;
}

asio::awaitable<Manifest> read_manifest() {
  auto read_job = [p = manifest_path()] { return read_file(p); };
  auto text = co_await run_blocking(std::move(read_job));
  if (!text) co_return Manifest{};
  auto m = parse_manifest(*text);
  if (!m) {
    log::warn(target, "assets.json is unreadable ({}); treating as empty.", m.error());
    co_return Manifest{};
  }
  co_return std::move(*m);
}

asio::awaitable<std::expected<void, UploadError>> atomic_write(fs::path target_path, std::string content) {
  auto write_job = [target_path, content = std::move(content)]() -> std::expected<void, UploadError> {
    const platform::fs::ReplaceOptions options{.mode = 0644, .temp_extension = "tmp"};
    auto written = platform::fs::replace_file(target_path, content, options);
    if (!written) {
      const auto& e = written.error();
      return std::unexpected(UploadError::io(io_text(e.step_name(), e.path, e.err)));
    }
    return {};
  };
  co_return co_await run_blocking(std::move(write_job));
}

asio::awaitable<bool> ensure_assets_dir() {
  const fs::path dir = assets_dir();
  auto create_job = [dir] {
    std::error_code e;
    fs::create_directories(dir, e);
    return e;
  };
  auto ec = co_await run_blocking(std::move(create_job));
  if (ec) {
    log::warn(target, "Could not create asset directory {}: {}. Header logo upload will be unavailable.", dir.string(),
              os_error_text(ec.value()));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> sweep_stale_uploads() {
  const fs::path dir = assets_dir();
  struct Outcome {
    std::error_code open_error;
    unsigned removed = 0;
  };
  auto sweep_job = [dir] {
    Outcome o;
    fs::directory_iterator it(dir, o.open_error);
    if (o.open_error) return o;
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The prefix is ASCII, so the raw name shows it exactly when its lossy UTF-8 reading does.
      if (!it->path().filename().string().starts_with(".upload.")) continue;
      std::error_code rm;
      if (fs::remove(it->path(), rm) && !rm) ++o.removed;
    }
    return o;
  };
  const Outcome r = co_await run_blocking(std::move(sweep_job));
  if (r.open_error) {
    log::warn(target, "Could not scan {} for stale uploads: {}", debug_quoted(dir.string()), os_error_text(r.open_error.value()));
    co_return;
  }
  if (r.removed != 0) log::info(target, "Cleared {} stale upload temp file(s) from {}.", r.removed, debug_quoted(dir.string()));
}

namespace {

// The header logo's entry in the manifest, when it names a file this store may read.
std::optional<AssetEntry> listed_header_logo(const Manifest& m) {
  const auto it = m.find(std::string(header_logo_name));
  if (it == m.end()) return std::nullopt;
  if (!known_ext(it->second.ext)) {
    log::error(target, "assets.json names an unsupported extension {}; refusing to serve it.",
               debug_quoted(it->second.ext));
    return std::nullopt;
  }
  return it->second;
}

// What reading the stored logo found: an error number, a file over the cap with its
// size, or the content.
struct LoadedLogo {
  int err = 0;
  bool over = false;
  std::uint64_t size = 0;
  std::shared_ptr<const std::string> content;
};

// Reads an open file of about `size` bytes to its end; one that grew past the cap after
// its size was checked is not served either. Blocking.
LoadedLogo read_capped(int fd, const fs::path& p, std::uint64_t size) {
  LoadedLogo r;
  r.size = size;
  auto content = platform::fs::read_open_file(fd, p, max_asset_bytes, static_cast<std::size_t>(size));
  if (!content && content.error().err == EFBIG) {
    r.over = true;
    struct stat grown {};
    if (::fstat(fd, &grown) == 0) r.size = static_cast<std::uint64_t>(grown.st_size);
    return r;
  }
  if (!content) {
    r.err = content.error().err;
    return r;
  }
  r.content = std::make_shared<const std::string>(std::move(*content));
  return r;
}

// Reads the stored logo at `p`, or takes the copy still shared when the file is the one
// read last and unchanged. Blocking.
LoadedLogo read_logo_file(const fs::path& p) {
  LoadedLogo r;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    r.err = errno;
    return r;
  }
  r.size = static_cast<std::uint64_t>(st.st_size);
  if (r.size > max_asset_bytes) {
    r.over = true;
    return r;
  }
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    r.err = errno;
    return r;
  }
  struct stat opened {};
  if (::fstat(f.fd, &opened) != 0) {
    r.err = errno;
    return r;
  }
  auto id = FileIdentity::of(p.string(), opened);
  if ((r.content = shared_logo().find(id))) return r;
  r = read_capped(f.fd, p, r.size);
  if (r.content) shared_logo().keep(std::move(id), r.content);
  return r;
}

}  // namespace

asio::awaitable<std::optional<std::pair<AssetEntry, std::shared_ptr<const std::string>>>> load_header_logo() {
  const Manifest m = co_await read_manifest();
  const auto entry = listed_header_logo(m);
  if (!entry) co_return std::nullopt;
  const fs::path p = asset_path(entry->ext);
  auto read_job = [p] { return read_logo_file(p); };
  LoadedLogo l = co_await run_blocking(std::move(read_job));
  if (l.err) {
    log::warn(target, "Manifest lists a header logo but {} is unreadable: {}", debug_quoted(p.string()), os_error_text(l.err));
    co_return std::nullopt;
  }
  if (l.over) {
    log::error(target, "Stored header logo {} is {} bytes, over the {} byte cap; refusing to serve it.",
               debug_quoted(p.string()), l.size, max_asset_bytes);
    co_return std::nullopt;
  }
  co_return std::pair{*entry, std::move(l.content)};
}

asio::awaitable<std::expected<bool, UploadError>> remove_header_logo() {
  auto guard = co_await WRITE_LOCK().lock();
  Manifest m = co_await read_manifest();
  const auto it = m.find(std::string(header_logo_name));
  if (it == m.end()) co_return false;
  const std::string ext = it->second.ext;
  m.erase(it);
  if (auto w = co_await atomic_write(manifest_path(), manifest_text(m)); !w) co_return std::unexpected(w.error());
  if (!known_ext(ext)) {
    log::info(target, "Removed the stored header logo.");
    co_return true;
  }
  const fs::path p = asset_path(ext);
  auto unlink_job = [p] { return ::unlink(p.c_str()) == 0 ? 0 : errno; };
  const int err = co_await run_blocking(std::move(unlink_job));
  if (err) log::warn(target, "Cleared the header logo but could not unlink {}: {}", debug_quoted(p.string()), os_error_text(err));
  log::info(target, "Removed the stored header logo.");
  co_return true;
}

bool has_svg_tag(std::string_view b) {
  const std::string_view window = b.substr(0, std::min(b.size(), svg_scan_window));
  for (size_t i = 0; i + 4 <= window.size(); ++i)
    if (window[i] == '<' && platform::text::ascii_iequals(window.substr(i + 1, 3), "svg"))
      return true;
  return false;
}

// Walks from marker to marker until a frame header gives the sides. A segment with marker E0 at
// offset 3 and length 16 leads to 3 + 1 + 16 = 20, where the next FF is expected.
std::optional<Dimensions> jpeg_dimensions(std::string_view b) {
  const size_t n = b.size();
  if (n < 6) return std::nullopt;
  size_t p = 2;
  while (p + 3 < n) {
    // Stray bytes between segments are stepped over until the next FF.
    if (u8(b, p) != 0xff) {
      ++p;
      continue;
    }
    // A marker may be preceded by several FF fill bytes; p ends on the first byte that is not FF.
    ++p;
    while (p < n && u8(b, p) == 0xff) ++p;
    if (p >= n) return std::nullopt;
    const std::uint8_t m = u8(b, p);
    // These markers stand alone, with no length field; reading one would take the following bytes
    // for a length and jump astray.
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd9)) {
      ++p;
      continue;
    }
    if (p + 2 >= n) return std::nullopt;
    // C4, C8 and CC lie in the frame header range but are not frame headers, so their bytes must
    // not be read as sides.
    const bool sof = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
    if (sof) {
      if (p + 8 > n) return std::nullopt;
      // Two length bytes and one precision byte follow the marker, then the height at p + 4 and
      // the width at p + 6, hence the swapped order.
      return Dimensions{be16(b, p + 6), be16(b, p + 4)};
    }
    // The length counts its own two bytes but not the marker. Even a length of zero moves p on by
    // one, so the walk ends.
    p = p + 1 + be16(b, p + 1);
  }
  return std::nullopt;
}

// An unset kind means the type is not accepted. A kind without dimensions means the signature
// matched but the sides were not found in the bytes given.
Sniffed sniff_image(std::string_view b) {
  static constexpr std::string_view png_sig = "\x89PNG\r\n\x1a\n";
  Sniffed s;
  const size_t n = b.size();
  if (n <= 2) return s;
  if (n >= 8 && b.starts_with(png_sig)) {
    s.kind = ImageKind::Png;
    // After the 8-byte signature and a 4-byte chunk length comes the IHDR name at 12, with the
    // width at 16 and the height at 20.
    if (n >= 24 && b.substr(12, 4) == "IHDR") s.dimensions = Dimensions{be32(b, 16), be32(b, 20)};
    return s;
  }
  if (b.starts_with("\xff\xd8\xff")) {
    s.kind = ImageKind::Jpeg;
    s.dimensions = jpeg_dimensions(b);
    return s;
  }
  // The WebP test needs twelve bytes, so shorter input can at most be checked for an SVG tag.
  if (n <= 11) {
    if (n >= 4) log_svg_if_seen(s, b);
    return s;
  }
  // Bytes 4 to 7 hold the RIFF size, which is not compared.
  if (b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    s.kind = ImageKind::Webp;
    s.dimensions = webp_dimensions(b);
    return s;
  }
  log_svg_if_seen(s, b);
  return s;
}

// Clears up on every early return of an upload. A file that was never created makes unlink fail,
// which is ignored.
TempPath::~TempPath() {
  if (armed_) ::unlink(path_.c_str());
}

std::string next_upload_name() {
  // The process id and the counter keep concurrent uploads apart, as in .upload.4211.0 and
  // .upload.4211.1. The prefix must match the one sweep_stale_uploads looks for. Relaxed order is
  // enough, as just the uniqueness of the number matters.
  return fmt::format(".upload.{}.{}", ::getpid(), UPLOAD_SEQ.fetch_add(1, std::memory_order_relaxed));
}

// An error is a failed read, an empty optional the end of the body, and a string its next piece.
// The limit is passed anew for each piece, so it does not bound the upload as a whole.
asio::awaitable<std::expected<std::optional<std::string>, UploadError>> next_chunk(
    platform::http_server::BodyReader& body, std::chrono::steady_clock::duration limit) {
  using Kind = platform::http_server::BodyChunk::Kind;
  auto c = co_await body.next(limit);
  switch (c.kind) {
    case Kind::Data: co_return std::optional<std::string>(std::move(c.data));
    case Kind::End: co_return std::optional<std::string>();
    case Kind::TimedOut: co_return std::unexpected(UploadError::stalled());
    case Kind::Error: co_return std::unexpected(UploadError::stream(std::move(c.error)));
  }
  co_return std::unexpected(UploadError::stream("unknown body event"));
}

namespace {

using platform::http_server::BodyReader;
using Duration = std::chrono::steady_clock::duration;

// The first octets of an upload: the sniff window, or the whole body when shorter.
struct UploadStart {
  std::string bytes;
  std::uint64_t total = 0;
  bool finished = false;  // the body ended within them
};

asio::awaitable<std::expected<UploadStart, UploadError>> read_sniff_window(BodyReader& body, Duration limit) {
  UploadStart start;
  start.bytes.reserve(sniff_capacity);
  for (;;) {
    auto c = co_await next_chunk(body, limit);
    if (!c) co_return std::unexpected(c.error());
    if (!*c) {
      if (start.bytes.empty()) co_return std::unexpected(UploadError::empty());
      start.finished = true;
      break;
    }
    start.total += (*c)->size();
    if (start.total > max_asset_bytes) co_return std::unexpected(UploadError::too_large());
    start.bytes += **c;
    if (start.bytes.size() >= sniff_window) break;
  }
  co_return start;
}

// Recognises the image and checks its sides; a header without them is taken on the size
// cap alone.
std::expected<ImageKind, UploadError> accepted_image(std::string_view bytes) {
  const Sniffed s = sniff_image(bytes);
  if (!s.kind) return std::unexpected(UploadError::unsupported_type());
  if (!s.dimensions) {
    log::warn(target, "Could not read {} dimensions from the first {} bytes; accepting on the size cap alone.",
              debug_name(*s.kind), sniff_window);
    return *s.kind;
  }
  const auto [w, h] = *s.dimensions;
  if (w < 1 || w > max_image_side || h < 1 || h > max_image_side)
    return std::unexpected(UploadError::dimensions_too_large(w, h));
  return *s.kind;
}

// An upload on its way to its temporary file, hashed as it goes.
struct UploadFile {
  fs::path tmp;
  Fd file;
  platform::crypto::Sha256 digest;
  std::uint64_t total = 0;
};

asio::awaitable<std::expected<void, UploadError>> open_temp(UploadFile& up) {
  auto open_job = [&file = up.file, tmp = up.tmp] {
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return file.fd < 0 ? errno : 0;
  };
  const int err = co_await run_blocking(std::move(open_job));
  if (err) co_return std::unexpected(UploadError::io(io_text("create", up.tmp, err)));
  co_return std::expected<void, UploadError>{};
}

// The piece stays in the caller's frame while the pool writes it.
asio::awaitable<std::expected<void, UploadError>> write_piece(UploadFile& up, const std::string& piece) {
  up.digest.update(piece);
  auto write_job = [fd = up.file.fd, &piece] { return platform::fs::write_all(fd, piece); };
  const int err = co_await run_blocking(std::move(write_job));
  if (err) co_return std::unexpected(UploadError::io(io_text("write", up.tmp, err)));
  co_return std::expected<void, UploadError>{};
}

// Writes the body's remaining chunks, within the size cap.
asio::awaitable<std::expected<void, UploadError>> write_rest(UploadFile& up, BodyReader& body, Duration limit) {
  for (;;) {
    auto c = co_await next_chunk(body, limit);
    if (!c) co_return std::unexpected(c.error());
    if (!*c) break;
    if ((*c)->empty()) continue;
    up.total += (*c)->size();
    if (up.total > max_asset_bytes) co_return std::unexpected(UploadError::too_large());
    if (auto w = co_await write_piece(up, **c); !w) co_return std::unexpected(w.error());
  }
  co_return std::expected<void, UploadError>{};
}

asio::awaitable<std::expected<void, UploadError>> sync_and_close(UploadFile& up) {
  auto sync_job = [&file = up.file] {
    if (::fsync(file.fd) != 0) return errno;
    return file.reset() == 0 ? 0 : errno;
  };
  const int err = co_await run_blocking(std::move(sync_job));
  if (err) co_return std::unexpected(UploadError::io(io_text("fsync", up.tmp, err)));
  co_return std::expected<void, UploadError>{};
}

// Streams the whole upload, from its first octets on, into the temporary file and syncs it.
asio::awaitable<std::expected<void, UploadError>> write_upload(UploadFile& up, UploadStart start, BodyReader& body,
                                                               Duration limit) {
  if (auto opened = co_await open_temp(up); !opened) co_return opened;
  up.total = start.total;
  if (auto w = co_await write_piece(up, start.bytes); !w) co_return w;
  start.bytes = std::string();
  if (!start.finished)
    if (auto w = co_await write_rest(up, body, limit); !w) co_return w;
  co_return co_await sync_and_close(up);
}

asio::awaitable<std::expected<void, UploadError>> move_into_place(const fs::path& tmp, const fs::path& dest) {
  auto rename_job = [tmp, dest] { return ::rename(tmp.c_str(), dest.c_str()) == 0 ? 0 : errno; };
  const int err = co_await run_blocking(std::move(rename_job));
  if (err) co_return std::unexpected(UploadError::io(io_text("rename", tmp, err)));
  co_return std::expected<void, UploadError>{};
}

asio::awaitable<void> remove_superseded(const fs::path& old) {
  auto unlink_job = [old] { return ::unlink(old.c_str()) == 0 ? 0 : errno; };
  const int err = co_await run_blocking(std::move(unlink_job));
  if (err) log::warn(target, "Could not remove superseded asset {}: {}", debug_quoted(old.string()), os_error_text(err));
  co_return;
}

// Under the write lock: moves the written file into place, records `entry` in the
// manifest and removes a logo of another extension that it replaces.
asio::awaitable<std::expected<void, UploadError>> commit_upload(TempPath& temp, const AssetEntry& entry) {
  auto guard = co_await WRITE_LOCK().lock();
  Manifest manifest = co_await read_manifest();
  if (auto moved = co_await move_into_place(temp.path(), asset_path(entry.ext)); !moved) co_return moved;
  temp.disarm();
  std::optional<std::string> previous_ext;
  if (auto it = manifest.find(std::string(header_logo_name)); it != manifest.end()) previous_ext = it->second.ext;
  manifest[std::string(header_logo_name)] = entry;
  if (auto w = co_await atomic_write(manifest_path(), manifest_text(manifest)); !w) co_return w;
  if (previous_ext && *previous_ext != entry.ext && known_ext(*previous_ext))
    co_await remove_superseded(asset_path(*previous_ext));
  co_return std::expected<void, UploadError>{};
}

}  // namespace

asio::awaitable<std::expected<AssetEntry, UploadError>> store_header_logo(BodyReader& body, Duration limit) {
  auto start = co_await read_sniff_window(body, limit);
  if (!start) co_return std::unexpected(start.error());
  const auto kind = accepted_image(start->bytes);
  if (!kind) co_return std::unexpected(kind.error());

  TempPath temp(assets_dir() / next_upload_name());
  UploadFile up{temp.path()};
  if (auto written = co_await write_upload(up, std::move(*start), body, limit); !written)
    co_return std::unexpected(written.error());

  const std::string sha256 = platform::text::to_hex(up.digest.finish());
  AssetEntry entry{std::string(ext_of(*kind)), std::string(mime_of(*kind)), sha256, up.total,
                   rfc3339_utc(std::chrono::system_clock::now())};
  if (auto committed = co_await commit_upload(temp, entry); !committed) co_return std::unexpected(committed.error());
  log::info(target, "Stored header logo: {} bytes, {}, sha256={}", entry.bytes, entry.mime, entry.sha256);
  co_return entry;
}

}  // namespace corvane::parts::assets
