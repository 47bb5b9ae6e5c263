// One command message through the real dispatch, as the link hands it on: a
// "deploy:advise" reaches the manifest reader and, when the manifest reads, every text
// a deployment builds from it (image, bind, labels, environment, create body, banner);
// the other types reach the program-control reader. The first byte chooses whether the
// rest is a whole frame of the link (envelope, Base64, UTF-8) or the command message.
#include "fuzz_support.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/service.hpp"
#include "parts/manifest.hpp"
#include "platform/json_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

namespace asio = boost::asio;
namespace bj = boost::json;
namespace cc = corvane::parts::cc;
namespace container = corvane::parts::deploy::container;
namespace service = corvane::parts::deploy::service;
namespace m = corvane::parts::manifest;

namespace {

bool hard_realtime = false;  // from the input's first byte: whether the create body carries a command

// What the deployment builds before it asks the engine for anything.
void build_texts(const m::DeploymentManifest& manifest) {
  const bool safe_id = cc::program_logs::is_safe_program_id(manifest.program.id);
  std::string image;
  std::optional<std::vector<std::string>> binds;
  if (manifest.is_external_container_image()) {
    if (manifest.image_source) image = manifest.image_source->image_reference;
  } else {
    image = service::user_image_text(manifest.registry ? manifest.registry->host : std::string(),
                                     manifest.program.image_name);
    // The deployment refuses an unsafe id before it names a directory after it.
    if (safe_id) binds = std::vector<std::string>{service::program_bind_text(manifest.program.id)};
  }
  const auto host_config = container::build_host_config(binds);
  const auto labels = container::build_container_labels(manifest);
  const auto env = container::environment_list(manifest);
  fuzz::check(labels.size() == 4);
  fuzz::check(env.size() == manifest.program.environment_variables.size());
  std::size_t i = 0;
  for (const auto& [name, value] : manifest.program.environment_variables) {
    fuzz::check(env[i] == name + "=" + value);
    ++i;
  }
  container::Command command;
  if (hard_realtime) command = service::hard_realtime_command();
  const auto body = container::container_create_body(manifest, image, host_config, labels, command);
  // The engine reads the body back as the same document, names with "=" and control
  // characters included.
  const auto text = bj::serialize(body);
  auto back = corvane::platform::json::parse_strict(text);
  fuzz::check(back && back->is_object() && back->get_object() == body);
  (void)container::deployment_banner(std::chrono::system_clock::time_point{}, manifest.build_id);
}

asio::awaitable<void> deploy_advise(cc::CommandData data) {
  const auto manifest = m::read_deployment_manifest(data.value);
  if (manifest) build_texts(*manifest);
  co_return;
}

asio::awaitable<void> program_message(cc::CommandData data) {
  (void)cc::program_control::read_program_message(data);
  co_return;
}

asio::awaitable<void> not_read(cc::CommandData) { co_return; }

void dispatch(std::string_view message) {
  const cc::CommandHandlers handlers{deploy_advise,   not_read,        program_message,
                                     program_message, program_message, not_read};
  asio::io_context io;
  asio::co_spawn(io, cc::dispatch_command(message, handlers), asio::detached);
  io.run();
  (void)cc::cc_handler::must_acknowledge(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  if (size == 0) return 0;
  hard_realtime = data[0] & 2;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    dispatch(text);
    return 0;
  }
  const auto envelope = cc::cc_handler::MessageEnvelope::read(text);
  if (!envelope) return 0;
  const auto message = envelope->decode_payload();
  if (message) dispatch(*message);
  return 0;
}
