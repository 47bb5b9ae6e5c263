#include "parts/config.hpp"

#include "parts/errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace corvane::parts::config {
namespace {

using errors::ErrorCode;

// Serialises the two setters of this process; each re-reads the file under it.
std::mutex g_rewrite_mutex;

bool is_text_scalar(const YAML::Node& node) { return node && node.IsScalar(); }

// Emits a node keeping the quoting of scalars: quoted texts stay quoted.
void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null: out << YAML::Null; break;
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!") out << YAML::DoubleQuoted << node.Scalar();
      else out << node.Scalar();
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        emit_node(out, kv.first);
        out << YAML::Value;
        emit_node(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Undefined: out << YAML::Null; break;
  }
}

std::expected<YAML::Node, std::string> parse_document(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(buf.str());
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (docs.size() > 1) return std::unexpected(std::string("more than one YAML document"));
  if (docs.empty() || docs[0].IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!docs[0].IsMap()) return std::unexpected(std::string("top level is not a mapping"));
  return docs[0];
}

}  // namespace

std::expected<AgentConfig, std::string> AgentConfig::try_read(const std::filesystem::path& path) {
  auto doc = parse_document(path);
  if (!doc) return std::unexpected(doc.error());
  return AgentConfig(path, *doc);
}

AgentConfig AgentConfig::read(const std::filesystem::path& path) {
  auto cfg = try_read(path);
  if (!cfg) errors::fatal_error(errors::report(ErrorCode::ConfigMalformed));
  return std::move(*cfg);
}

std::optional<std::string> AgentConfig::get_text(const std::string& key) const {
  const YAML::Node node = root_[key];
  if (!is_text_scalar(node)) return std::nullopt;
  return node.Scalar();
}

std::string AgentConfig::get_agent_id() const {
  auto v = get_text("agent_id");
  if (!v) errors::fatal_error(errors::report(ErrorCode::ConfigMissingAgentId));
  return *v;
}

std::string AgentConfig::get_agent_secret() const {
  auto v = get_text("agent_secret");
  if (!v) errors::fatal_error(errors::report(ErrorCode::ConfigMissingAgentSecret));
  return *v;
}

std::uint16_t AgentConfig::get_http_port() const {
  const YAML::Node node = root_["http_port"];
  // Only a plain (unquoted) integer scalar counts.
  if (!is_text_scalar(node) || node.Tag() == "!") return default_http_port;
  const std::string& text = node.Scalar();
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return default_http_port;
  if (value < 1 || value > 65535) return default_http_port;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> AgentConfig::get_device_name() const { return get_text("device_name"); }

void AgentConfig::set_device_name(const std::string& name) const { (void)rewrite({{"device_name", name}}, true); }

std::expected<void, std::string> AgentConfig::set_noise_keypair(const std::string& private_hex,
                                                                 const std::string& public_hex) const {
  return rewrite({{"noise_private_key", private_hex}, {"noise_public_key", public_hex}}, false);
}

std::expected<void, std::string> AgentConfig::rewrite(const std::vector<std::pair<std::string, std::string>>& keys,
                                                      bool fatal) const {
  auto fail = [&](std::string_view what) -> std::expected<void, std::string> {
    const std::string text = fmt::format("{} - {}", errors::code_text(ErrorCode::ConfigMalformed), what);
    if (fatal) errors::fatal_error(text);
    return std::unexpected(text);
  };

  std::lock_guard lock(g_rewrite_mutex);
  // Start from the file as it is now, so a key that another writer set meanwhile survives;
  // fall back to this reading when the file cannot be read back.
  YAML::Node map;
  if (auto fresh = parse_document(path_)) map = *fresh;
  else if (root_.IsMap()) map = YAML::Clone(root_);
  else return fail("Could not deserialize config into map");

  YAML::Emitter out;
  try {
    out << YAML::BeginMap;
    for (const auto& kv : map) {
      const std::string key = kv.first.Scalar();
      bool replaced = false;
      for (const auto& [k, _] : keys) replaced = replaced || k == key;
      if (replaced) continue;
      out << YAML::Key;
      emit_node(out, kv.first);
      out << YAML::Value;
      emit_node(out, kv.second);
    }
    for (const auto& [k, v] : keys) out << YAML::Key << k << YAML::Value << YAML::DoubleQuoted << v;
    out << YAML::EndMap;
  } catch (const YAML::Exception&) {
    return fail("Could not serialize updated config");
  }
  if (!out.good()) return fail("Could not serialize updated config");

  std::string text = out.c_str();
  text += '\n';
  struct stat st{};
  const unsigned mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (!atomic_write_file(path_, text, mode)) return fail("Failed to write updated config to file");
  return {};
}

std::expected<void, std::string> atomic_write_file(const std::filesystem::path& path, std::string_view content,
                                                   unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::filesystem::path tmp =
      path.parent_path() / fmt::format(".{}.tmp.{}.{:x}", path.filename().string(), ::getpid(), rng());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", tmp.string(), std::strerror(errno)));
  auto cleanup = [&](std::string what) -> std::expected<void, std::string> {
    const int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", what, std::strerror(saved)));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write failed");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) return cleanup("chmod failed");
  if (::fsync(fd) != 0) return cleanup("fsync failed");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("close failed: {}", std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("rename failed: {}", std::strerror(saved)));
  }
  const std::string dir = path.parent_path().empty() ? "." : path.parent_path().string();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace corvane::parts::config
