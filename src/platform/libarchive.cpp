/*
 * Opens the library on demand and fills a table of function pointers that all current holders
 * share. `load` hands out the live table if there is one, and otherwise opens the library, binds
 * every function and publishes the table only when none is missing. A weak reference remembers it,
 * so the last holder's release closes the library.
 */
#include "platform/libarchive.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

namespace corvane::platform::libarchive {
namespace {

// The library's file name with its ABI version, from the build's libarchive.
constexpr const char* soname = VORNALT_LIBARCHIVE_SONAME;

// Owns the handle. The shared pointer is created as Loaded, so this destructor runs even when the
// last holder has only a pointer to Api.
struct Loaded : Api {
  void* handle = nullptr;
  explicit Loaded(void* h) : handle(h) {}
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() { ::dlclose(handle); }
};

std::mutex loader_mutex;
std::weak_ptr<const Api> current;  // guarded by loader_mutex

template <class F>
bool bind(void* handle, const char* name, F& fn) {
  void* p = ::dlsym(handle, name);
  fn = reinterpret_cast<F>(p);
  return p != nullptr;
}

// The name of the first function the library lacks, or nullptr.
const char* bind_all(Loaded& l) {
  const char* missing = nullptr;
  // After the first failure the remaining calls do nothing and their pointers stay null; `load`
  // then discards the whole table.
  auto need = [&](const char* name, auto& fn) {
    if (!missing && !bind(l.handle, name, fn)) missing = name;
  };
  need("archive_read_new", l.read_new);
  need("archive_read_free", l.read_free);
  need("archive_read_support_format_zip_seekable", l.read_support_format_zip_seekable);
  need("archive_read_open_memory", l.read_open_memory);
  need("archive_read_set_read_callback", l.read_set_read_callback);
  need("archive_read_set_seek_callback", l.read_set_seek_callback);
  need("archive_read_set_skip_callback", l.read_set_skip_callback);
  need("archive_read_set_callback_data", l.read_set_callback_data);
  need("archive_read_open1", l.read_open1);
  need("archive_read_next_header", l.read_next_header);
  need("archive_read_data", l.read_data);
  need("archive_error_string", l.error_string);
  need("archive_entry_filetype", l.entry_filetype);
  need("archive_entry_is_encrypted", l.entry_is_encrypted);
  need("archive_entry_size", l.entry_size);
  need("archive_entry_size_is_set", l.entry_size_is_set);
  need("archive_entry_symlink", l.entry_symlink);
  return missing;
}

}  // namespace

std::expected<std::shared_ptr<const Api>, std::string> load() {
  std::lock_guard lock(loader_mutex);
  if (auto api = current.lock()) return api;
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read at once, since dlerror reports the most recent failure; it may return null.
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load {}: {}", soname, why ? why : "unknown error"));
  }
  // From here the handle has an owner, so the early return below also closes the library.
  auto api = std::make_shared<Loaded>(handle);
  if (const char* missing = bind_all(*api)) return std::unexpected(fmt::format("{} lacks {}", soname, missing));
  current = api;
  return api;
}

bool loaded() {
  // RTLD_NOLOAD never loads the library, but a handle it returns adds a reference, which the
  // dlclose below gives back.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace corvane::platform::libarchive
