/*
 * Sends hand-built requests through WebServer::handle_request and checks the status, headers, body
 * and log lines, then calls the path, content type, app label and entity tag helpers directly.
 * Routed requests run as coroutines that the test waits for, so the response and its log lines can
 * be inspected straight afterwards. Fixture-based tests share a scratch assets directory, found
 * through an environment variable, and a captured log. The logo tests depend on what is stored in
 * that directory, so their order of upload, fetch and delete matters. The expected values are
 * mostly tables of near misses that pin down exact matching.
 */
#include "web_server/server.hpp"

#include "parts/assets.hpp"
#include "web_server/apps.hpp"
#include "web_server/embedded.hpp"
#include "web_server/header_logo.hpp"
#include "web_server/web_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace hs = corvane::platform::http_server;
namespace ws = corvane::web_server;
using corvane::parts::cc::cc_global::ConnectionMode;
using web_test::request;
using web_test::run;

namespace {

// Gives the first header whose name matches exactly, case included. Nothing means the header is
// absent, which stays distinct from an empty value. A repeated header would go unseen here, so
// callers that care also check the header count.
std::optional<std::string> header_of(const hs::Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

// Each call wraps the mode in a new lock bound to the runtime's executor, so requests in these
// tests share no mode object.
ws::SharedConnectionMode mode_of(ConnectionMode m) {
  return std::make_shared<corvane::platform::async::Locked<ConnectionMode>>(corvane::platform::io().get_executor(), m);
}

class Router : public web_test::AssetsDirTest {
 protected:
  // Sends no headers and an empty scripted body, and blocks until the handler has finished. Tests
  // that need headers or a body call handle_request themselves.
  hs::Response get(std::string method, std::string target, ConnectionMode m = ConnectionMode::Autonomous) {
    return run(ws::WebServer::handle_request(request(std::move(method), std::move(target)), mode_of(m)));
  }
};

}  // namespace

TEST(RequestPath, TargetForms) {
  struct Case {
    std::string target, path;
  };
  // The query is cut at the first question mark, so "/assets/x.js?v=1?w=2" gives "/assets/x.js".
  // Percent escapes and doubled slashes stay as they are. An absolute target loses its scheme and
  // host, while targets with no path, such as "host:80" or "*", give an empty string.
  const std::vector<Case> cases{
      {"/", "/"},
      {"/state?x=1", "/state"},
      {"/a%20b?q", "/a%20b"},
      {"//index.html", "//index.html"},
      {"/assets/x.js?v=1?w=2", "/assets/x.js"},
      {"http://device:8523/state?x", "/state"},
      {"127.0.0.1:8523", ""},
      {"host:80", ""},
      {"a:", ""},
      {"*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ws::request_path(c.target), c.path);
  }
}

TEST(ContentTypes, ByTextAfterTheLastDot) {
  struct Case {
    std::string path, type;
  };
  // The match is case-sensitive and takes everything after the last dot: "/dir.js/file" yields
  // "js/file", which is no known type. A path without a dot is matched whole, which is why plain
  // "js" counts as JavaScript. Unknown endings, .svg and .ico among them, fall back to
  // application/octet-stream.
  const std::vector<Case> cases{
      {"/assets/app.js", "application/javascript"}, {"/a.css", "text/css"},
      {"/favicon-32x32.png", "image/png"},           {"/x.jpg", "image/jpeg"},
      {"/x.jpeg", "image/jpeg"},                     {"/index.html", "text/html"},
      {"/m.json", "application/json"},               {"/favicon.ico", "application/octet-stream"},
      {"/vite.svg", "application/octet-stream"},     {"/README", "application/octet-stream"},
      {"/x.JS", "application/octet-stream"},         {"/archive.tar.css", "text/css"},
      {"/dir.js/file", "application/octet-stream"},  {"js", "application/javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ws::content_type_for(c.path), c.type);
  }
}

TEST_F(Router, PathsMethodsAndNearMisses) {
  const auto index = *ws::BUILD_DIR.get_file("index.html");
  struct Case {
    std::string method, target;
    unsigned status;
    std::optional<std::string> content_type;  // nothing: no header at all
    std::string body;
  };
  const std::string plain = "text/plain; charset=utf-8";
  // The root path serves the index without a Content-Type, whereas "/index.html" has one. The root
  // and "/state" answer alike for the methods tried, but the logo path depends on the method:
  // unlisted or lower-case ones get 405. Deleting a logo that isn't there still succeeds, with
  // removed set to false. A trailing slash makes a different path and ends in the plain 404.
  const std::vector<Case> cases{
      {"GET", "/", 200, std::nullopt, std::string(index)},
      {"POST", "/?x=1", 200, std::nullopt, std::string(index)},
      {"GET", "/index.html", 200, "text/html", std::string(index)},
      {"GET", "/index.html?cache=no", 200, "text/html", std::string(index)},
      {"GET", "//index.html", 404, std::nullopt, "Not Found"},
      {"GET", "/Index.html", 404, std::nullopt, "Not Found"},
      {"GET", "/index.html/", 404, std::nullopt, "Not Found"},
      {"GET", "/state", 200, std::nullopt, R"({"state":"offline"})"},
      {"POST", "/state", 200, std::nullopt, R"({"state":"offline"})"},
      {"DELETE", "/state?x", 200, std::nullopt, R"({"state":"offline"})"},
      {"GET", "http://device/state", 200, std::nullopt, R"({"state":"offline"})"},
      {"GET", "/state/", 404, std::nullopt, "Not Found"},
      {"GET", "/State", 404, std::nullopt, "Not Found"},
      {"GET", "/device-assets/header-logo", 404, plain, "No header logo set"},
      {"HEAD", "/device-assets/header-logo?v=abc", 404, plain, "No header logo set"},
      {"DELETE", "/device-assets/header-logo", 200, "application/json", R"({"ok":true,"removed":false})"},
      {"PATCH", "/device-assets/header-logo", 405, plain, "Method not allowed"},
      {"OPTIONS", "/device-assets/header-logo", 405, plain, "Method not allowed"},
      {"TRACE", "/device-assets/header-logo", 405, plain, "Method not allowed"},
      {"get", "/device-assets/header-logo", 405, plain, "Method not allowed"},
      {"BREW", "/device-assets/header-logo", 405, plain, "Method not allowed"},
      {"GET", "/device-assets/header-logo/", 404, std::nullopt, "Not Found"},
      {"GET", "/device-assets/", 404, std::nullopt, "Not Found"},
      {"GET", "/no-such-file.js", 404, std::nullopt, "Not Found"},
      {"GET", "", 404, std::nullopt, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto r = get(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body_bytes(), c.body);
    if (c.content_type) {
      // With exactly one header present, the lookup below cannot hide an extra one.
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(header_of(r, "Content-Type"), c.content_type);
    } else {
      EXPECT_TRUE(r.headers.empty());
    }
  }
  // The logged path keeps its leading slashes as requested, without normalisation.
  EXPECT_TRUE(logged("ERROR: File not found: //index.html"));
  EXPECT_TRUE(logged("ERROR: File not found: /no-such-file.js"));
}

TEST_F(Router, StateFollowsTheConnectionMode) {
  EXPECT_EQ(get("GET", "/state", ConnectionMode::Online).body, R"({"state":"online"})");
  EXPECT_EQ(get("GET", "/state", ConnectionMode::Autonomous).body, R"({"state":"offline"})");
}

TEST_F(Router, EveryEmbeddedFileIsServedWithItsType) {
  // An empty file list would let the loop below pass without checking anything.
  ASSERT_FALSE(ws::BUILD_DIR.files.empty());
  for (const auto& f : ws::BUILD_DIR.files) {
    SCOPED_TRACE(std::string(f.path));
    // Embedded paths have no leading slash, so one is added to form the request target.
    const auto r = get("GET", "/" + std::string(f.path));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body_bytes(), f.content);
    // This only shows that the route uses content_type_for; the ContentTypes test pins the actual
    // values.
    EXPECT_EQ(header_of(r, "Content-Type"), std::string(ws::content_type_for(f.path)));
  }
}

TEST_F(Router, HeaderLogoRoundTripWithConditionalAnswers) {
  const std::string img = web_test::png(40, 20, 300);
  // The 300 bytes arrive as chunks of 100 and 200, so the handler has to join them before the
  // size, digest and later downloads can agree. PUT is used here, while other upload tests use
  // POST.
  auto post = run(ws::WebServer::handle_request(
      request("PUT", "/device-assets/header-logo", {}, web_test::ScriptedBody::of({img.substr(0, 100), img.substr(100)})),
      mode_of(ConnectionMode::Autonomous)));
  ASSERT_EQ(post.status, 200u) << post.body;
  EXPECT_EQ(header_of(post, "Content-Type"), "application/json");
  const auto doc = boost::json::parse(post.body).as_object();
  // A parsed Boost.JSON object keeps insertion order, so comparing this list checks the key order
  // in the text as well as the names.
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "mime", "ok", "sha256", "uploadedAt"}));
  EXPECT_EQ(doc.at("bytes").as_int64(), 300);
  const std::string sha = std::string(doc.at("sha256").as_string());
  // The logo's entity tag is the upload's hex digest in double quotes.
  const std::string etag = "\"" + sha + "\"";

  // Passing nothing leaves the header out altogether, unlike passing an empty string. The
  // lower-case name shows that the handler finds the header whatever its case.
  auto with_inm = [&](std::string method, std::optional<std::string> inm) {
    std::vector<hs::Header> h;
    if (inm) h.push_back({"if-none-match", *inm});
    return run(ws::WebServer::handle_request(request(std::move(method), "/device-assets/header-logo", h),
                                             mode_of(ConnectionMode::Autonomous)));
  };
  struct Case {
    std::string name, method;
    std::optional<std::string> inm;
    unsigned status;
  };
  // Only a value identical to the quoted digest gives 304. The weak form, the star and a list all
  // get the full answer, which is stricter than etag_matches, used for the app list.
  const std::vector<Case> cases{
      {"no header", "GET", std::nullopt, 200},
      {"the quoted digest", "GET", etag, 304},
      {"weak form", "GET", "W/" + etag, 200},
      {"star", "GET", "*", 200},
      {"a list holding it", "GET", "\"x\", " + etag, 200},
      {"digest without quotes", "GET", sha, 200},
      {"HEAD without header", "HEAD", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = with_inm(c.method, c.inm);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(header_of(r, "ETag"), etag);
      EXPECT_TRUE(r.body_bytes().empty());
      continue;
    }
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.name);
    // Comparing the whole list fixes both the set of headers and their order.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Content-Type-Options", "Content-Disposition",
                                               "Cache-Control", "ETag"}));
    EXPECT_EQ(header_of(r, "Content-Type"), "image/png");
    EXPECT_EQ(header_of(r, "ETag"), etag);
    if (c.method == "HEAD") {
      EXPECT_TRUE(r.body_bytes().empty());
      // HEAD sends no bytes but still reports the length a GET would have, here 300.
      EXPECT_EQ(r.head_content_length, img.size());
    } else {
      EXPECT_EQ(r.body_bytes(), img);
    }
  }

  // The bytes are copied into a string while the temporary response still exists. The first call
  // removes the logo uploaded above, so the second finds nothing and the GET after it gives 404.
  auto del = [&] { return std::string(get("DELETE", "/device-assets/header-logo").body_bytes()); };
  EXPECT_EQ(del(), R"({"ok":true,"removed":true})");
  EXPECT_EQ(del(), R"({"ok":true,"removed":false})");
  EXPECT_EQ(get("GET", "/device-assets/header-logo").status, 404u);
}

TEST_F(Router, StoredHeaderValuesThatCannotBeSentGiveAnEmptyAnswer) {
  // The stored type contains a line break, which cannot be part of a header value. The size of 3
  // matches the "img" content written below.
  corvane::parts::assets::AssetEntry e{"png", "image/png\r\nSet-Cookie: x=1", std::string(64, 'b'), 3, "t"};
  // Each temporary stream closes at the end of its statement, so both files are fully written
  // before the request reads them.
  std::ofstream(dir / "assets.json") << corvane::parts::assets::manifest_text({{"header-logo", e}});
  std::ofstream(dir / "header-logo.png") << "img";
  const auto r = get("GET", "/device-assets/header-logo");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.body_bytes().empty());
}

TEST_F(Router, UploadRefusesAnAnnouncedOversizeBodyWithoutReadingIt) {
  struct Case {
    std::string content_length;
    bool refused_at_once;
  };
  // The limit is 10485760 bytes, which is 10 * 1024 * 1024: that value passes and one more is
  // refused, with or without a plus sign. Text that isn't a number, an empty value and a number
  // with 23 digits do not cause an early refusal; the upload then succeeds because the real body
  // is only 33 bytes.
  const std::vector<Case> cases{
      {"10485761", true}, {"+10485761", true}, {"99999999999999999999999", false},
      {"10485760", false}, {"abc", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_length);
    // Drops lines from earlier cases so that the empty-log check below covers this request alone.
    lines.clear();
    // The test keeps its own pointer to the body so it can look at the read counter after the
    // request is done.
    auto body = web_test::ScriptedBody::of({web_test::png(1, 1)});
    const auto r = run(ws::WebServer::handle_request(
        request("POST", "/device-assets/header-logo", {{"Content-Length", c.content_length}}, body),
        mode_of(ConnectionMode::Autonomous)));
    if (c.refused_at_once) {
      EXPECT_EQ(r.status, 413u);
      EXPECT_EQ(r.body_bytes(), "Image exceeds the maximum upload size");
      // The counter rises on each call to next, so zero proves the refusal rested on the header
      // alone.
      EXPECT_EQ(body->reads, 0);
      EXPECT_TRUE(log_lines().empty());
    } else {
      EXPECT_EQ(r.status, 200u);
    }
  }
}

TEST_F(Router, RejectedUploadIsLoggedAndAnsweredWithItsText) {
  // The body is just a 33-byte image header claiming a width of 8193, so the refusal comes from
  // the declared sides and not from pixel data. The client gets a general text, while the log line
  // also carries the dimensions.
  const auto r = run(ws::WebServer::handle_request(
      request("POST", "/device-assets/header-logo", {}, web_test::ScriptedBody::of({web_test::png(8193, 1)})),
      mode_of(ConnectionMode::Autonomous)));
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(r.body_bytes(), "Image dimensions are too large");
  EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(logged("WARN: Header logo upload rejected: DimensionsTooLarge(8193, 1)"));
}

TEST(AppLabels, RequiredLabelsAndDefaults) {
  struct Case {
    const char* name;
    ws::Labels labels;
    std::optional<ws::AppInfo> app;
  };
  // Both the URL and the visibility label must be present, or there is no app. Visibility is true
  // only for the exact text "true"; "True", " true" and "1" still give an app, but a hidden one.
  // Defaults replace absent labels only: an empty name stays empty, while a missing icon becomes
  // "none".
  const std::vector<Case> cases{
      {"all labels",
       {{"kvt.app.appUrl", "http://d:8080"}, {"kvt.app.isVisible", "true"}, {"kvt.app.appName", "Cam"},
        {"kvt.app.appIcon", "camera"}, {"other", "x"}},
       ws::AppInfo{"http://d:8080", true, "Cam", "camera"}},
      {"defaults", {{"kvt.app.appUrl", "u"}, {"kvt.app.isVisible", "true"}}, ws::AppInfo{"u", true, "Unnamed", "none"}},
      {"visible false", {{"kvt.app.appUrl", "u"}, {"kvt.app.isVisible", "false"}}, ws::AppInfo{"u", false, "Unnamed", "none"}},
      {"visible True", {{"kvt.app.appUrl", "u"}, {"kvt.app.isVisible", "True"}}, ws::AppInfo{"u", false, "Unnamed", "none"}},
      {"visible padded", {{"kvt.app.appUrl", "u"}, {"kvt.app.isVisible", " true"}}, ws::AppInfo{"u", false, "Unnamed", "none"}},
      {"visible 1", {{"kvt.app.appUrl", "u"}, {"kvt.app.isVisible", "1"}}, ws::AppInfo{"u", false, "Unnamed", "none"}},
      {"empty values used", {{"kvt.app.appUrl", ""}, {"kvt.app.isVisible", "true"}, {"kvt.app.appName", ""}},
       ws::AppInfo{"", true, "", "none"}},
      {"only the url", {{"kvt.app.appUrl", "u"}}, std::nullopt},
      {"only visible", {{"kvt.app.isVisible", "true"}}, std::nullopt},
      {"no labels", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ws::parse_app_labels(c.labels), c.app);
  }
}

TEST(AppList, DocumentIsCompactWithKeysInByteOrder) {
  EXPECT_EQ(ws::apps_document("Vornalt", {}), R"({"apps":{"deviceName":"Vornalt","list":[]}})");
  // The initialisers follow the AppInfo order of URL, visibility, name and icon, but the output
  // sorts the keys. The apps themselves keep their given order, and quotes in the device name are
  // escaped.
  EXPECT_EQ(ws::apps_document("Hall \"A\"", {{"http://x", false, "N", "none"}, {"u", true, "", "i"}}),
            R"({"apps":{"deviceName":"Hall \"A\"","list":[{"appIcon":"none","appUrl":"http://x","isVisible":false,"name":"N"},{"appIcon":"i","appUrl":"u","isVisible":true,"name":""}]}})");
}

TEST(AppList, EntityTagMatching) {
  const std::string tag = ws::entity_tag("body");
  // 64 hex digits plus two quotes make 66 characters. Stopping here on a mismatch keeps the substr
  // below within range.
  ASSERT_EQ(tag.size(), 66u);
  EXPECT_EQ(tag, "\"230d8358dc8e8890b4c58deeb62912ee2f20357ae92a5cc861b98e68fe31acb5\"");
  const std::string hexdigits = tag.substr(1, 64);
  struct Case {
    std::string value;
    bool match;
  };
  // The value is read as a comma-separated list with spaces and tabs trimmed, and one matching
  // element is enough. Upper-case "W/" prefixes are ignored, even when repeated, but "w/" is not.
  // The quotes are part of the tag, so bare digits fail, and a star counts only as a whole
  // element, so "**" fails.
  const std::vector<Case> cases{
      {tag, true},
      {"W/" + tag, true},
      {"W/W/" + tag, true},
      {"*", true},
      {"  " + tag + "\t", true},
      {"\"a\", " + tag, true},
      {"\"a\",*", true},
      {"\"a\", \"b\"", false},
      {hexdigits, false},
      {"w/" + tag, false},
      {"\"" + std::string(64, 'A') + "\"", false},
      {"", false},
      {",", false},
      {"**", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ws::etag_matches(c.value, tag), c.match);
  }
}

TEST(AppList, ConditionalAnswer) {
  const std::string body = ws::apps_document("Vornalt", {});
  const std::string tag = ws::entity_tag(body);
  const auto full = ws::apps_answer(body, std::nullopt);
  EXPECT_EQ(full.status, 200u);
  EXPECT_EQ(full.body_bytes(), body);
  EXPECT_EQ(full.headers.size(), 3u);
  EXPECT_EQ(header_of(full, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(full, "Cache-Control"), "no-cache");
  EXPECT_EQ(header_of(full, "ETag"), tag);
  // Weak tags are accepted here, unlike on the logo route. The 304 still carries the tag but has
  // no body and one header fewer than the full answer.
  const auto same = ws::apps_answer(body, "W/" + tag);
  EXPECT_EQ(same.status, 304u);
  EXPECT_TRUE(same.body_bytes().empty());
  EXPECT_EQ(same.headers.size(), 2u);
  EXPECT_EQ(header_of(same, "ETag"), tag);
  // A value outside printable ASCII counts as absent.
  EXPECT_EQ(ws::apps_answer(body, tag + "\xc3\xa9").status, 200u);
  // etag_matches accepts a lone star, so it is the control byte that turns this into a full
  // answer.
  EXPECT_EQ(ws::apps_answer(body, "*\x01").status, 200u);
}

// Adds nothing to the fixture; it gives these tests their own suite name along with the log
// capture.
class CollectApps : public web_test::AssetsDirTest {};

TEST_F(CollectApps, KeepsLabelledContainersInOrderAndLogsTheOthers) {
  // Null labels and absent labels are treated alike, and "/half" lacks only the visibility label.
  // "/hidden" is kept, because visibility is passed on as a flag and does not filter the list.
  const auto list = boost::json::parse(R"([
    {"Names":["/cam"],"Labels":{"kvt.app.appUrl":"http://d:81","kvt.app.isVisible":"true","kvt.app.appName":"Cam"}},
    {"Names":["/plain"],"Labels":null},
    {"Names":["/bare"]},
    {"Labels":{"kvt.app.appUrl":"http://d:82"},"Names":["/half"]},
    {"Names":["/hidden"],"Labels":{"kvt.app.appUrl":"http://d:83","kvt.app.isVisible":"false","kvt.app.appIcon":"gear"}}
  ])").as_array();
  const auto apps = ws::collect_apps(list);
  EXPECT_EQ(apps, (std::vector<ws::AppInfo>{{"http://d:81", true, "Cam", "none"}, {"http://d:83", false, "Unnamed", "gear"}}));
  EXPECT_TRUE(logged("ERROR: Container skipped (no labels): Some([\"/plain\"])"));
  EXPECT_TRUE(logged("ERROR: Container skipped (no labels): Some([\"/bare\"])"));
  EXPECT_TRUE(logged("ERROR: Container skipped due to missing required labels: {\"kvt.app.appUrl\": \"http://d:82\"}"));
  // One line for each of the three skipped containers, so the two kept ones log nothing.
  EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(CollectApps, UnreachableDaemonAnswers500) {
  ::setenv("DOCKER_HOST", ("unix://" + (dir / "no.sock").string()).c_str(), 1);
  // DOCKER_HOST names a socket that is never created in the scratch directory, so listing fails
  // without depending on a daemon on the machine. The variable has to stay set until run returns,
  // since the listing happens inside it. DELETE reaches the listing too, so it is not turned away
  // for its method.
  const auto r = run(ws::WebServer::handle_request(request("DELETE", "/apps"), mode_of(ConnectionMode::Autonomous)));
  ::unsetenv("DOCKER_HOST");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body_bytes(), "Failed to fetch app info");
  EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; charset=utf-8");
  // Only the fixed start of the message is checked, as the rest depends on the connection error.
  EXPECT_TRUE(logged("ERROR: Failed to list containers: "));
}

TEST(EmbeddedFiles, MatchTheUiSourcesByteForByte) {
  const std::filesystem::path ui = std::filesystem::path(VORNALT_SOURCE_DIR) / "src/web_server/ui";
  std::vector<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file()) continue;
    // The generic form uses forward slashes on every platform, matching how embedded paths are
    // written.
    const std::string rel = std::filesystem::relative(e.path(), ui).generic_string();
    on_disk.push_back(rel);
    SCOPED_TRACE(rel);
    // Binary mode stops line endings from being translated, which would spoil the byte comparison.
    std::ifstream in(e.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    const auto embedded = ws::BUILD_DIR.get_file(rel);
    ASSERT_TRUE(embedded.has_value());
    EXPECT_EQ(*embedded, content);
  }
  // The loop proves that each source file is embedded; equal counts then show that no embedded
  // file is left over from a deleted source. Editing, adding or removing a UI file without
  // updating the embedded copy therefore fails this test.
  EXPECT_EQ(on_disk.size(), ws::BUILD_DIR.files.size());
  EXPECT_TRUE(ws::BUILD_DIR.get_file("index.html").has_value());
  // Lookups take the exact relative path, so a leading slash or different case finds nothing. The
  // router's 404 for "/Index.html" agrees with this.
  EXPECT_FALSE(ws::BUILD_DIR.get_file("/index.html").has_value());
  EXPECT_FALSE(ws::BUILD_DIR.get_file("INDEX.HTML").has_value());
}
