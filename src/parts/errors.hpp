#pragma once
// Numbered fatal error codes and the function that logs one and ends the process.
#include <string>
#include <string_view>

namespace corvane::parts::errors {

enum class ErrorCode {
  InvalidCredentials,
  AuthUnknown,
  ArchitectureUnsupported,
  OperatingSystemUnsupported,
  OperatingSystemUndetected,
  FingerprintFailed,
  ConfigMalformed,
  ConfigMissingAgentId,
  ConfigMissingAgentSecret,
  RelayConfigNotifyFailed,
  SystemStateNotifyFailed,
  WireguardDownFailed,
  WireguardUpFailed,
  InterfaceCheckFailed,
  WireguardConfigFetchFailed,
  JsonDecodeFailed,
};

// The fixed message of a code (its display).
std::string_view message(ErrorCode code);
// "KVT-E" followed by the five-digit number.
std::string code_text(ErrorCode code);
// "{code} - {message}".
std::string report(ErrorCode code);

// Logs "Error: {message}" at error level and exits with status 1 at once.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace corvane::parts::errors
