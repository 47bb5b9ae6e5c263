/*
 * Checks how a Noise key pair is loaded from a YAML config or made and stored there when the
 * config has no usable one. The fixture gives each test a directory of its own with a single
 * default.yml and collects log lines through the process-wide sink. A test writes the file, passes
 * a freshly read configuration to load_or_create, then compares the returned keys with the file's
 * text and the log. The case with an unwritable directory runs in a child process and reports back
 * through its standard output.
 */
#include "parts/terminal_identity.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "support/child.hpp"
#include "support/read_only.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <thread>
#include <optional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace ti = corvane::parts::terminal_identity;
namespace vlog = corvane::platform::log;
using corvane::platform::text::to_hex;
using corvane::parts::config::AgentConfig;

namespace {

class IdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep test runs that share the temporary directory from
    // meeting in one path.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("vornalt-identity-{}-{}", ::getpid(), std::random_device{}());
    std::filesystem::create_directories(dir_);
    // The sink is global and captures this, so TearDown has to replace it before the fixture is
    // destroyed.
    vlog::set_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    vlog::set_sink({});
    std::error_code ec;
    // A directory left without write permission could not be emptied, so the owner's rights come
    // back first. Both calls take an error_code, which keeps a failed clean-up from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path write(const std::string& text) {
    const auto p = dir_ / "default.yml";
    std::ofstream(p) << text;
    return p;
  }
  // Returns the raw text, so a comparison shows a rewrite even when the parsed values would be
  // equal.
  std::string read() const {
    std::ifstream in(dir_ / "default.yml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string stored(const char* key) const {
    return YAML::LoadFile((dir_ / "default.yml").string())[key].as<std::string>();
  }
  // Matches the end of a line, so whatever the logger puts in front is ignored; the newline makes
  // the text run to the very end.
  bool logged(std::string_view tail) const {
    for (const auto& l : lines_)
      if (l.ends_with(std::string(tail) + "\n")) return true;
    return false;
  }

  std::filesystem::path dir_;
  std::vector<std::string> lines_;
};

// 64 digits spell the 32 bytes of a key. Upper case fails here, although the loader accepts it in
// a stored value.
bool lower_hex_64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

constexpr std::string_view malformed = "ERROR: Noise identity in config is malformed; regenerating";
constexpr std::string_view enrolled = "INFO: Enrolled a new Noise identity for the terminal capability";
constexpr std::string_view persist_failed = "ERROR: Failed to persist Noise identity; will retry next authenticate";

}  // namespace

TEST_F(IdentityTest, CreatesStoresAndThenReturnsTheSamePair) {
  const auto path = write("agent_id: a\nagent_secret: s\n");
  auto first = ti::load_or_create(AgentConfig::read(path));
  ASSERT_TRUE(first);
  EXPECT_TRUE(logged(enrolled));
  EXPECT_FALSE(logged(malformed));
  EXPECT_TRUE(lower_hex_64(stored("noise_private_key")));
  EXPECT_EQ(stored("noise_private_key"), to_hex(first->private_key));
  EXPECT_EQ(stored("noise_public_key"), to_hex(first->public_key));
  EXPECT_EQ(stored("agent_id"), "a");
  // Deriving the public key again proves that the two halves belong together, which equal stored
  // and returned values alone would not.
  EXPECT_EQ(*terminal::public_key_of(first->private_key), first->public_key);

  // Without this the enrolment line of the first call would make the emptiness check below fail.
  lines_.clear();
  const std::string before = read();
  auto second = ti::load_or_create(AgentConfig::read(path));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(read(), before);

  auto hex = ti::ensure_public_key_hex(AgentConfig::read(path));
  ASSERT_TRUE(hex);
  EXPECT_TRUE(lower_hex_64(*hex));
  EXPECT_EQ(*hex, to_hex(first->public_key));
}

TEST_F(IdentityTest, CallersThatFoundNoPairEndWithTheOneStoredFirst) {
  // Both configurations were read before either stored a pair, as two authorize calls at
  // start-up may be; the second must give the first's pair, not store one of its own.
  const auto path = write("agent_id: a\nagent_secret: s\n");
  const auto early = AgentConfig::read(path);
  const auto late = AgentConfig::read(path);
  auto first = ti::load_or_create(early);
  ASSERT_TRUE(first);
  const std::string after_first = read();
  auto second = ti::load_or_create(late);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(read(), after_first);
  // One enrolment line for two calls shows that the second caller took over the stored pair.
  EXPECT_EQ(std::ranges::count_if(lines_, [](const std::string& l) { return l.ends_with(std::string(enrolled) + "\n"); }),
            1);

  // The same from threads racing on fresh files.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Writing truncates the file, so the pair of the previous round is gone and both threads start
    // without one.
    const auto racing = write(fmt::format("agent_id: a{}\nagent_secret: s\n", round));
    std::optional<terminal::AgentKeypair> got[2];
    {
      // Each thread fills only its own slot, and the jthread destructors join at the closing
      // brace, so the slots are read without a lock.
      std::jthread a([&] { got[0] = ti::load_or_create(AgentConfig::read(racing)); });
      std::jthread b([&] { got[1] = ti::load_or_create(AgentConfig::read(racing)); });
    }
    ASSERT_TRUE(got[0] && got[1]);
    EXPECT_EQ(got[0]->private_key, got[1]->private_key);
    EXPECT_EQ(stored("noise_private_key"), to_hex(got[0]->private_key));
  }
}

TEST_F(IdentityTest, StoredValuesTable) {
  // Filler digits, not a generated pair: a kept case expects exactly these back.
  const std::string priv(64, 'a'), pub(64, 'b');
  struct Case {
    const char* name;
    std::string yaml;
    bool kept;          // the stored pair is returned unchanged
    bool logs_malformed;
  };
  // Values that are present as text but do not decode to 32 bytes are logged as malformed:
  // dropping two digits leaves 62, or 31 bytes, and adding "00" gives 66, or 33 bytes. A missing
  // key or a mapping counts as no pair, so a new one is enrolled without that line.
  const std::vector<Case> cases{
      {"lower case", "noise_private_key: " + priv + "\nnoise_public_key: " + pub + "\n", true, false},
      {"upper case", "noise_private_key: " + std::string(64, 'A') + "\nnoise_public_key: \"" + std::string(64, 'B') + "\"\n",
       true, false},
      {"odd length", "noise_private_key: " + priv + "a\nnoise_public_key: " + pub + "\n", false, true},
      {"31 bytes", "noise_private_key: " + priv.substr(2) + "\nnoise_public_key: " + pub + "\n", false, true},
      {"33 bytes", "noise_private_key: " + priv + "\nnoise_public_key: " + pub + "00\n", false, true},
      {"not hexadecimal", "noise_private_key: " + std::string(64, 'g') + "\nnoise_public_key: " + pub + "\n", false, true},
      {"empty texts", "noise_private_key: ''\nnoise_public_key: ''\n", false, true},
      {"only the public key", "noise_public_key: " + pub + "\n", false, false},
      {"only the private key", "noise_private_key: " + priv + "\n", false, false},
      {"a key that is a mapping", "noise_private_key: {a: 1}\nnoise_public_key: " + pub + "\n", false, false},
      {"no keys", "agent_id: x\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // The row without keys brings its own agent_id line, so its text is left out to keep the key
    // from appearing twice.
    const auto path = write("agent_id: x\n" + (c.yaml.starts_with("agent_id") ? std::string() : c.yaml));
    auto kp = ti::load_or_create(AgentConfig::read(path));
    ASSERT_TRUE(kp);
    EXPECT_EQ(logged(malformed), c.logs_malformed);
    if (c.kept) {
      // The upper-case row passes too, because its digits decode to the same bytes and to_hex
      // writes lower case.
      EXPECT_EQ(to_hex(kp->private_key), priv);
      EXPECT_EQ(to_hex(kp->public_key), pub);
      EXPECT_FALSE(logged(enrolled));
      continue;
    }
    EXPECT_TRUE(logged(enrolled));
    EXPECT_EQ(stored("noise_private_key"), to_hex(kp->private_key));
    EXPECT_EQ(stored("noise_public_key"), to_hex(kp->public_key));
    EXPECT_TRUE(lower_hex_64(stored("noise_public_key")));
    EXPECT_EQ(*terminal::public_key_of(kp->private_key), kp->public_key);
    // Storing the new keys must keep the other settings of the file.
    EXPECT_EQ(stored("agent_id"), "x");
  }
}

TEST_F(IdentityTest, UnwritableConfigStillGivesAPairAndLogsThePersistFailure) {
  const auto path = write("agent_id: a\n");
  auto r = test_support::run_in_child([&] {
    // A status of its own tells a failed set-up from the 0 that the parent expects.
    if (!test_support::make_read_only(dir_)) ::_exit(3);
    // Lines gathered in the child's memory would not reach the parent, so they go to the output
    // that the parent searches.
    vlog::set_sink([](std::string_view line) { std::fputs(std::string(line).c_str(), stdout); });
    auto first = ti::ensure_public_key_hex(AgentConfig::read(path));
    auto second = ti::ensure_public_key_hex(AgentConfig::read(path));
    std::printf("key1=%s\nkey2=%s\n", first ? first->c_str() : "none", second ? second->c_str() : "none");
    std::fflush(stdout);
  });
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string(persist_failed) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(std::string(enrolled)), std::string::npos) << r.out;
  const auto k1 = r.out.find("key1="), k2 = r.out.find("key2=");
  ASSERT_NE(k1, std::string::npos);
  ASSERT_NE(k2, std::string::npos);
  // The key starts after the five characters of "key1=". Had the child printed "none", these 64
  // characters would fail the hexadecimal check.
  const std::string key1 = r.out.substr(k1 + 5, 64), key2 = r.out.substr(k2 + 5, 64);
  EXPECT_TRUE(lower_hex_64(key1));
  // Nothing was stored, so each call makes another pair.
  EXPECT_NE(key1, key2);
  EXPECT_EQ(read(), "agent_id: a\n");
}

TEST(IdentityHex, Codec) {
  // Both letter cases decode, while an odd digit count, a letter beyond f and a leading space are
  // refused instead of being skipped or cut short.
  EXPECT_EQ(ti::from_hex("00ABff"), (terminal::Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(ti::from_hex(""), terminal::Bytes{});
  EXPECT_FALSE(ti::from_hex("abc"));
  EXPECT_FALSE(ti::from_hex("0g"));
  EXPECT_FALSE(ti::from_hex(" 0a"));
}
