#include "parts/config.hpp"

#include "support/child.hpp"
#include "support/read_only.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

using corvane::parts::config::AgentConfig;
using test_support::run_in_child;
using test_support::TempDir;

namespace {

AgentConfig config_of(const TempDir& dir, const std::string& text) {
  return AgentConfig::read(dir.write("default.yml", text));
}

}  // namespace

TEST(Config, TextKeysReadAnyScalarAsText) {
  TempDir dir;
  struct Case {
    std::string yaml;
    std::optional<std::string> id;
  };
  for (const auto& c : std::vector<Case>{
           {"agent_id: abc", "abc"},
           {"agent_id: 12345", "12345"},
           {"agent_id: 1.5", "1.5"},
           {"agent_id: true", "true"},
           {"agent_id: \"007\"", "007"},
           {"agent_id: 'null'", "null"},
           {"agent_id: ~", std::nullopt},
           {"agent_id: null", std::nullopt},
           {"agent_id:", std::nullopt},
           {"agent_id: [a]", std::nullopt},
           {"agent_id: {a: b}", std::nullopt},
           {"other: x", std::nullopt},
       }) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(config_of(dir, c.yaml + "\n").get_text("agent_id"), c.id);
  }
}

TEST(Config, HttpPort) {
  TempDir dir;
  struct Case {
    std::string value;
    std::uint16_t port;
  };
  for (const auto& c : std::vector<Case>{{"8080", 8080},
                                         {"1", 1},
                                         {"65535", 65535},
                                         {"65536", 8523},
                                         {"0", 8523},
                                         {"-1", 8523},
                                         {"abc", 8523},
                                         {"[80]", 8523},
                                         {"80.5", 8523},
                                         {"\"8080\"", 8523},
                                         {"~", 8523},
                                         {"99999999999999999999", 8523}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(config_of(dir, "http_port: " + c.value + "\n").get_http_port(), c.port);
  }
  EXPECT_EQ(config_of(dir, "agent_id: a\n").get_http_port(), 8523);
}

TEST(Config, EmptyOrNullDocumentIsAnEmptyMapping) {
  TempDir dir;
  for (const char* text : {"", "\n", "~\n", "---\n", "# only a comment\n"}) {
    SCOPED_TRACE(text);
    auto cfg = config_of(dir, text);
    EXPECT_EQ(cfg.get_device_name(), std::nullopt);
    EXPECT_EQ(cfg.get_http_port(), 8523);
  }
}

TEST(Config, FaultsAreFatalWithTheirNumberedReports) {
  TempDir dir;
  const std::string malformed = "ERROR: Error: KVT-E10007 - The configuration YAML file is malformed or missing.\n";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::function<void(const AgentConfig&)> use;
    std::string line_end;
  };
  const auto nothing = [](const AgentConfig&) {};
  const std::vector<Case> cases{
      {"missing file", std::nullopt, nothing, malformed},
      {"not yaml", "a: [b\n", nothing, malformed},
      {"two documents", "a: 1\n---\nb: 2\n", nothing, malformed},
      {"top-level list", "- a\n", nothing, malformed},
      {"top-level scalar", "hello\n", nothing, malformed},
      {"no agent_id", "agent_secret: s\n", [](const AgentConfig& c) { c.get_agent_id(); },
       "ERROR: Error: KVT-E10008 - The configuration YAML file is missing the agent ID key.\n"},
      {"agent_id a list", "agent_id: [1]\n", [](const AgentConfig& c) { c.get_agent_id(); },
       "ERROR: Error: KVT-E10008 - The configuration YAML file is missing the agent ID key.\n"},
      {"no agent_secret", "agent_id: a\n", [](const AgentConfig& c) { c.get_agent_secret(); },
       "ERROR: Error: KVT-E10009 - The configuration YAML file is missing the Agent secret key.\n"},
      {"empty file then agent_id", "", [](const AgentConfig& c) { c.get_agent_id(); },
       "ERROR: Error: KVT-E10008 - The configuration YAML file is missing the agent ID key.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "case.yml";
    std::filesystem::remove(path);
    if (c.file) dir.write("case.yml", *c.file);
    auto r = run_in_child([&] { c.use(AgentConfig::read(path)); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.ends_with(c.line_end)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Config, RewriteKeepsOtherKeysAndTypesAndDropsComments) {
  TempDir dir;
  const auto path = dir.write("default.yml",
                              "# device settings\nagent_id: 12345   # numeric id\nagent_secret: \"s\"\n"
                              "http_port: 8080\nflag: true\nquoted_number: \"42\"\n"
                              "nested:\n  list: [1, two, \"3\"]\n  map: {k: v}\n");
  AgentConfig::read(path).set_device_name("Line 3");
  const std::string text = TempDir::read(path);
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  auto after = AgentConfig::read(path);
  EXPECT_EQ(after.get_device_name(), "Line 3");
  EXPECT_EQ(after.get_agent_id(), "12345");
  EXPECT_EQ(after.get_http_port(), 8080);
  const YAML::Node root = YAML::LoadFile(path.string());
  EXPECT_EQ(root["flag"].as<bool>(), true);
  EXPECT_EQ(root["quoted_number"].Tag(), "!") << "a quoted text stays a text";
  EXPECT_EQ(root["nested"]["list"][1].as<std::string>(), "two");
  EXPECT_EQ(root["nested"]["list"][2].Tag(), "!");
  EXPECT_EQ(root["nested"]["map"]["k"].as<std::string>(), "v");
}

TEST(Config, DeviceNamesThatLookLikeOtherTypesStayTexts) {
  TempDir dir;
  const auto path = dir.write("default.yml", "agent_id: a\n");
  for (const std::string& name : std::vector<std::string>{"123", "true", "null", "~", "a: b", "- x", "", "#hash", "multi\nline", "ünï"}) {
    SCOPED_TRACE(name);
    AgentConfig::read(path).set_device_name(name);
    EXPECT_EQ(AgentConfig::read(path).get_device_name(), name);
  }
}

TEST(Config, SettersDoNotLoseEachOthersKeys) {
  TempDir dir;
  const auto path = dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
  // Both read before either writes, as a deployment and the terminal identity may.
  auto first = AgentConfig::read(path);
  auto second = AgentConfig::read(path);
  first.set_device_name("dev");
  ASSERT_TRUE(second.set_noise_keypair("aa", "bb"));
  auto after = AgentConfig::read(path);
  EXPECT_EQ(after.get_device_name(), "dev");
  EXPECT_EQ(after.get_text("noise_private_key"), "aa");
  EXPECT_EQ(after.get_text("noise_public_key"), "bb");

  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        if (i % 2) AgentConfig::read(path).set_device_name("d" + std::to_string(j));
        else ASSERT_TRUE(AgentConfig::read(path).set_noise_keypair("k" + std::to_string(j), "p"));
      }
    });
  for (auto& w : writers) w.join();
  after = AgentConfig::read(path);
  EXPECT_EQ(after.get_agent_secret(), "s");
  EXPECT_EQ(after.get_device_name(), "d19");
  EXPECT_EQ(after.get_text("noise_private_key"), "k19");
  // No temporary file is left beside the configuration.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Config, RewriteKeepsTheFileMode) {
  TempDir dir;
  const auto path = dir.write("default.yml", "agent_id: a\n");
  ::chmod(path.c_str(), 0640);
  AgentConfig::read(path).set_device_name("x");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Config, UnwritableDirectory) {
  TempDir dir;
  const auto path = dir.write("default.yml", "agent_id: a\n");
  auto keypair = run_in_child([&] {
    if (!test_support::make_read_only(dir.path())) ::_exit(3);
    auto r = AgentConfig::read(path).set_noise_keypair("a", "b");
    std::fputs(r ? "ok" : r.error().c_str(), stdout);
    std::fflush(stdout);
  });
  ASSERT_EQ(keypair.exit_status, 0);
  EXPECT_EQ(keypair.out, "KVT-E10007 - Failed to write updated config to file");
  auto r = run_in_child([&] {
    if (!test_support::make_read_only(dir.path())) ::_exit(3);
    AgentConfig::read(path).set_device_name("x");
  });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.ends_with("ERROR: Error: KVT-E10007 - Failed to write updated config to file\n")) << r.err;
  EXPECT_EQ(TempDir::read(path), "agent_id: a\n");
}
