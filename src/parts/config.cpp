#include "parts/config.hpp"

#include "parts/errors.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace corvane::parts::config {
namespace {

using errors::ErrorCode;

// Bounds on what a reading may cost: the file's size, the nesting depth, and the size of
// the tree once every alias is expanded (each node counts node_cost plus its texts).
constexpr std::size_t max_file_bytes = 1 << 20;
constexpr std::size_t max_depth = 64;
constexpr std::size_t max_expanded_cost = 1 << 20;
constexpr std::size_t node_cost = 16;

constexpr std::string_view target = "corvane::parts::config";
constexpr std::string_view too_large = "the configuration file would be too large";

// Serialises the two setters of this process; each re-reads the file under it.
std::mutex g_rewrite_mutex;

bool is_text_scalar(const YAML::Node& node) { return node && node.IsScalar(); }

// Text the reader keeps exactly as written: well-formed UTF-8 with no control character
// but tab, line feed and carriage return (a NUL near the start makes yaml-cpp guess
// UTF-16 or UTF-32), and no U+FFFE or U+FFFF (its emitter turns them into U+FFFD).
bool faithful_text(std::string_view text) {
  if (!platform::text::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0xEF && text.substr(i + 1, 2) == "\xBF\xBE") return false;
    if (c == 0xEF && text.substr(i + 1, 2) == "\xBF\xBF") return false;
  }
  return true;
}

struct Refused {
  std::string why;
};

// Whether the quoted scalar whose opening quote stands at `at` is closed before the end
// of the text. yaml-cpp 0.7 ends an unclosed one at the end of the input and reads it as
// whatever followed, later lines included.
bool quoted_scalar_closed(std::string_view text, std::size_t at) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;  // an escape: the next character is never the closing quote
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;  // '' stands for one '
      else return true;
    }
  }
  return false;
}

// Where the scalar of a node that begins at `at` begins: after its tag and anchor, and any
// blanks, line breaks and comments between them.
std::size_t scalar_start(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '#') {
      at = std::min(text.find('\n', at), text.size());
    } else if (c == '!' || c == '&') {
      at = std::min(text.find_first_of(" \t\r\n", at), text.size());
    } else {
      break;
    }
  }
  return at;
}

// Watches a parse and stops it (by throwing Refused) at a second document, at a quoted
// scalar that is never closed, at an alias that refers to the node it stands in, or when
// the tree grows too deep or, with every alias expanded, too large. So what yaml-cpp
// builds afterwards is the file's own finite tree of bounded size, and walking or
// emitting it is bounded too.
class ParseBudget final : public YAML::EventHandler {
 public:
  // The text as the parser's marks count it: without a UTF-8 byte-order mark.
  explicit ParseBudget(std::string_view text) : text_(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text) {}
  int documents() const { return documents_; }

  void OnDocumentStart(const YAML::Mark&) override {
    if (++documents_ > 1) throw Refused{"more than one YAML document"};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, 0); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto it = finished_.find(anchor);
    if (it == finished_.end()) throw Refused{"an alias refers to the node that holds it"};
    spend(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Plain scalars carry the tag "?"; quoted, block and explicitly tagged ones are looked at.
    if (tag != "?" && mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < text_.size()) {
      const std::size_t at = scalar_start(text_, static_cast<std::size_t>(mark.pos));
      if (at < text_.size() && (text_[at] == '"' || text_[at] == '\'') && !quoted_scalar_closed(text_, at))
        throw Refused{"a quoted scalar is not closed"};
    }
    leaf(anchor, tag.size() + value.size());
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(anchor, tag.size());
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(anchor, tag.size());
  }
  void OnMapEnd() override { close(); }

 private:
  void spend(std::size_t cost) {
    spent_ += cost;
    if (spent_ > max_expanded_cost) throw Refused{"the document expands too far"};
  }
  void leaf(YAML::anchor_t anchor, std::size_t text_bytes) {
    const std::size_t before = spent_;
    spend(node_cost + text_bytes);
    if (anchor) finished_[anchor] = spent_ - before;
  }
  void open(YAML::anchor_t anchor, std::size_t text_bytes) {
    if (open_.size() >= max_depth) throw Refused{"the document is nested too deeply"};
    open_.push_back({anchor, spent_});
    spend(node_cost + text_bytes);
  }
  void close() {
    const auto [anchor, before] = open_.back();
    open_.pop_back();
    if (anchor) finished_[anchor] = spent_ - before;
  }

  std::string_view text_;
  int documents_ = 0;
  std::size_t spent_ = 0;
  std::vector<std::pair<YAML::anchor_t, std::size_t>> open_;
  std::unordered_map<YAML::anchor_t, std::size_t> finished_;
};

// Parses text that must hold at most one document whose top level is a mapping (or
// nothing, read as an empty mapping), refusing what it cannot read faithfully or boundedly.
std::expected<YAML::Node, std::string> parse_text(const std::string& text) {
  if (text.size() > max_file_bytes) return std::unexpected(std::string("the file is too large"));
  if (!faithful_text(text)) return std::unexpected(std::string("the file is not printable UTF-8 text"));
  try {
    // A first pass over the events only; yaml-cpp's own LoadAll loops without end on
    // some malformed input (a lone ","), so the documents are counted here, at most two.
    std::istringstream events_in(text);
    YAML::Parser parser(events_in);
    ParseBudget budget(text);
    while (budget.documents() < 2 && parser.HandleNextDocument(budget)) {
    }
    YAML::Node doc = YAML::Load(text);
    if (!doc || doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!doc.IsMap()) return std::unexpected(std::string("top level is not a mapping"));
    return doc;
  } catch (const Refused& r) {
    return std::unexpected(r.why);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<YAML::Node, std::string> parse_document(const std::filesystem::path& path) {
  auto text = platform::fs::read_file(path, max_file_bytes);
  if (!text) return std::unexpected(text.error().display());
  return parse_text(*text);
}

// Emits a tag so that it reads back as the same tag: "!!name" for the core schema's,
// "!name" for a local one, "!<...>" for any other. "?" (none) and "!" (a quoted scalar's)
// are written by the caller.
void emit_tag(YAML::Emitter& out, const std::string& tag) {
  static constexpr std::string_view core = "tag:yaml.org,2002:";
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.starts_with(core)) out << YAML::SecondaryTag(tag.substr(core.size()));
  else if (tag.starts_with('!')) out << YAML::LocalTag(tag.substr(1));
  else out << YAML::VerbatimTag(tag);
}

// Emits a node with every alias expanded, keeping tags and the quoting of scalars: quoted
// texts stay quoted. The tree came from parse_text, so it is finite and shallow.
void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null: out << YAML::Null; break;
    case YAML::NodeType::Scalar:
      emit_tag(out, node.Tag());
      if (node.Tag() == "!") out << YAML::DoubleQuoted << node.Scalar();
      else out << node.Scalar();
      break;
    case YAML::NodeType::Sequence:
      emit_tag(out, node.Tag());
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      emit_tag(out, node.Tag());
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

// Whether yaml-cpp would read an untagged plain scalar as a text rather than as a
// boolean or a number; such a text may come back quoted without changing its type.
bool plain_reads_as_text(const std::string& text) {
  const YAML::Node node(text);
  bool b = false;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  return !(YAML::convert<bool>::decode(node, b) || YAML::convert<long long>::decode(node, i) ||
           YAML::convert<unsigned long long>::decode(node, u) || YAML::convert<double>::decode(node, d));
}

bool same_value(const YAML::Node& a, const YAML::Node& b);

// A node made in code has the empty tag, which means what "?" means in a parsed one.
std::string tag_of(const YAML::Node& node) { return node.Tag().empty() ? "?" : node.Tag(); }

bool same_tag(const YAML::Node& a, const YAML::Node& b) {
  const std::string ta = tag_of(a), tb = tag_of(b);
  if (ta == tb) return true;
  if (!a.IsScalar()) return (ta == "?" || ta == "!") && (tb == "?" || tb == "!");
  return ta == "?" && tb == "!" && plain_reads_as_text(a.Scalar());
}

bool same_entries(const std::vector<std::pair<YAML::Node, YAML::Node>>& entries, const YAML::Node& map) {
  if (!map.IsMap() || map.size() != entries.size()) return false;
  std::size_t i = 0;
  for (const auto& kv : map) {
    if (!same_value(entries[i].first, kv.first) || !same_value(entries[i].second, kv.second)) return false;
    ++i;
  }
  return true;
}

// Whether `b` (read back from emitted text) holds the same value as `a`: the same types,
// tags, texts and order.
bool same_value(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type() || !same_tag(a, b)) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar: return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (!same_value(*x, *y)) return false;
      return true;
    }
    case YAML::NodeType::Map: {
      std::vector<std::pair<YAML::Node, YAML::Node>> entries;
      for (const auto& kv : a) entries.emplace_back(kv.first, kv.second);
      return same_entries(entries, b);
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return true;
  }
  return false;
}

bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// The text as the emitter can write it: ill-formed UTF-8 and the Unicode noncharacters,
// which it would turn into U+FFFD on its own, become U+FFFD here already, so that the
// value written is the value read back.
std::string storable_text(std::string_view raw) {
  const std::string text = platform::text::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (is_noncharacter(c))
      platform::text::append_utf8(out, 0xFFFD);
    else
      out.append(text, i, len);
    i += len;
  }
  return out;
}

YAML::Node quoted_text(const std::string& text) {
  YAML::Node node(text);
  node.SetTag("!");
  return node;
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

void AgentConfig::set_device_name(const std::string& name) const {
  // The name comes from the cloud: one that the file cannot hold is left out, while a
  // fault of the file itself stays fatal.
  auto written = rewrite({{"device_name", storable_text(name)}}, false);
  if (written) return;
  if (written.error().kind() == RewriteError::Kind::TooLarge) {
    platform::log::error(target, "The device name is not stored: {}", too_large);
    return;
  }
  errors::fatal_error(written.error().display());
}

std::expected<AgentConfig::NoiseKeyTexts, std::string> AgentConfig::set_noise_keypair(
    const std::string& private_hex, const std::string& public_hex,
    const std::function<bool(const std::string&, const std::string&)>& usable) const {
  std::lock_guard lock(g_rewrite_mutex);
  if (usable) {
    if (auto fresh = parse_document(path_)) {
      const YAML::Node& map = *fresh;
      const YAML::Node stored_private = map["noise_private_key"];
      const YAML::Node stored_public = map["noise_public_key"];
      if (map.IsMap() && is_text_scalar(stored_private) && is_text_scalar(stored_public) &&
          usable(stored_private.Scalar(), stored_public.Scalar()))
        return NoiseKeyTexts{stored_private.Scalar(), stored_public.Scalar()};
    }
  }
  auto written = rewrite_locked({{"noise_private_key", private_hex}, {"noise_public_key", public_hex}}, false);
  if (!written) return std::unexpected(written.error().display());
  return NoiseKeyTexts{private_hex, public_hex};
}

std::expected<void, AgentConfig::RewriteError> AgentConfig::rewrite(const std::vector<std::pair<std::string, std::string>>& keys,
                                                                    bool fatal) const {
  std::lock_guard lock(g_rewrite_mutex);
  return rewrite_locked(keys, fatal);
}

std::expected<void, AgentConfig::RewriteError> AgentConfig::rewrite_locked(
    const std::vector<std::pair<std::string, std::string>>& keys, bool fatal) const {
  auto fail = [&](std::string_view what,
                  RewriteError::Kind kind = RewriteError::Kind::Failed) -> std::expected<void, RewriteError> {
    const std::string text = fmt::format("{} - {}", errors::code_text(ErrorCode::ConfigMalformed), what);
    if (fatal) errors::fatal_error(text);
    return std::unexpected(RewriteError(kind, text));
  };

  // Start from the file as it is now, so a key that another writer set meanwhile survives;
  // fall back to this reading when the file cannot be read back.
  YAML::Node map;
  if (auto fresh = parse_document(path_)) map = *fresh;
  else if (root_.IsMap()) map = root_;
  else return fail("Could not deserialize config into map");

  std::vector<std::pair<YAML::Node, YAML::Node>> entries;
  for (const auto& kv : map) {
    const bool replaced = kv.first.IsScalar() && std::ranges::any_of(keys, [&](const auto& k) {
                            return k.first == kv.first.Scalar();
                          });
    if (!replaced) entries.emplace_back(kv.first, kv.second);
  }
  for (const auto& [k, v] : keys) entries.emplace_back(YAML::Node(k), quoted_text(v));

  std::string text;
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& [k, v] : entries) {
      out << YAML::Key;
      emit_node(out, k);
      out << YAML::Value;
      emit_node(out, v);
    }
    out << YAML::EndMap;
    if (!out.good()) return fail("Could not serialize updated config");
    text = std::string(out.c_str(), out.size()) + "\n";
  } catch (const YAML::Exception&) {
    return fail("Could not serialize updated config");
  }
  if (text.size() > max_file_bytes) return fail(too_large, RewriteError::Kind::TooLarge);
  // Only a text that reads back to the same keys and values replaces the file.
  auto reread = parse_text(text);
  if (!reread || !same_entries(entries, *reread)) return fail("Could not serialize updated config");

  const platform::fs::ReplaceOptions options{.mode = 0600, .require_writable = true};
  if (!platform::fs::replace_file(path_, text, options)) return fail("Failed to write updated config to file");
  return {};
}

}  // namespace corvane::parts::config
