#include "parts/deploy/bundle.hpp"

#include "parts/manifest.hpp"
#include "platform/http_client.hpp"
#include "platform/libarchive.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace corvane::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http_client;
namespace libarchive = platform::libarchive;
namespace log = platform::log;

// --- the central directory ---------------------------------------------------

constexpr std::uint32_t central_signature = 0x02014b50;
// Signatures are compared as little-endian numbers: this one stands in the archive as the bytes 50
// 4b 05 06.
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
// Length of the end record without its comment; the record's last two bytes give the comment's
// length.
constexpr std::size_t end_record_size = 22;

// Little-endian reads that fail instead of running past the buffer.
struct Bytes {
  std::string_view data;
  std::optional<std::uint64_t> read(std::size_t at, int width) const {
    // The subtraction comes after the test of `at`, so it cannot wrap, even for a huge offset
    // taken from a Zip64 record.
    if (at > data.size() || data.size() - at < static_cast<std::size_t>(width)) return std::nullopt;
    std::uint64_t v = 0;
    // Starts at the highest byte and shifts it up, so 50 4b 05 06 gives 0x06054b50. The cast keeps
    // bytes from 0x80 up from being sign-extended.
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
  }
};

// As find_directory returns it, offset and size lie inside the buffer, but count is just what the
// archive states.
struct Directory {
  std::uint64_t count = 0, size = 0, offset = 0;
};

// Searches backwards, so the signature nearest the end decides. Once it is found, a bad value
// behind it is an error and the search does not go on.
std::expected<Directory, std::string> find_directory(const Bytes& b) {
  if (b.data.size() < end_record_size) return std::unexpected(std::string("invalid Zip archive: no end of central directory"));
  // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
  const std::size_t lowest = b.data.size() > end_record_size + 0xffff ? b.data.size() - end_record_size - 0xffff : 0;
  // The test compares before it decrements, so the body sees size - 22 first and `lowest` last,
  // with no wrap at zero. For 100 bytes `at` starts at 79 and the offsets tried are 78 down to 0.
  for (std::size_t at = b.data.size() - end_record_size + 1; at-- > lowest;) {
    if (b.read(at, 4) != end_signature) continue;
    // The reads need no check: `at` is at most size - 22, and the furthest one ends at at + 20.
    Directory d{*b.read(at + 10, 2), *b.read(at + 12, 4), *b.read(at + 16, 4)};
    // A field with all bits set means that the real value did not fit and stands in the Zip64 end
    // record. One such field is enough to take all three from there.
    if (d.count == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff) {
      // The locator is 20 bytes long and directly precedes the end record. Testing `at < 20` first
      // keeps the subtraction from wrapping.
      if (at < 20 || b.read(at - 20, 4) != zip64_locator_signature)
        return std::unexpected(std::string("invalid Zip archive: missing Zip64 locator"));
      // Eight bytes into the locator (at - 20 + 8) stands the offset of the Zip64 end record.
      const auto z = b.read(at - 12, 8);
      if (!z || b.read(*z, 4) != zip64_end_signature)
        return std::unexpected(std::string("invalid Zip archive: bad Zip64 end of central directory"));
      // Total entry count, directory size and directory offset, 8 bytes each. The signature
      // matched, but the record may still be cut off by the end of the buffer, hence the test that
      // follows.
      auto count = b.read(*z + 32, 8), size = b.read(*z + 40, 8), offset = b.read(*z + 48, 8);
      if (!count || !size || !offset) return std::unexpected(std::string("invalid Zip archive: truncated Zip64 record"));
      d = {*count, *size, *offset};
    }
    // Written as a subtraction because offset + size could overflow with 64-bit values.
    // read_central_directory relies on this when it adds the two.
    if (d.offset > b.data.size() || d.size > b.data.size() - d.offset)
      return std::unexpected(std::string("invalid Zip archive: central directory outside the archive"));
    return d;
  }
  return std::unexpected(std::string("invalid Zip archive: no end of central directory"));
}

// Replaces the 32-bit sizes and offset that a Zip64 extra field carries.
void apply_zip64_extra(std::string_view extra, CentralEntry& e, bool usize64, bool csize64, bool offset64) {
  const Bytes x{extra};
  // The extra area is a chain of blocks, each a 2-byte id, a 2-byte length and the data. The loop
  // condition guarantees that both header reads succeed.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto id = *x.read(at, 2), len = *x.read(at + 2, 2);
    if (id == 0x0001) {
      // The block holds only the values whose 32-bit field was all ones, in the fixed order
      // uncompressed size, compressed size, offset. With only the first and last present, the
      // offset is at at + 12; with all three it is at at + 20.
      std::size_t p = at + 4;
      if (usize64) {
        // A value cut off by the end of the extra area leaves the 32-bit one in place.
        if (auto v = x.read(p, 8)) e.uncompressed_size = *v;
        p += 8;
      }
      // CentralEntry has no compressed size, so the value is only stepped over to reach the
      // offset.
      if (csize64) p += 8;
      if (offset64) {
        if (auto v = x.read(p, 8)) e.local_header_offset = *v;
      }
      return;
    }
    // Steps over a block of another kind. The 4 header bytes make the loop advance even when the
    // length is zero.
    at += 4 + len;
  }
}

// --- names ---------------------------------------------------------------

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> cp437_high{
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec,
    0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2,
    0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310,
    0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c,
    0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df,
    0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2,
    0x25a0, 0x00a0};

// --- the file system ---------------------------------------------------------

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
// Gives the same form as the errno overload, for example "Permission denied (os error 13)".
std::string os_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

using libarchive::Api;

// The reader's last error, as one line.
std::string reader_error(const Api& ar, archive* a) {
  // The library returns null when it has recorded no message, and a std::string must not be built
  // from null.
  const char* raw = ar.error_string(a);
  std::string text = raw ? raw : "read error";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// An open reader; the library that made it must stay loaded until it is freed.
struct ArchiveDeleter {
  // Null only in an empty ArchivePtr, for which unique_ptr does not call the deleter.
  decltype(Api::read_free) free = nullptr;
  void operator()(archive* a) const { free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Owns one descriptor, with -1 for none. It must not be copied, since both copies would close the
// same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Repeats until everything is written, because write may take only part: if 4096 of 65536 bytes go
// out, the next round continues with the remaining 61440.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    // A signal arrived before any byte was written, so the same range is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(os_error(errno));
    // Without this, a write that takes nothing would repeat forever.
    if (w == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Copies the current entry's data into a new file (mode 0666 less the umask) through `buf`.
// A symbolic link entry becomes a regular file holding its target's text.
std::expected<void, std::string> copy_entry(const Api& ar, archive* a, archive_entry* e, int fd,
                                            std::vector<char>& buf) {
  // No link is created on disk, so later entries cannot be led out of the staging directory
  // through one. A missing target gives an empty file.
  if (ar.entry_filetype(e) == AE_IFLNK) {
    const char* link = ar.entry_symlink(e);
    const std::string_view text = link ? link : "";
    return write_all(fd, text.data(), text.size());
  }
  for (;;) {
    // Zero marks the end of the entry, so `buf` must not be empty: a read of zero bytes would look
    // like the end. Any negative result, warnings included, fails the entry.
    const la_ssize_t n = ar.read_data(a, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) return std::unexpected(reader_error(ar, a));
    if (auto w = write_all(fd, buf.data(), static_cast<std::size_t>(n)); !w) return w;
  }
}

// One entry of the archive as an archive of its own: the archive's bytes, then a central
// directory that holds only that entry's record, then its end record. The reader walks
// an archive in the order of the entries' data; handed one entry at a time, it reads
// them in the order of the central directory, each by the record the directory holds.
class OneEntryView {
 public:
  OneEntryView(std::string_view archive_bytes, const CentralEntry& entry) : archive_(archive_bytes) {
    const std::string_view record = archive_bytes.substr(entry.record_offset, entry.record_size);
    const std::size_t comment = *Bytes{record}.read(32, 2);
    // The record's comment becomes 20 zero bytes: the reader takes the 20 bytes before the
    // end record for a Zip64 locator when they look like one, and they must be ours.
    tail_.assign(record.substr(0, record.size() - comment));
    tail_[32] = 20;
    tail_[33] = 0;
    tail_.append(20, '\0');
    const auto size = static_cast<std::uint32_t>(tail_.size());
    const auto offset = static_cast<std::uint32_t>(archive_bytes.size());
    tail_ += std::string_view("PK\x05\x06\0\0\0\0\x01\0\x01\0", 12);
    for (const std::uint32_t v : {size, offset})
      for (int i = 0; i < 4; ++i) tail_ += static_cast<char>(v >> (8 * i) & 0xff);
    tail_ += std::string_view("\0\0", 2);
  }

  // Whether the archive is small enough for the 32-bit fields of the end record.
  static bool fits(std::string_view archive_bytes) { return archive_bytes.size() < 0xffffffff; }

  // Opens `reader` (with the ZIP format set) on this view.
  int open(const Api& ar, archive* reader) {
    ar.read_set_read_callback(reader, &OneEntryView::read);
    ar.read_set_seek_callback(reader, &OneEntryView::seek);
    ar.read_set_skip_callback(reader, &OneEntryView::skip);
    ar.read_set_callback_data(reader, this);
    return ar.read_open1(reader);
  }

 private:
  std::int64_t size() const { return static_cast<std::int64_t>(archive_.size() + tail_.size()); }

  static la_ssize_t read(archive*, void* self, const void** buffer) {
    auto& v = *static_cast<OneEntryView*>(self);
    const auto split = static_cast<std::int64_t>(v.archive_.size());
    if (v.pos_ < split) {
      *buffer = v.archive_.data() + v.pos_;
    } else if (v.pos_ < v.size()) {
      *buffer = v.tail_.data() + (v.pos_ - split);
    } else {
      return 0;
    }
    const std::int64_t n = (v.pos_ < split ? split : v.size()) - v.pos_;
    v.pos_ += n;
    return static_cast<la_ssize_t>(n);
  }
  static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
    auto& v = *static_cast<OneEntryView*>(self);
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? v.pos_ : v.size();
    if (offset < -base || offset > v.size() - base) return ARCHIVE_FATAL;
    v.pos_ = base + offset;
    return v.pos_;
  }
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    auto& v = *static_cast<OneEntryView*>(self);
    const std::int64_t n = std::clamp<std::int64_t>(request, 0, v.size() - v.pos_);
    v.pos_ += n;
    return n;
  }

  std::string_view archive_;
  std::string tail_;
  std::int64_t pos_ = 0;
};

// Puts the unpacked directory in place of the program's directory in one step.
std::expected<void, std::string> swap_into_place(const std::string& staging, const std::string& program_dir) {
  // lstat does not follow links, so even a dangling link at this path counts as present and takes
  // the exchange below. On a first deployment nothing is there and a plain rename is enough.
  struct stat st {};
  if (::lstat(program_dir.c_str(), &st) != 0) {
    if (::rename(staging.c_str(), program_dir.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  // Both names change over in one atomic step, so the program's path exists at every moment.
  // Afterwards `staging` names the former content, which is what the removal below deletes.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, program_dir.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(os_error(errno));
  std::error_code ignored;  // what is left is removed by the next deployment's clean start
  fs::remove_all(staging, ignored);
  return {};
}

// The folder a bundle is unpacked in, beside the program directories. Its name holds a
// backslash, which no program id may, so it is never a program's directory; and it is
// short, so that it fits wherever a program id fits. Deployments come one at a time.
constexpr std::string_view staging_suffix = "\\unpacking";
constexpr std::string_view staging_name = ".\\unpacking";

// Removes what an unpack that never ended (the agent stopped in the middle) left in the
// programs directory, whichever program it was for, so that it holds no space.
void remove_unfinished_unpacks(const std::string& base) {
  // A base directory that is missing or cannot be read sets `ec`, and the loop ends without a
  // report.
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The match does not look at the program id, so two unpacks under the same base must not
    // overlap: the later one would sweep away the staging directory of the earlier.
    if (name.starts_with('.') && name.ends_with(staging_suffix)) {
      std::error_code ignored;  // what cannot go now is tried again by the next deployment
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Unpacks every entry into `staging`; log lines name the paths under `program_dir`.
class Extraction {
 public:
  Extraction(const std::string& program_id, const std::string& program_dir, const std::string& staging)
      : id_(program_id), program_dir_(program_dir), staging_(staging) {}

  std::expected<void, Failure> run(std::string_view archive_bytes) {
    auto directory = read_central_directory(archive_bytes);
    if (!directory) return open_failed(directory.error());
    if (!OneEntryView::fits(archive_bytes)) return open_failed("the archive is larger than 4 GiB");
    const std::vector<CentralEntry>& entries = *directory;
    // Declared before any reader, so that the library outlives them.
    std::shared_ptr<const Api> library;
    if (!entries.empty()) {
      auto loaded = libarchive::load();
      if (!loaded) return open_failed(loaded.error());
      library = std::move(*loaded);
      ar_ = library.get();
    }
    log::info(target, "Starting file extraction to '{}' for program {}", program_dir_, id_);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (auto done = entry(archive_bytes, i, entries[i]); !done) return done;
    return {};
  }

 private:
  // Failure carries no text, so the reason has to be logged here, before it is lost.
  std::expected<void, Failure> open_failed(std::string_view why) const {
    log::error(target, "Failed to open ZIP archive for program {}: {}", id_, why);
    return std::unexpected(Failure{});
  }
  std::expected<void, Failure> get_failed(std::size_t index, std::string_view why) const {
    log::error(target, "Failed to get file at index {} from zip for program {}: {}", index, id_, why);
    return std::unexpected(Failure{});
  }

  std::expected<void, Failure> entry(std::string_view archive_bytes, std::size_t index, const CentralEntry& stored) {
    OneEntryView view(archive_bytes, stored);  // declared before the reader, which reads it
    ArchivePtr reader(ar_->read_new(), ArchiveDeleter{ar_->read_free});
    if (!reader) return get_failed(index, "out of memory");
    archive* a = reader.get();
    ar_->read_support_format_zip_seekable(a);
    if (view.open(*ar_, a) != ARCHIVE_OK) return get_failed(index, reader_error(*ar_, a));
    archive_entry* e = nullptr;
    const int r = ar_->read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return get_failed(index, "the entry cannot be read from its central directory record");
    // A warning is only about the reader's own name conversion; names are read from the directory.
    if (r < ARCHIVE_WARN) return get_failed(index, reader_error(*ar_, a));
    if (ar_->entry_is_encrypted(e)) return get_failed(index, "encrypted entries are not supported");
    if (ar_->entry_size_is_set(e) && ar_->entry_filetype(e) != AE_IFLNK &&
        static_cast<std::uint64_t>(ar_->entry_size(e)) != stored.uncompressed_size)
      return get_failed(index, "the entry does not match its central directory record");

    const std::string name = decode_entry_name(stored);
    const auto enclosed = enclosed_name(name);
    if (!enclosed) {
      log::info(target, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, id_);
      return {};
    }
    // Logged as the archive names it, under the program directory; written where it leads.
    const fs::path shown = program_dir_ + "/" + *enclosed;
    const fs::path actual = fs::path(staging_) / resolved_relative_path(*enclosed);
    if (name.ends_with('/') || name.ends_with('\\')) return directory(shown, actual);
    return file(a, e, shown, actual);
  }

  std::expected<void, Failure> directory(const fs::path& shown, const fs::path& actual) const {
    log::info(target, "Creating directory: '{}' for program {}", shown.string(), id_);
    std::error_code ec;
    // A directory that already exists is no error, so repeated entries, or one already made as a
    // file's parent, are fine.
    fs::create_directories(actual, ec);
    if (ec) {
      log::error(target, "Failed to create directory '{}': {}", shown.string(), os_error(ec));
      return std::unexpected(Failure{});
    }
    return {};
  }

  std::expected<void, Failure> file(archive* a, archive_entry* e, const fs::path& shown, const fs::path& actual) {
    struct stat st {};
    // An archive may hold a file without an entry for its directory, or with that entry further
    // on.
    if (::stat(actual.parent_path().c_str(), &st) != 0) {
      std::error_code ec;
      fs::create_directories(actual.parent_path(), ec);
      if (ec) {
        log::error(target, "Failed to create parent directory '{}': {}", shown.parent_path().string(), os_error(ec));
        return std::unexpected(Failure{});
      }
    }
    log::info(target, "Extracting file: '{}' for program {}", shown.string(), id_);
    // O_TRUNC lets a later entry of the same name replace the earlier one. O_NOFOLLOW makes the
    // open fail if the last part of the path is a link. Permission bits stored in the archive are
    // not applied.
    Fd out{::open(actual.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (out.fd < 0) {
      log::error(target, "Failed to create file '{}': {}", shown.string(), os_error(errno));
      return std::unexpected(Failure{});
    }
    // On the heap: the blocking thread's stack stays shallow.
    if (buf_.empty()) buf_.resize(64 * 1024);
    auto copied = copy_entry(*ar_, a, e, out.fd, buf_);
    // Closed by hand because some file systems report a failed write only at close. The exchange
    // to -1 keeps the destructor from closing the number again; after a failed copy the destructor
    // does the closing.
    if (copied && ::close(std::exchange(out.fd, -1)) != 0) copied = std::unexpected(os_error(errno));
    if (!copied) {
      log::error(target, "Failed to copy content to file '{}': {}", shown.string(), copied.error());
      return std::unexpected(Failure{});
    }
    return {};
  }

  // References to the caller's strings, which must outlive this object.
  const std::string& id_;
  const std::string& program_dir_;
  const std::string& staging_;
  const Api* ar_ = nullptr;  // set once the archive has an entry
  std::vector<char> buf_;    // one entry's data at a time
};

// The extraction as a job for the blocking pool.
struct Unpack {
  // The job owns its strings, so it does not depend on the coroutine's parameters, and `body`
  // keeps the archive bytes alive while they are read.
  std::string base, id, body;
  std::expected<void, Failure> operator()() const { return ZipManager::extract_bundle(base, id, body); }
};

}  // namespace

std::expected<std::vector<CentralEntry>, std::string> read_central_directory(std::string_view archive_bytes) {
  const Bytes b{archive_bytes};
  auto d = find_directory(b);
  if (!d) return std::unexpected(d.error());
  std::vector<CentralEntry> out;
  std::size_t at = d->offset;
  const std::size_t end = d->offset + d->size;
  for (std::uint64_t i = 0; i < d->count; ++i) {
    if (at + 46 > end || b.read(at, 4) != central_signature)
      return std::unexpected(fmt::format("invalid Zip archive: bad central directory record {}", i));
    const auto flags = *b.read(at + 8, 2);
    const auto csize = *b.read(at + 20, 4), usize = *b.read(at + 24, 4);
    const auto name_len = *b.read(at + 28, 2), extra_len = *b.read(at + 30, 2), comment_len = *b.read(at + 32, 2);
    const auto offset = *b.read(at + 42, 4);
    if (at + 46 + name_len + extra_len + comment_len > end)
      return std::unexpected(fmt::format("invalid Zip archive: central directory record {} runs past its end", i));
    CentralEntry e{std::string(archive_bytes.substr(at + 46, name_len)), (flags & 0x0800) != 0, usize, offset, at,
                   static_cast<std::size_t>(46 + name_len + extra_len + comment_len)};
    apply_zip64_extra(archive_bytes.substr(at + 46 + name_len, extra_len), e, usize == 0xffffffff,
                      csize == 0xffffffff, offset == 0xffffffff);
    out.push_back(std::move(e));
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

std::string decode_entry_name(const CentralEntry& entry) {
  if (entry.utf8) return entry.raw_name;
  std::string out;
  // ASCII passes through unchanged and higher bytes index the table from 0x80: 0x81 takes element
  // 1, U+00FC, and is appended as the two bytes c3 bc.
  for (unsigned char c : entry.raw_name) platform::text::append_utf8(out, c < 0x80 ? c : cp437_high[c - 0x80]);
  return out;
}

std::optional<std::string> enclosed_name(std::string_view name) {
  // A NUL would cut the path short in the C calls that later receive it.
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  long depth = 0;
  // Running up to and including size() lets the last part be handled; without a further slash,
  // `end` becomes size() and the next `i` ends the loop.
  for (std::size_t i = 0; i <= name.size();) {
    const std::size_t end = std::min(name.find('/', i), name.size());
    const auto part = name.substr(i, end - i);
    if (part == "..") {
      // Tested at every step and not just at the end: "../a" finishes at depth 0 but passes
      // through -1. "a/../b" goes 1, 0, 1 and is accepted.
      if (--depth < 0) return std::nullopt;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = end + 1;
  }
  return std::string(name);
}

// Expects a name that enclosed_name has accepted. Empty parts vanish along with ".", so
// "a/./b//c/../d" becomes "a/b/d".
std::string resolved_relative_path(std::string_view enclosed) {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i <= enclosed.size();) {
    const std::size_t end = std::min(enclosed.find('/', i), enclosed.size());
    const auto part = enclosed.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out;
  for (auto p : parts) out += out.empty() ? std::string(p) : fmt::format("/{}", p);
  return out;
}

std::expected<void, std::error_code> ZipManager::recreate_directory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(ec);
  }
  // Creates one level only, so the parent directory must already exist.
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
  // Empty text stays empty, so a path built on it remains relative; with a slash added it would
  // start at the root.
  if (text.empty() || text.ends_with('/') || text.ends_with('\\')) return std::string(text);
  return std::string(text) + "/";
}

std::string ZipManager::get_program_base_path() { return ensure_trailing_slash(settings::programs_dir); }

std::expected<void, Failure> ZipManager::extract_bundle(const std::string& base_path, const std::string& program_id,
                                                        std::string_view archive_bytes) {
  const std::string base = ensure_trailing_slash(base_path);
  const std::string program_dir = base + program_id;
  log::info(target, "Preparing bundle directory at '{}'", program_dir);
  if (!platform::text::is_valid_utf8(program_dir)) {
    log::error(target, "Program path is not valid UTF-8: {}", program_dir);
    return std::unexpected(Failure{});
  }
  // Unpacked beside the program's directory, on the same file system, then swapped in.
  const std::string staging = base + std::string(staging_name);
  remove_unfinished_unpacks(base);
  if (auto made = recreate_directory(staging); !made) {
    log::error(target, "Failed to recreate directory '{}': {}", program_dir, os_error(made.error()));
    return std::unexpected(Failure{});
  }
  auto extracted = Extraction(program_id, program_dir, staging).run(archive_bytes);
  if (extracted) {
    if (auto placed = swap_into_place(staging, program_dir); !placed) {
      log::error(target, "Failed to recreate directory '{}': {}", program_dir, placed.error());
      extracted = std::unexpected(Failure{});
    }
  }
  if (!extracted) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return extracted;
  }
  log::info(target, "File extraction complete for program {}", program_id);
  return {};
}

boost::asio::awaitable<std::expected<void, Failure>> ZipManager::download_and_extract_zip(std::string program_id,
                                                                                         std::string bundle_url) {
  co_return co_await download_and_extract_zip_into(get_program_base_path(), std::move(program_id),
                                                   std::move(bundle_url));
}

boost::asio::awaitable<std::expected<void, Failure>> ZipManager::download_and_extract_zip_into(
    std::string base_path, std::string program_id, std::string bundle_url, DownloadBounds bounds) {
  log::info(target, "About to process bundle file for program {}", program_id);
  // That folder holds the log positions of every program: unpacking would empty it.
  if (program_id == manifest::log_positions_folder) {
    log::error(target, "Program id '{}' names the folder of the log positions; its bundle is not unpacked",
               program_id);
    co_return std::unexpected(Failure{});
  }
  http::HttpRequest request;
  request.url = bundle_url;
  request.timeout = bounds.head;
  request.body_idle_timeout = bounds.idle;
  request.body_limit = download_size_limit;
  request.keep_head_on_body_error = true;  // the status is judged before the body
  auto answer = co_await http::http_request(std::move(request));
  if (!answer) {
    log::error(target, "Failed to download ZIP from {}: {}", bundle_url, answer.error());
    co_return std::unexpected(Failure{});
  }
  if (answer->status < 200 || answer->status > 299) {
    log::error(target, "Failed to download ZIP: {} returned status {} {}", bundle_url, answer->status,
               http::reason_phrase(answer->status));
    co_return std::unexpected(Failure{});
  }
  if (answer->body_error) {
    log::error(target, "Failed to read bytes from HTTP response: {}", *answer->body_error);
    co_return std::unexpected(Failure{});
  }
  log::info(target, "Bundle downloaded successfully for program {}", program_id);
  // The file-system work blocks: keep it off the runtime's workers. A named function
  // object, since g++ 12 mishandles a lambda that init-captures a coroutine parameter.
  Unpack unpack{std::move(base_path), std::move(program_id), std::move(answer->body)};
  co_return co_await platform::run_blocking(std::move(unpack));
}

}  // namespace corvane::parts::deploy::bundle
