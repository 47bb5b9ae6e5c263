/*
 * Feeds manifest text through a strict JSON parse and then the manifest reader, and checks the
 * resulting record or the error text. The helpers build that text by splicing raw JSON fragments,
 * so a test can put a wrong type, a null or an array wherever it likes. One large table settles
 * which shapes are accepted. The tests after it check the values of accepted manifests, the
 * handling of repeated keys and null, and the wording of refusals. Objects and positional arrays
 * are both tried, because the reader takes either form at the top level and in the nested records.
 */
#include "parts/manifest.hpp"

#include "platform/json_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace mf = corvane::parts::manifest;
namespace bj = boost::json;

namespace {

// Has a bundleUrl but no environmentVariables. A test that compares against a positional program
// with null in the bundleUrl place needs its own text instead of this one.
constexpr std::string_view program_object = R"({"id":"p1","name":"Pump","bundleUrl":"https://h/b.zip","imageName":"img"})";
constexpr std::string_view accessibility_object = R"({"isVisibleOnDeviceAppScreen":true})";

// A manifest object with the given members after deviceName and buildId.
std::string manifest_with(std::string_view members) {
  // The literal leaves its brace open and the return closes it. The comma is added only when
  // members follow: an empty argument gives {"deviceName":"dev","buildId":"b1"}, where a trailing
  // comma would be a syntax error and hide the shape under test.
  std::string text = R"({"deviceName":"dev","buildId":"b1")";
  if (!members.empty()) text += fmt::format(",{}", members);
  return text + "}";
}

// In the format string each {} is a placeholder, not an empty JSON object. Braces inside the
// arguments are copied untouched, so whole objects, arrays or a bare null can be passed. The text
// in more must be complete members without a leading comma.
std::string full_with(std::string_view program, std::string_view accessibility, std::string_view more = "") {
  std::string m = fmt::format(R"("program":{},"accessibility":{})", program, accessibility);
  if (!more.empty()) m += fmt::format(",{}", more);
  return manifest_with(m);
}

// Both stages report through the same error type. The "not JSON: " prefix shows in a failure
// message that the test text itself was malformed, rather than refused for its shape.
mf::ReadResult<mf::DeploymentManifest> read(std::string_view text) {
  auto v = corvane::platform::json::parse_strict(text);
  if (!v) return std::unexpected("not JSON: " + v.error());
  return mf::read_deployment_manifest(*v);
}

}  // namespace

// Rules for the object form: deviceName, buildId, program and accessibility must be present and of
// the right type, keys match by exact letter case, and unknown keys are ignored at each level. An
// optional member such as registry may be left out or be null. environmentVariables is stricter:
// it may be left out or be {}, but null is refused.
TEST(DeploymentManifest, ReadsOrRefusesEachShape) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Owning strings are needed because several rows join them to literals with +, which std::string
  // offers and a string_view beside a literal does not.
  const std::string p = std::string(program_object), a = std::string(accessibility_object);
  // Positional arrays are matched by length. The top level takes 7 elements, accessibility 3 and
  // credentials 8, and rows one shorter and, for the first two, one longer are refused. Program
  // takes 4, or 5 when the environment is given: ["p","n",null,"i"] passes, while 3 or 6 elements
  // fail. An optional value in the middle keeps its place as null, so ["p","n","i"] is not read as
  // a program without bundleUrl.
  const std::vector<Case> cases{
      {"minimal object", full_with(p, a), true},
      {"spec positional top level", R"([null,"dev","b1",null,["p1","Pump",null,"img"],null,[true,null,null]])", true},
      {"six elements", R"([null,"dev","b1",null,["p1","Pump",null,"img"],null])", false},
      {"eight elements", R"([null,"dev","b1",null,["p1","Pump",null,"img"],null,[true,null,null],null])", false},
      {"string", R"("manifest")", false},
      {"number", "7", false},
      {"null", "null", false},
      {"boolean", "true", false},
      {"without registry and bundleUrl", full_with(R"({"id":"p1","name":"n","imageName":"i"})", a), true},
      {"buildId a number", R"({"deviceName":"dev","buildId":7,"program":)" + p + R"(,"accessibility":)" + a + "}",
       false},
      {"deviceName null", R"({"deviceName":null,"buildId":"b","program":)" + p + R"(,"accessibility":)" + a + "}",
       false},
      {"buildId in other letter case", R"({"deviceName":"d","BuildId":"b","program":)" + p + R"(,"accessibility":)" +
                                           a + "}",
       false},
      {"program missing", manifest_with(R"("accessibility":)" + a), false},
      {"program null", full_with("null", a), false},
      {"accessibility missing", manifest_with(R"("program":)" + p), false},
      {"isVisible as the string true", full_with(p, R"({"isVisibleOnDeviceAppScreen":"true"})"), false},
      {"isVisible missing", full_with(p, R"({"appIcon":"x"})"), false},
      {"isVisible null", full_with(p, R"({"isVisibleOnDeviceAppScreen":null})"), false},
      {"appIcon a number", full_with(p, R"({"isVisibleOnDeviceAppScreen":false,"appIcon":3})"), false},
      {"environment empty", full_with(R"({"id":"p","name":"n","imageName":"i","environmentVariables":{}})", a), true},
      {"environment null", full_with(R"({"id":"p","name":"n","imageName":"i","environmentVariables":null})", a),
       false},
      {"environment value a number",
       full_with(R"({"id":"p","name":"n","imageName":"i","environmentVariables":{"A":"1","B":2}})", a), false},
      {"environment an array", full_with(R"({"id":"p","name":"n","imageName":"i","environmentVariables":["A"]})", a),
       false},
      {"imageName missing", full_with(R"({"id":"p","name":"n"})", a), false},
      {"program positional without environment", full_with(R"(["p","n",null,"i"])", a), true},
      {"program positional with environment", full_with(R"(["p","n","u","i",{"A":"1"}])", a), true},
      {"program positional three elements", full_with(R"(["p","n",null])", a), false},
      {"program positional six elements", full_with(R"(["p","n",null,"i",{},null])", a), false},
      {"program positional environment null", full_with(R"(["p","n",null,"i",null])", a), false},
      {"program positional bundleUrl left off", full_with(R"(["p","n","i"])", a), false},
      {"accessibility two elements", full_with(p, "[true,null]"), false},
      {"accessibility four elements", full_with(p, "[true,null,null,null]"), false},
      {"accessibility a string", full_with(p, R"("visible")"), false},
      {"registry object", full_with(p, a, R"("registry":{"host":"r","username":"u","password":"pw"})"), true},
      {"registry positional", full_with(p, a, R"("registry":["r","u","pw"])"), true},
      {"registry null", full_with(p, a, R"("registry":null)"), true},
      {"registry without password", full_with(p, a, R"("registry":{"host":"r","username":"u"})"), false},
      {"registry password a number", full_with(p, a, R"("registry":["r","u",1])"), false},
      {"registry a string", full_with(p, a, R"("registry":"r")"), false},
      {"image source without credentials",
       full_with(p, a, R"("imageSource":{"provider":"custom","registryHost":"h","repositoryPath":"r","imageTag":"t","imageReference":"h/r:t"})"),
       true},
      {"image source positional with positional credentials",
       full_with(p, a, R"("imageSource":["amazon-ecr","h","r","t","h/r:t",[null,null,"1","eu",null,null,null,null]])"),
       true},
      {"image source five elements", full_with(p, a, R"("imageSource":["custom","h","r","t","h/r:t"])"), false},
      {"image source imageTag missing",
       full_with(p, a, R"("imageSource":{"provider":"custom","registryHost":"h","repositoryPath":"r","imageReference":"x"})"),
       false},
      {"credentials seven elements",
       full_with(p, a, R"("imageSource":["custom","h","r","t","x",[null,null,null,null,null,null,null]])"), false},
      {"credentials value a number",
       full_with(p, a, R"("imageSource":["custom","h","r","t","x",{"username":5}])"), false},
      {"credentials a boolean", full_with(p, a, R"("imageSource":["custom","h","r","t","x",true])"), false},
      {"deploymentType a number", full_with(p, a, R"("deploymentType":1)"), false},
      {"unknown keys at every level",
       full_with(R"({"id":"p","name":"n","imageName":"i","future":[1,2]})",
                 R"({"isVisibleOnDeviceAppScreen":true,"colour":{"x":null}})",
                 R"("newerField":{"deep":1},"registry":{"host":"h","username":"u","password":"p","port":5})"),
       true},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so without the trace a failure would not tell which row it
    // came from.
    SCOPED_TRACE(c.name);
    const auto m = read(c.text);
    // error() may be read only when there is no value, hence the conditional in the message.
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(m.has_value(), c.ok) << (m ? "" : m.error());
  }
}

// A null in a position and a key left out must both end as an absent optional, or the two records
// would differ.
TEST(DeploymentManifest, PositionalFormGivesTheSameRecordAsTheObjectForm) {
  const auto positional = read(R"([null,"dev","b1",null,["p1","Pump",null,"img"],null,[true,null,null]])");
  // Spells out a program without bundleUrl to match the null in the third place of the positional
  // program; program_object would make the records unequal.
  const auto object = read(full_with(R"({"id":"p1","name":"Pump","imageName":"img"})", accessibility_object));
  ASSERT_TRUE(positional) << positional.error();
  ASSERT_TRUE(object) << object.error();
  // Equality alone would also hold if both forms were misread in the same way, so the lines below
  // pin the values one by one.
  EXPECT_EQ(*positional, *object);
  EXPECT_FALSE(positional->is_external_container_image());
  EXPECT_EQ(positional->build_id, "b1");
  EXPECT_EQ(positional->device_name, "dev");
  EXPECT_FALSE(positional->registry);
  EXPECT_FALSE(positional->image_source);
  EXPECT_TRUE(positional->program.environment_variables.empty());
  EXPECT_FALSE(positional->program.bundle_url);
  EXPECT_TRUE(positional->accessibility.is_visible_on_device_app_screen);
}

// Values within a record differ from each other, so two swapped fields show up as a mismatch. The
// entry EMPTY has an empty string as its value and must stay in the map.
TEST(DeploymentManifest, ReadsEveryField) {
  const auto m = read(R"({
    "deploymentType":"external-container-image","deviceName":"Line 3","buildId":"b-9",
    "registry":{"host":"reg.example/","username":"ru","password":"rp"},
    "program":{"id":"p1","name":"Pump","bundleUrl":"https://h/b.zip","imageName":"img",
               "environmentVariables":{"A":"1","EMPTY":""}},
    "imageSource":{"provider":"amazon-ecr","registryHost":"123.dkr","repositoryPath":"repo","imageTag":"v1",
                   "imageReference":"123.dkr/repo:v1",
                   "credentials":{"username":"u","accessToken":"t","awsAccountId":"123","region":"eu-west-1",
                                  "awsAccessKeyId":"AK","awsSecretAccessKey":"SK","clientId":"ci","clientSecret":"cs"}},
    "accessibility":{"isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":"http://x:8080","appIcon":"pump"}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->is_external_container_image());
  // The initializers follow the field order: host, username, password. Comparing an optional with
  // a plain record is false when the optional is empty, so this line also proves presence. The
  // trailing slash of the host is kept as written.
  EXPECT_EQ(m->registry, (mf::DeploymentManifestRegistry{"reg.example/", "ru", "rp"}));
  EXPECT_EQ(m->program, (mf::DeploymentManifestProgram{"p1", "Pump", "https://h/b.zip", "img", {{"A", "1"}, {"EMPTY", ""}}}));
  // Stops the test here if the image source is absent, since the lines below reach through the
  // optional.
  ASSERT_TRUE(m->image_source);
  EXPECT_EQ(m->image_source->provider, "amazon-ecr");
  EXPECT_EQ(m->image_source->registry_host, "123.dkr");
  EXPECT_EQ(m->image_source->repository_path, "repo");
  EXPECT_EQ(m->image_source->image_tag, "v1");
  EXPECT_EQ(m->image_source->image_reference, "123.dkr/repo:v1");
  EXPECT_EQ(m->image_source->credentials,
            (mf::ExternalContainerImageCredentials{"u", "t", "123", "eu-west-1", "AK", "SK", "ci", "cs"}));
  // Uses false for the flag, where the positional test uses true, so a reader that returned a
  // constant would fail one of the two.
  EXPECT_EQ(m->accessibility, (mf::DeploymentManifestAccessibility{false, "http://x:8080", "pump"}));
}

// The comparison neither folds case nor trims: "External-Container-Image" and the value with a
// trailing space both mean the ordinary flow. An unknown string is still a readable manifest,
// unlike a number, which the table above refuses.
TEST(DeploymentManifest, DeploymentTypeSelectsTheFlowOnlyWhenExact) {
  struct Case {
    std::string member;
    bool external;
  };
  // The empty member in the first row makes full_with leave the key out altogether, so absent and
  // null are tried separately.
  for (const auto& c : std::vector<Case>{{"", false},
                                         {R"("deploymentType":null)", false},
                                         {R"("deploymentType":"External-Container-Image")", false},
                                         {R"("deploymentType":"external-container-image ")", false},
                                         {R"("deploymentType":"registry")", false},
                                         {R"("deploymentType":"external-container-image")", true}}) {
    SCOPED_TRACE(c.member);
    const auto m = read(full_with(program_object, accessibility_object, c.member));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->is_external_container_image(), c.external);
  }
}

TEST(DeploymentManifest, RepeatedKeysCountOnceWithTheirLastValue) {
  // Repeats a key at the top level, in the environment map and in a nested record. The earlier
  // value is dropped before types are checked: the flag is first the string "no", which would be
  // refused alone, then true, and the read succeeds.
  const auto m = read(R"({"buildId":"first","deviceName":"d","buildId":"last",
    "program":{"id":"p","name":"n","imageName":"i","environmentVariables":{"A":"1","A":"2"}},
    "accessibility":{"isVisibleOnDeviceAppScreen":"no","isVisibleOnDeviceAppScreen":true}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->build_id, "last");
  // Comparing the whole map shows that A occurs once, with "2", and that nothing else was added.
  EXPECT_EQ(m->program.environment_variables, (std::map<std::string, std::string>{{"A", "2"}}));
  EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);
  // A good value followed by a bad one fails.
  EXPECT_FALSE(read(R"({"deviceName":"d","buildId":"b","buildId":1,"program":["p","n",null,"i"],"accessibility":[true,null,null]})"));
}

// Empty and null credentials are different results. {} gives a record that is present with no
// member set, null gives no record. The registry code depends on this: for a custom provider, no
// record means anonymous access, while an empty record fails for want of a username.
TEST(DeploymentManifest, EmptyCredentialsReadAsAllAbsent) {
  const auto m = read(full_with(program_object, accessibility_object,
                                R"("imageSource":{"provider":"custom","registryHost":"h","repositoryPath":"r","imageTag":"t","imageReference":"x","credentials":{}})"));
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->image_source);
  // Holds only if the optional has a value, so it tells {} from null as well as checking that the
  // members are unset.
  EXPECT_EQ(m->image_source->credentials, mf::ExternalContainerImageCredentials{});
  const auto null_credentials = read(full_with(program_object, accessibility_object,
                                R"("imageSource":["custom","h","r","t","x",null])"));
  ASSERT_TRUE(null_credentials) << null_credentials.error();
  EXPECT_FALSE(null_credentials->image_source->credentials);
}

// Compares whole messages, so a change of wording in the reader has to be made here too. An error
// inside a nested record starts with that record's name, such as "accessibility: ".
TEST(DeploymentManifest, FailureDetailNamesTheField) {
  EXPECT_EQ(read(full_with(program_object, R"({"isVisibleOnDeviceAppScreen":"true"})")).error(),
            "accessibility: invalid type: string, expected a boolean for field `isVisibleOnDeviceAppScreen`");
  // The top level has no enclosing name, so the message carries no prefix. The length is reported
  // as 3 without a word about the elements that are there.
  EXPECT_EQ(read(R"([null,"dev","b1"])").error(), "invalid length 3, expected 7 elements for DeploymentManifest");
  // For a map entry the message gives both the key, B, and the field that holds the map, since the
  // key alone comes from the manifest and would not tell where to look.
  EXPECT_EQ(read(full_with(R"({"id":"p","name":"n","imageName":"i","environmentVariables":{"B":2}})",
                           accessibility_object))
                .error(),
            "program: invalid type: integer, expected a string for `B` in field `environmentVariables`");
}
