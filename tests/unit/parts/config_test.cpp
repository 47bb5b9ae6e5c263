#include "parts/config.hpp"
#include "platform/text.hpp"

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

// Each call overwrites the same default.yml, so the tables can reuse one directory for their
// cases.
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
  // Plain scalars come back as they are spelled in the file, so 1.5 stays "1.5". Quoting decides
  // between text and null: 'null' is a text, while a plain null, ~ or an empty value counts as
  // absent. A list or mapping also gives nothing and does not fail.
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
  // Whatever is not a plain whole number from 1 to 65535 gives 8523 without an error. A quoted
  // "8080" is a text and so does not count, and the twenty-digit value must not wrap round into
  // the valid range.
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
  // These documents hold no mapping at all, yet they must behave like a file without keys and not
  // like the top-level scalar or list, which is fatal.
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
    bool directory = false;  // the path is a directory
  };
  // For these cases reading alone has to fail. The others read without trouble and fail only when
  // the required key is asked for, which is why an empty file gets as far as the agent ID report.
  const auto nothing = [](const AgentConfig&) {};
  const std::vector<Case> cases{
      {"missing file", std::nullopt, nothing, malformed},
      {"a directory", std::nullopt, nothing, malformed, true},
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
    // remove_all is used because an earlier case may have left a directory at this path, and a
    // case without a file needs the path to be free.
    std::filesystem::remove_all(path);
    if (c.file) dir.write("case.yml", *c.file);
    if (c.directory) std::filesystem::create_directories(path);
    // A fault ends the process, so it has to happen in a child for the test run to survive it.
    auto r = run_in_child([&] { c.use(AgentConfig::read(path)); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.ends_with(c.line_end)) << r.err;
    // One newline means one report: a fault must not be logged a second time on its way out.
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
  // The setter writes the parsed document out again instead of editing the text, so comments are
  // lost while keys and values stay.
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  auto after = AgentConfig::read(path);
  EXPECT_EQ(after.get_device_name(), "Line 3");
  EXPECT_EQ(after.get_agent_id(), "12345");
  EXPECT_EQ(after.get_http_port(), 8080);
  const YAML::Node root = YAML::LoadFile(path.string());
  EXPECT_EQ(root["flag"].as<bool>(), true);
  // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?". Checking the tag shows that
  // the quotes survived; otherwise "42" would turn into a number for the next reader.
  EXPECT_EQ(root["quoted_number"].Tag(), "!") << "a quoted text stays a text";
  EXPECT_EQ(root["nested"]["list"][1].as<std::string>(), "two");
  EXPECT_EQ(root["nested"]["list"][2].Tag(), "!");
  EXPECT_EQ(root["nested"]["map"]["k"].as<std::string>(), "v");
}

TEST(Config, DeviceNamesThatLookLikeOtherTypesStayTexts) {
  TempDir dir;
  const auto path = dir.write("default.yml", "agent_id: a\n");
  // Written without quotes, most of these would read back as a null, a mapping, a list or a
  // comment. The empty name has to come back as an empty text, not as a missing key.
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
  // second was read before dev was written. If its setter saved its own earlier reading, the
  // device name would disappear, so the change has to be applied to the file as it now stands.
  ASSERT_TRUE(second.set_noise_keypair("aa", "bb"));
  auto after = AgentConfig::read(path);
  EXPECT_EQ(after.get_device_name(), "dev");
  EXPECT_EQ(after.get_text("noise_private_key"), "aa");
  EXPECT_EQ(after.get_text("noise_public_key"), "bb");

  std::vector<std::thread> writers;
  // Four threads write names and four write keys, twenty times each, with a fresh reading for
  // every write. Without a lock around the whole read-change-write step, one kind of key could
  // overwrite the other with an older value.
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
  // The order between threads is open, but each thread ends on 19, so the last write of either
  // kind must carry 19.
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
  // A rewrite that puts a new file in place would give it the default mode, so 0640 has to be
  // carried over on purpose.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Config, UnwritableDirectory) {
  TempDir dir;
  const auto path = dir.write("default.yml", "agent_id: a\n");
  auto keypair = run_in_child([&] {
    // The limit is set inside the child so that the parent can still clean up. Status 3 marks a
    // failed set-up and cannot be mistaken for the 0 or 1 expected below.
    if (!test_support::make_read_only(dir.path())) ::_exit(3);
    auto r = AgentConfig::read(path).set_noise_keypair("a", "b");
    std::fputs(r ? "ok" : r.error().c_str(), stdout);
    // Flushed by hand so that the text gets out even if the child ends without the usual stdio
    // clean-up.
    std::fflush(stdout);
  });
  ASSERT_EQ(keypair.exit_status, 0);
  EXPECT_EQ(keypair.out, "KVT-E10007 - Failed to write updated config to file");
  // The same fault ends differently for the two setters: the key pair setter returns an error to
  // its caller, while the device name setter reports it and exits with 1.
  auto r = run_in_child([&] {
    if (!test_support::make_read_only(dir.path())) ::_exit(3);
    AgentConfig::read(path).set_device_name("x");
  });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.ends_with("ERROR: Error: KVT-E10007 - Failed to write updated config to file\n")) << r.err;
  EXPECT_EQ(TempDir::read(path), "agent_id: a\n");
}

namespace {

// A child that hangs is ended by the alarm, which counts as not exiting normally.
test_support::ChildResult run_guarded(const std::function<void()>& body) {
  // The alarm is set inside the child, so after ten seconds its signal ends only that process.
  return run_in_child([&] {
    ::alarm(10);
    body();
  });
}

// The value of a node with its type and tags, for comparing two readings.
std::string dump(const YAML::Node& n) {
  // A node with no tag is written like a plain one, so that difference alone does not make two
  // readings unequal.
  const std::string tag = n.Tag().empty() ? "?" : n.Tag();
  switch (n.Type()) {
    // Quoting keeps the content apart from the punctuation added here: the list [1, "3"] becomes
    // ?[?"1",!"3",], and a scalar holding a comma cannot pass for two items.
    case YAML::NodeType::Scalar: return tag + corvane::platform::text::debug_quoted(n.Scalar());
    case YAML::NodeType::Sequence: {
      std::string out = tag + "[";
      for (const auto& item : n) out += dump(item) + ",";
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::string out = tag + "{";
      // Pairs are written in the order in which the node holds them, so documents whose keys have
      // changed places do not compare equal.
      for (const auto& kv : n) out += dump(kv.first) + ":" + dump(kv.second) + ",";
      return out + "}";
    }
    default: return "~";
  }
}

// Builds nine levels in which each list names the one below nine times. Fully expanded, the last
// holds 9^9 = 387420489 scalars, though the text is under a kilobyte, so a reader has to stop
// before expanding it.
std::string nested_alias_bomb() {
  std::string text = "agent_id: a\nl0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    text += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 9; ++j) text += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  return text;
}

}  // namespace

TEST(Config, RewriteKeepsALinkAndWritesItsTarget) {
  TempDir dir;
  const auto target = dir.write("real/config.yml", "agent_id: a\n");
  ::chmod(target.c_str(), 0640);
  const auto link = dir / "default.yml";
  // The link is relative and resolves from its own directory, so it must be left as it is and not
  // be rewritten as a full path.
  std::filesystem::create_symlink("real/config.yml", link);
  AgentConfig::read(link).set_device_name("via link");
  // Replacing the path itself would turn the link into a plain file and leave the real
  // configuration stale. The write has to go to the file behind the link.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "real/config.yml");
  EXPECT_EQ(AgentConfig::read(target).get_device_name(), "via link");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing else may remain beside the target either, where a temporary file for it could have
  // been made.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), {}), 1);
}

TEST(Config, RewriteKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  TempDir dir;
  const auto path = dir.write("default.yml", "agent_id: a\n");
  // The ids differ from those of the running process, so a newly made file that was not handed
  // over would belong to root and fail the checks below.
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(AgentConfig::read(path).set_noise_keypair("aa", "bb"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(AgentConfig::read(path).get_text("noise_public_key"), "bb");
}

TEST(Config, ReadOnlyFileIsNotRewritten) {
  TempDir dir;
  const std::string text = "agent_id: a\n";
  // The directory stays writable, so replacing the file would still be possible. Its own mode of
  // 0444 has to stop the rewrite.
  const auto path = dir.write("default.yml", text);
  ::chmod(path.c_str(), 0444);
  auto keypair = AgentConfig::read(path).set_noise_keypair("aa", "bb");
  ASSERT_FALSE(keypair);
  EXPECT_EQ(keypair.error(), "KVT-E10007 - Failed to write updated config to file");
  auto r = run_guarded([&] { AgentConfig::read(path).set_device_name("x"); });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.ends_with("ERROR: Error: KVT-E10007 - Failed to write updated config to file\n")) << r.err;
  EXPECT_EQ(TempDir::read(path), text);
}

TEST(Config, RewriteKeepsEveryTag) {
  TempDir dir;
  const auto path = dir.write("default.yml",
                              "agent_id: !!str 123\n"
                              "flag: !!str true\n"
                              "secret: !secret value\n"
                              "custom: !<tag:example.com,2000:thing> v\n"
                              "prefixed: !!int \"7\"\n"
                              "map: !!map {x: !point 1}\n"
                              "list: !pair [1, !!str 2]\n"
                              "plain: 123\n"
                              "quoted: \"123\"\n"
                              "empty: !!str\n"
                              "nonspecific: ! 123\n"
                              "keys: {!!str 1: x, !k k: y}\n");
  // Taken before the rewrite, since this is what each value and tag is compared with afterwards.
  const YAML::Node before = YAML::LoadFile(path.string());
  AgentConfig::read(path).set_device_name("d");
  const std::string first = TempDir::read(path);
  const YAML::Node after = YAML::LoadFile(path.string());
  for (const char* key : {"agent_id", "flag", "secret", "custom", "prefixed", "map", "list", "plain", "quoted", "empty",
                          "nonspecific", "keys"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(dump(after[key]), dump(before[key])) << first;
  }
  // The short form !!str stands for this full tag, while a local tag such as !secret keeps its
  // short spelling. Losing the first would turn the agent ID into a plain number in the file.
  EXPECT_EQ(after["agent_id"].Tag(), "tag:yaml.org,2002:str");
  EXPECT_EQ(after["secret"].Tag(), "!secret");
  EXPECT_EQ(AgentConfig::read(path).get_agent_id(), "123");
  // A second rewrite writes the same text.
  AgentConfig::read(path).set_device_name("d");
  // Setting the same name again must change nothing, which shows that the written form is stable
  // and does not drift with each rewrite.
  EXPECT_EQ(TempDir::read(path), first);
}

TEST(Config, RewriteRefusesATextThatDoesNotReadBack) {
  TempDir dir;
  const std::string text = "agent_id: a\n";
  const auto path = dir.write("default.yml", text);
  // yaml-cpp's emitter writes U+FFFE as U+FFFD.
  auto r = AgentConfig::read(path).set_noise_keypair("\xEF\xBF\xBE", "bb");
  // A key that came back different from what was given would be of no use, so the setter compares
  // before it replaces the file and leaves the old text in place. Device names are treated more
  // leniently further down.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "KVT-E10007 - Could not serialize updated config");
  EXPECT_EQ(TempDir::read(path), text);
}

TEST(Config, HostileFilesAreRefusedOrKeptFaithfully) {
  struct Case {
    std::string name;
    std::string file;
    // nullopt: the reading is fatal with the malformed report; else the keys the file
    // holds after both rewrites, before the keys the rewrites add, as YAML text.
    std::optional<std::string> after;
  };
  const std::vector<Case> cases{
      {"self-referencing alias", "agent_id: a\nx: &a [*a]\n", std::nullopt},
      {"alias inside its own mapping", "agent_id: a\nx: &m {y: *m}\n", std::nullopt},
      {"nested alias bomb", nested_alias_bomb(), std::nullopt},
      {"a lone comma", ",", std::nullopt},
      {"a comma after a tag", "!a ,", std::nullopt},
      {"bytes that are not UTF-8", "agent_id: \xff\x18\n", std::nullopt},
      {"key beginning with FF FE", "agent_id: a\n\xff\xfek: 1\n", std::nullopt},
      {"UTF-16 byte-order mark", std::string("\xff\xfe" "a\0:\0 \0b\0\n\0", 12), std::nullopt},
      {"NUL byte", std::string("agent_id: a\0\n", 13), std::nullopt},
      {"nested too deeply", "agent_id: a\nx: " + std::string(100, '[') + std::string(100, ']') + "\n", std::nullopt},
      {"larger than a megabyte", "agent_id: a\nx: \"" + std::string(1 << 20, 'x') + "\"\n", std::nullopt},
      // yaml-cpp 0.7 ends an unclosed quoted scalar at the end of the file, later lines included.
      {"unclosed double quote at the end", "agent_id: a\nagent_secret: \"def\n", std::nullopt},
      {"unclosed double quote swallowing the next key", "agent_id: \"abc\nagent_secret: def\n", std::nullopt},
      {"unclosed single quote", "agent_id: a\nagent_secret: 'def\n", std::nullopt},
      {"closing quote escaped", "agent_id: a\nagent_secret: \"def\\\"\n", std::nullopt},
      {"closing quote doubled", "agent_id: a\nagent_secret: 'def''\n", std::nullopt},
      {"unclosed quote after a tag and an anchor", "agent_id: a\nx: !t &q \"v\n", std::nullopt},
      {"unclosed quoted key", "agent_id: a\n\"k: v\n", std::nullopt},
      {"alias within bounds is expanded", "agent_id: a\nbase: &b {x: 1, y: [2, \"3\"]}\ncopy: *b\n",
       "agent_id: a\nbase: {x: 1, y: [2, \"3\"]}\ncopy: {x: 1, y: [2, \"3\"]}\n"},
      {"escaped byte-order mark leading a key", "\"\\uFEFFk\": 1\nagent_id: a\n",
       "\"\\uFEFFk\": 1\nagent_id: a\n"},
      {"escapes that are code points", "agent_id: \"\\xff\\x18\"\n", "agent_id: \"\\xff\\x18\"\n"},
      {"plain text with a tab comes back quoted", "agent_id: a\tb\n", "agent_id: \"a\\tb\"\n"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" "agent_id: a\n", "agent_id: a\n"},
      {"closed quotes: doubled, escaped, over two lines, after an anchor, after a byte-order mark",
       "\xEF\xBB\xBF" "agent_id: 'it''s'\nk: \"a\\\"b\n c\"\nx: &q 'v #'\ny: *q\n",
       "agent_id: \"it's\"\nk: \"a\\\"b c\"\nx: \"v #\"\ny: \"v #\"\n"},
  };
  const std::string malformed = "ERROR: Error: KVT-E10007 - The configuration YAML file is malformed or missing.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.write("default.yml", c.file);
    auto r = run_guarded([&] {
      const auto cfg = AgentConfig::read(path);
      // The start-up rewrite of the terminal identity, then a deployment's.
      if (!cfg.set_noise_keypair("aa", "bb")) ::_exit(4);
      AgentConfig::read(path).set_device_name("d");
    });
    if (!c.after) {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_TRUE(r.err.ends_with(malformed)) << r.err;
      EXPECT_TRUE(TempDir::read(path) == c.file) << "the file is left alone";
      continue;
    }
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const YAML::Node expected =
        YAML::Load(*c.after + "noise_private_key: \"aa\"\nnoise_public_key: \"bb\"\ndevice_name: \"d\"\n");
    const std::string text = TempDir::read(path);
    EXPECT_EQ(dump(YAML::Load(text)), dump(expected)) << text;
  }
}

// A device name comes from the cloud: whatever text it holds, the process goes on.
// Texts are stored as they are, but for Unicode noncharacters, which YAML cannot hold
// (U+FFFD stands in); a name whose file would be too large to read is not stored.
TEST(Config, AnyDeviceNameIsStoredAndReadBackOrLeftOut) {
  TempDir dir;
  const auto path = dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: as given
  };
  // The name itself is below a megabyte, but each character grows from two octets to the four of
  // its escape, about 1.2 MB in the file. The limit therefore has to be checked on the written
  // text and not on the name.
  std::string c1_flood;
  for (int i = 0; i < 300000; ++i) c1_flood += "\xC2\x85";  // 600 KB, each written as "\x85"
  // The noncharacters are tried at both ends of the range U+FDD0 to U+FDEF and at the end of
  // planes 0, 1 and 16. The last case holds U+FDF0, just past the range, and a U+FFFD that was
  // there from the start; both have to stay.
  const std::vector<Case> cases{
      {std::string("nul\0inside", 10)}, {"bell\x07"}, {"esc\x1b[0m"}, {"del\x7f"}, {"tab\tcr\rlf\n"},
      {"nel\xC2\x85"}, {"c1\xC2\x9B"}, {"nbsp\xC2\xA0"}, {"line\xE2\x80\xA8sep"}, {"bom\xEF\xBB\xBF"},
      {"emoji \xF0\x9F\x98\x80"}, {" leading and trailing "}, {"\"quotes\" and \\back"}, {"*alias &anchor !tag"},
      {"%directive @at `tick"}, {"{flow} [seq]"}, {"--- doc ..."}, {"? q | lit > fold"},
      {"fffe\xEF\xBF\xBE", "fffe\xEF\xBF\xBD"},
      {"ffff\xEF\xBF\xBF.", "ffff\xEF\xBF\xBD."},
      {"fdd0\xEF\xB7\x90 fdef\xEF\xB7\xAF", "fdd0\xEF\xBF\xBD fdef\xEF\xBF\xBD"},
      {"plane1\xF0\x9F\xBF\xBE plane16\xF4\x8F\xBF\xBF", "plane1\xEF\xBF\xBD plane16\xEF\xBF\xBD"},
      {"kept \xEF\xB7\xB0 \xEF\xBF\xBD", "kept \xEF\xB7\xB0 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(corvane::platform::text::debug_quoted(c.name));
    // Run in a child because a failed rewrite could end the process; status 0 shows that the name
    // did not.
    const auto r = run_guarded([&] { AgentConfig::read(path).set_device_name(c.name); });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(AgentConfig::read(path).get_device_name(), c.stored.value_or(c.name));
    EXPECT_EQ(AgentConfig::read(path).get_agent_secret(), "s");
  }
  // Stores a known name first, so that the check at the end can show that the oversized one left
  // the old value in place and did not clear it.
  AgentConfig::read(path).set_device_name("before");
  const auto r = run_guarded([&] { AgentConfig::read(path).set_device_name(c1_flood); });
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("ERROR: The device name is not stored: the configuration file would be too large"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(AgentConfig::read(path).get_device_name(), "before");
}
