#pragma once
// libarchive, loaded while someone holds it. The library and what it pulls in (XML, ICU,
// compression, hash and ACL libraries: about 200 KiB of relocated pages) are mapped only
// while a bundle is read, not for the whole life of an idle agent.
#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <memory>
#include <string>

namespace corvane::platform::libarchive {

// The functions that the bundle reader calls.
struct Api {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable = nullptr;
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_set_read_callback) read_set_read_callback = nullptr;
  decltype(&::archive_read_set_seek_callback) read_set_seek_callback = nullptr;
  decltype(&::archive_read_set_skip_callback) read_set_skip_callback = nullptr;
  decltype(&::archive_read_set_callback_data) read_set_callback_data = nullptr;
  decltype(&::archive_read_open1) read_open1 = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_is_encrypted) entry_is_encrypted = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
};

// The loaded library, shared by every holder and unloaded when the last one lets go. Every
// archive opened through it must be freed first. Fails with the loader's text.
std::expected<std::shared_ptr<const Api>, std::string> load();

// Whether the library is loaded now.
bool loaded();

}  // namespace corvane::platform::libarchive
