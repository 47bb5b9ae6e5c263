/*
 * Checks the steps that turn a deployment manifest into the JSON body of a container-create
 * request, and the text of the deployment banner. No engine is contacted: inputs are built in
 * memory and results are compared as a whole, so member order, spelling and left-out members all
 * count. The body takes its host settings and labels from build_host_config and
 * build_container_labels, so the first test covers the three functions together. Tables of named
 * cases drive the tests, and SCOPED_TRACE tells which case failed.
 */
#include "parts/deploy/container.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace ct = corvane::parts::deploy::container;
namespace mf = corvane::parts::manifest;
namespace json = boost::json;
using namespace std::chrono;

namespace {

// Only the environment and the accessibility vary between cases. The program name is fixed because
// the expected labels repeat it as kvt.app.appName. The image set here does not reach the body,
// which takes its image as a separate argument.
mf::DeploymentManifest manifest_of(std::map<std::string, std::string> env, mf::DeploymentManifestAccessibility access) {
  mf::DeploymentManifest m;
  m.device_name = "edge-1";
  m.build_id = "b-42";
  m.program = mf::DeploymentManifestProgram{"p1", "Line Counter", "https://cloud/bundle.zip", "apps/counter:1.2",
                                            std::move(env)};
  m.accessibility = std::move(access);
  return m;
}

}  // namespace

TEST(ContainerCreate, BodyOfBothFlows) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::vector<std::string>> binds;
    ct::Command command;
    const char* image;
    const char* body;
  };
  const mf::DeploymentManifestAccessibility shown{true, "http://localhost:8080/", "icon.png"};
  // The expected texts fix the member order: Env, Cmd, Image, Labels, HostConfig. An empty
  // environment, a missing command or missing binds leave out their member instead of writing an
  // empty list or null. B is given before A, yet A comes first because env is a std::map. Values
  // may hold further equals signs, so A with x=y=z becomes A=x=y=z, and a variable with an empty
  // value stays as MODE=.
  const Case cases[] = {
      {"user-defined, hard real time",
       {{"B", "two words"}, {"A", "x=y=z"}},
       std::vector<std::string>{"/opt/vornalt/programs/p1:/usr/src/app:rw"},
       std::vector<std::string>{"chrt", "-r", "99", "python", "-u", "./init.py"},
       "127.0.0.1:5000/apps/counter:1.2",
       R"({"Env":["A=x=y=z","B=two words"],"Cmd":["chrt","-r","99","python","-u","./init.py"],)"
       R"("Image":"127.0.0.1:5000/apps/counter:1.2",)"
       R"("Labels":{"kvt.app.appIcon":"icon.png","kvt.app.appName":"Line Counter",)"
       R"("kvt.app.appUrl":"http://localhost:8080/","kvt.app.isVisible":"true"},)"
       R"("HostConfig":{"Binds":["/opt/vornalt/programs/p1:/usr/src/app:rw"],"NetworkMode":"host",)"
       R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})"},
      {"user-defined, no environment, no command",
       {},
       std::vector<std::string>{"/opt/vornalt/programs/p1:/usr/src/app:rw"},
       std::nullopt,
       "reg/apps/counter:1.2",
       R"({"Image":"reg/apps/counter:1.2",)"
       R"("Labels":{"kvt.app.appIcon":"icon.png","kvt.app.appName":"Line Counter",)"
       R"("kvt.app.appUrl":"http://localhost:8080/","kvt.app.isVisible":"true"},)"
       R"("HostConfig":{"Binds":["/opt/vornalt/programs/p1:/usr/src/app:rw"],"NetworkMode":"host",)"
       R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})"},
      {"external image",
       {{"MODE", ""}},
       std::nullopt,
       std::nullopt,
       "123456789012.dkr.ecr.eu-west-1.amazonaws.com/app@sha256:ab",
       R"({"Env":["MODE="],"Image":"123456789012.dkr.ecr.eu-west-1.amazonaws.com/app@sha256:ab",)"
       R"("Labels":{"kvt.app.appIcon":"icon.png","kvt.app.appName":"Line Counter",)"
       R"("kvt.app.appUrl":"http://localhost:8080/","kvt.app.isVisible":"true"},)"
       R"("HostConfig":{"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},)"
       R"("Privileged":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = manifest_of(c.env, shown);
    const auto body = ct::container_create_body(m, c.image, ct::build_host_config(c.binds),
                                                ct::build_container_labels(m), c.command);
    EXPECT_EQ(json::serialize(body), c.body);
  }
}

TEST(ContainerCreate, LabelsAndTheirDefaults) {
  struct Case {
    const char* name;
    mf::DeploymentManifestAccessibility access;
    ct::Labels labels;
  };
  // A missing URL or icon becomes the text none, while an empty one stays empty, so a reader of
  // the labels can tell the two apart.
  const Case cases[] = {
      {"hidden, nothing given",
       {false, std::nullopt, std::nullopt},
       {{"kvt.app.isVisible", "false"}, {"kvt.app.appUrl", "none"}, {"kvt.app.appIcon", "none"},
        {"kvt.app.appName", "Line Counter"}}},
      {"shown, empty texts kept",
       {true, "", ""},
       {{"kvt.app.isVisible", "true"}, {"kvt.app.appUrl", ""}, {"kvt.app.appIcon", ""},
        {"kvt.app.appName", "Line Counter"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ct::build_container_labels(manifest_of({}, c.access)), c.labels);
  }
}

TEST(ContainerCreate, BannerTimeHasOnlyTheFractionDigitsItNeeds) {
  struct Case {
    nanoseconds past_second;
    const char* line;
  };
  // The fraction grows in groups of three digits: nothing for a whole second, three for 120 ms,
  // six for 123400 us and nine for 123456789 ns. Zeros inside a group stay, so 120 ms gives .120
  // and not .12.
  const Case cases[] = {
      {0ns, "2026-12-26T17:05:09+00:00 ########### Deployment ID b-42 Deployed #############"},
      {120ms, "2026-12-26T17:05:09.120+00:00 ########### Deployment ID b-42 Deployed #############"},
      {123400us, "2026-12-26T17:05:09.123400+00:00 ########### Deployment ID b-42 Deployed #############"},
      {123456789ns, "2026-12-26T17:05:09.123456789+00:00 ########### Deployment ID b-42 Deployed #############"},
  };
  const sys_seconds at = sys_days{2026y / December / 26} + 17h + 5min + 9s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The cast keeps the sum in the clock's own time_point type, whatever tick length the platform
    // gives system_clock.
    const auto t = system_clock::time_point(at) + duration_cast<system_clock::duration>(c.past_second);
    EXPECT_EQ(ct::deployment_banner(t, "b-42"), c.line);
  }
}
