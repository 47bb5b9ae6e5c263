#include "parts/manifest.hpp"

#include "platform/json_reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <array>
#include <span>

namespace corvane::parts::manifest {
namespace {

namespace bj = boost::json;
using platform::json::type_name;

// Stores the value or returns the error from the enclosing function. The expression is evaluated
// once, which matters because each read moves the cursor on. The do/while makes it a single
// statement and keeps read_ local, so it can be used many times in one function.
#define VORNALT_READ(lhs, expr)                          \
  do {                                                   \
    auto read_ = (expr);                                 \
    if (!read_) return std::unexpected(read_.error());   \
    lhs = std::move(*read_);                             \
  } while (false)

// Walks a record's fields in table order over either form: by key in an object,
// by position in an array. A missing key (or a left-off last element) reads as absent.
class Fields {
 public:
  // The result points into v and into the key table, so both must outlive it; the readers keep
  // their tables static. For an object nothing is checked here, and a missing key shows only when
  // its field is read.
  static ReadResult<Fields> open(const bj::value& v, std::string_view record, std::span<const std::string_view> keys,
                                 bool last_may_be_left_off = false) {
    if (v.is_object()) return Fields(&v.get_object(), nullptr, keys);
    if (v.is_array()) {
      const std::size_t n = v.get_array().size();
      // With five keys and the last one optional, arrays of 5 or 4 elements fit, while 3 or 6
      // fail. Only the last position can be left off, since a gap elsewhere would shift the later
      // fields.
      const bool fits = n == keys.size() || (last_may_be_left_off && n + 1 == keys.size());
      if (!fits)
        return std::unexpected(
            fmt::format("invalid length {}, expected {} elements for {}", n, keys.size(), record));
      return Fields(nullptr, &v.get_array(), keys);
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {} as an object or an array", type_name(v), record));
  }

  // An absent field and a null one both fail, but with different texts: null is reported as a
  // wrong type.
  ReadResult<std::string> string() {
    const bj::value* v = next();
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key_));
    if (!v->is_string()) return type_error(*v, "a string");
    return std::string(v->get_string());
  }

  // Absent and null both give an empty optional, while an empty string stays a present value.
  ReadResult<std::optional<std::string>> optional_string() {
    const bj::value* v = next();
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return type_error(*v, "a string");
    return std::optional<std::string>(std::string(v->get_string()));
  }

  // Only JSON true and false pass; 0, 1 or "true" fail as a wrong type.
  ReadResult<bool> boolean() {
    const bj::value* v = next();
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key_));
    if (!v->is_bool()) return type_error(*v, "a boolean");
    return v->get_bool();
  }

  // Absent gives an empty map; null, another type or a non-string value fails.
  ReadResult<std::map<std::string, std::string>> string_map() {
    const bj::value* v = next();
    std::map<std::string, std::string> out;
    // A program array of four elements ends up here with an empty map, because the fifth position
    // has no element.
    if (!v) return out;
    if (!v->is_object()) return type_error(*v, "a map");
    for (const auto& member : v->get_object()) {
      // One value that is not a string fails the whole map; it is not skipped.
      if (!member.value().is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}` in field `{}`",
                                           type_name(member.value()), std::string_view(member.key()), key_));
      out.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
    }
    return out;
  }

  // The return type is that of the reader passed in. Null does not count as absent here: it goes
  // to the reader, whose open refuses it as a wrong type.
  template <class Reader>
  auto record(Reader read) -> decltype(read(std::declval<const bj::value&>())) {
    const bj::value* v = next();
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key_));
    return nested(read(*v));
  }

  // T is the record type, taken from the reader's own result type. Null is tested before the
  // reader runs, since the reader would refuse it.
  template <class Reader>
  auto optional_record(Reader read)
      -> ReadResult<std::optional<typename decltype(read(std::declval<const bj::value&>()))::value_type>> {
    using T = typename decltype(read(std::declval<const bj::value&>()))::value_type;
    const bj::value* v = next();
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = nested(read(*v));
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }

 private:
  Fields(const bj::object* o, const bj::array* a, std::span<const std::string_view> keys)
      : object_(o), array_(a), keys_(keys) {}

  // Moves one row on with each call, even when the field is absent, which keeps the position in
  // step with the key table. There must be no more calls than keys, as keys_ is indexed without a
  // check.
  const bj::value* next() {
    const std::size_t i = row_++;
    // Set before the lookup, because the error texts of the calling method name the field through
    // key_.
    key_ = keys_[i];
    if (object_) return object_->if_contains(key_);
    return i < array_->size() ? &(*array_)[i] : nullptr;
  }

  std::unexpected<std::string> type_error(const bj::value& v, std::string_view expected) const {
    return std::unexpected(fmt::format("invalid type: {}, expected {} for field `{}`", type_name(v), expected, key_));
  }

  // Puts the outer field's name before an inner failure: a registry object without a host gives
  // "registry: missing field `host`". The inner reader has its own cursor, so key_ here still
  // names the outer field.
  template <class T>
  ReadResult<T> nested(ReadResult<T> r) const {
    if (!r) return std::unexpected(fmt::format("{}: {}", key_, r.error()));
    return r;
  }

  // Exactly one of object_ and array_ is set, and next() chooses the form by testing object_. Both
  // only borrow from the JSON value.
  const bj::object* object_;
  const bj::array* array_;
  std::span<const std::string_view> keys_;
  std::size_t row_ = 0;
  std::string_view key_;
};

}  // namespace

ReadResult<DeploymentManifestRegistry> read_registry(const bj::value& v) {
  static constexpr std::array<std::string_view, 3> keys{"host", "username", "password"};
  DeploymentManifestRegistry r;
  auto f = Fields::open(v, "DeploymentManifestRegistry", keys);
  if (!f) return std::unexpected(f.error());
  VORNALT_READ(r.host, f->string());
  VORNALT_READ(r.username, f->string());
  VORNALT_READ(r.password, f->string());
  return r;
}

ReadResult<DeploymentManifestProgram> read_program(const bj::value& v) {
  static constexpr std::array<std::string_view, 5> keys{"id", "name", "bundleUrl", "imageName",
                                                        "environmentVariables"};
  DeploymentManifestProgram r;
  // The flag matters to the array form only; in an object, a missing environmentVariables is
  // already read as an empty map.
  auto f = Fields::open(v, "DeploymentManifestProgram", keys, /*last_may_be_left_off=*/true);
  if (!f) return std::unexpected(f.error());
  VORNALT_READ(r.id, f->string());
  VORNALT_READ(r.name, f->string());
  VORNALT_READ(r.bundle_url, f->optional_string());
  VORNALT_READ(r.image_name, f->string());
  VORNALT_READ(r.environment_variables, f->string_map());
  return r;
}

// In the object form the two optional texts may be missing, but the array form needs all three
// elements, with null holding an unused place.
ReadResult<DeploymentManifestAccessibility> read_accessibility(const bj::value& v) {
  static constexpr std::array<std::string_view, 3> keys{"isVisibleOnDeviceAppScreen", "deviceScreenAppUrl",
                                                        "appIcon"};
  DeploymentManifestAccessibility r;
  auto f = Fields::open(v, "DeploymentManifestAccessibility", keys);
  if (!f) return std::unexpected(f.error());
  VORNALT_READ(r.is_visible_on_device_app_screen, f->boolean());
  VORNALT_READ(r.device_screen_app_url, f->optional_string());
  VORNALT_READ(r.app_icon, f->optional_string());
  return r;
}

// An empty object passes and leaves every value unset. An array must have eight elements, with
// null for each unused one.
ReadResult<ExternalContainerImageCredentials> read_credentials(const bj::value& v) {
  static constexpr std::array<std::string_view, 8> keys{
      "username", "accessToken",        "awsAccountId", "region",
      "awsAccessKeyId", "awsSecretAccessKey", "clientId",     "clientSecret"};
  ExternalContainerImageCredentials r;
  auto f = Fields::open(v, "ExternalContainerImageCredentials", keys);
  if (!f) return std::unexpected(f.error());
  VORNALT_READ(r.username, f->optional_string());
  VORNALT_READ(r.access_token, f->optional_string());
  VORNALT_READ(r.aws_account_id, f->optional_string());
  VORNALT_READ(r.region, f->optional_string());
  VORNALT_READ(r.aws_access_key_id, f->optional_string());
  VORNALT_READ(r.aws_secret_access_key, f->optional_string());
  VORNALT_READ(r.client_id, f->optional_string());
  VORNALT_READ(r.client_secret, f->optional_string());
  return r;
}

ReadResult<ExternalContainerImageSource> read_image_source(const bj::value& v) {
  static constexpr std::array<std::string_view, 6> keys{"provider",  "registryHost",   "repositoryPath",
                                                        "imageTag", "imageReference", "credentials"};
  ExternalContainerImageSource r;
  auto f = Fields::open(v, "ExternalContainerImageSource", keys);
  if (!f) return std::unexpected(f.error());
  VORNALT_READ(r.provider, f->string());
  VORNALT_READ(r.registry_host, f->string());
  VORNALT_READ(r.repository_path, f->string());
  VORNALT_READ(r.image_tag, f->string());
  VORNALT_READ(r.image_reference, f->string());
  // Missing or null credentials leave the optional empty, whereas an empty object gives a present
  // record without values.
  VORNALT_READ(r.credentials, f->optional_record(read_credentials));
  return r;
}

// Neither registry nor imageSource is checked against deploymentType, so code that uses them must
// test them first. If several fields are wrong, the one earliest in the key table is reported,
// whatever the order in the document.
ReadResult<DeploymentManifest> read_deployment_manifest(const bj::value& v) {
  static constexpr std::array<std::string_view, 7> keys{"deploymentType", "deviceName",  "buildId",      "registry",
                                                        "program",        "imageSource", "accessibility"};
  DeploymentManifest r;
  auto f = Fields::open(v, "DeploymentManifest", keys);
  if (!f) return std::unexpected(f.error());
  VORNALT_READ(r.deployment_type, f->optional_string());
  VORNALT_READ(r.device_name, f->string());
  VORNALT_READ(r.build_id, f->string());
  VORNALT_READ(r.registry, f->optional_record(read_registry));
  VORNALT_READ(r.program, f->record(read_program));
  VORNALT_READ(r.image_source, f->optional_record(read_image_source));
  VORNALT_READ(r.accessibility, f->record(read_accessibility));
  return r;
}

bool is_safe_program_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace corvane::parts::manifest
