#pragma once
// Descriptive device facts for the authorization: uname output and kernel configuration.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace corvane::parts::system_info {

// Where the device facts come from; tests point these elsewhere.
struct DeviceFactPaths {
  std::filesystem::path ostype = "/proc/sys/kernel/ostype";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  std::filesystem::path etc_machine_id = "/etc/machine-id";
  std::filesystem::path boot_dir = "/boot";
  std::string uname_program = "uname";  // found through PATH
};

// The process's paths (the defaults above unless a test replaced them).
DeviceFactPaths& device_fact_paths();

// The complete standard output of `uname -a` and of `uname -r`, invalid UTF-8 replaced.
std::expected<std::pair<std::string, std::string>, std::string> get_uname_info();

// The text of "/boot/config-" followed by the trimmed release.
std::expected<std::string, std::string> get_kernel_config(std::string_view release);

}  // namespace corvane::parts::system_info
