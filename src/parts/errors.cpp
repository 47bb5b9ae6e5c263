/*
 * Turns an error code into its number, its fixed sentence and the joined line "KVT-E10000 - ...",
 * and ends the process on a fatal error. The number and the sentence come from two separate
 * switches over the same enum, so a new code needs a case in both. No state is kept. The fatal
 * path takes finished text instead of a code, so a caller that wants the numbered form passes in
 * the result of report.
 */
#include "parts/errors.hpp"

#include "platform/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace corvane::parts::errors {
namespace {

// The numbers are written out and do not follow from the enum's order, so moving an enumerator
// leaves them unchanged.
int number(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidCredentials: return 10000;
    case ErrorCode::AuthUnknown: return 10002;
    case ErrorCode::ArchitectureUnsupported: return 10003;
    case ErrorCode::OperatingSystemUnsupported: return 10004;
    case ErrorCode::OperatingSystemUndetected: return 10005;
    case ErrorCode::FingerprintFailed: return 10006;
    case ErrorCode::ConfigMalformed: return 10007;
    case ErrorCode::ConfigMissingAgentId: return 10008;
    case ErrorCode::ConfigMissingAgentSecret: return 10009;
    case ErrorCode::RelayConfigNotifyFailed: return 10010;
    case ErrorCode::SystemStateNotifyFailed: return 10011;
    case ErrorCode::WireguardDownFailed: return 10012;
    case ErrorCode::WireguardUpFailed: return 10013;
    case ErrorCode::InterfaceCheckFailed: return 10014;
    case ErrorCode::WireguardConfigFetchFailed: return 10015;
    case ErrorCode::JsonDecodeFailed: return 10016;
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer; it
  // shares the number of AuthUnknown.
  return 10002;
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole run.
std::string_view message(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidCredentials: return "The provided agent ID and secret are not correct.";
    case ErrorCode::AuthUnknown: return "Unhandled/unknown authentication error.";
    case ErrorCode::ArchitectureUnsupported:
      return "The architecture is compatible to run the binary but not compatible to proceed with Vornalt.";
    case ErrorCode::OperatingSystemUnsupported:
      return "The operating system is compatible to run the binary but not compatible to proceed with Vornalt.";
    case ErrorCode::OperatingSystemUndetected: return "Could not detect the operating system.";
    case ErrorCode::FingerprintFailed: return "Could not compute the machine fingerprint due to WMI or otherwise.";
    case ErrorCode::ConfigMalformed: return "The configuration YAML file is malformed or missing.";
    case ErrorCode::ConfigMissingAgentId: return "The configuration YAML file is missing the agent ID key.";
    case ErrorCode::ConfigMissingAgentSecret: return "The configuration YAML file is missing the Agent secret key.";
    case ErrorCode::RelayConfigNotifyFailed:
      return "Cannot notify the server that changes have been made locally related to the implementation of relay "
             "configurations";
    case ErrorCode::SystemStateNotifyFailed: return "Cannot notify the server of the local system state.";
    case ErrorCode::WireguardDownFailed: return "Could not bring down the Wireguard interface.";
    case ErrorCode::WireguardUpFailed: return "Could not bring up the Wireguard interface.";
    case ErrorCode::InterfaceCheckFailed: return "Could not check if the interface in question existed.";
    case ErrorCode::WireguardConfigFetchFailed:
      return "Could not make successful API request to get latest Wireguard config.";
    case ErrorCode::JsonDecodeFailed: return "Could not decode response as valid JSON.";
  }
  // For a value outside the enum the text is empty, and report gives "KVT-E10002 - " with nothing
  // after the dash.
  return {};
}

std::string code_text(ErrorCode code) { return fmt::format("KVT-E{}", number(code)); }

std::string report(ErrorCode code) { return fmt::format("{} - {}", code_text(code), message(code)); }

// _exit skips atexit handlers, static destructors and the flushing of stdio buffers, so whatever a
// caller needs written or released must be done before this call.
void fatal_error(std::string_view msg) {
  platform::log::error("corvane::parts::errors", "Error: {}", msg);
  ::_exit(1);
}

}  // namespace corvane::parts::errors
