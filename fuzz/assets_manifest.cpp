// The stored assets manifest: read from any text, and what is written reads back to the
// same entries. An input starting with 0x01 is a structured one instead: its octets
// build a manifest document of entries whose fields are each present or missing, of the
// right JSON type or another, so that inputs get past the JSON syntax to the reader's
// rules; the reader must then accept exactly the documents whose every entry is whole.
#include "fuzz_support.hpp"
#include "parts/assets.hpp"
#include "platform/text.hpp"

#include <boost/json.hpp>

#include <array>

namespace assets = corvane::parts::assets;
namespace json = boost::json;

namespace {

// Octets taken in turn; zeros once they run out.
struct Octets {
  const std::uint8_t* p;
  std::size_t left;
  std::uint8_t next() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  // A text as JSON can hold one: ill-formed UTF-8 becomes U+FFFD.
  std::string text() {
    const std::size_t n = std::min<std::size_t>(next() % 24, left);
    std::string s = corvane::platform::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
    p += n;
    left -= n;
    return s;
  }
  std::uint64_t number() {
    std::uint64_t v = 0;
    for (int i = next() % 9; i > 0; --i) v = v << 8 | next();
    return v;
  }
};

constexpr std::array<std::string_view, 4> text_fields{"ext", "mime", "sha256", "uploaded_at"};

// A value of the kind the octet picks: 1 is the field's own type (`fits` stays), the
// others (a negative or fractional number, a boolean, null, an array, a text for the
// number and a number for a text) are not.
json::value field_value(Octets& in, std::uint8_t kind, bool bytes_field, bool& fits) {
  if (kind % 8 == 1) return bytes_field ? json::value(in.number()) : json::value(in.text());
  fits = false;
  switch (kind % 8) {
    case 2: return json::value(-static_cast<std::int64_t>(in.number() % 1000) - 1);
    case 3: return json::value(static_cast<double>(in.number() % 100000) + 0.5);
    case 4: return json::value(in.next() % 2 == 0);
    case 5: return json::value(nullptr);
    case 6: return json::value(json::array{json::value(in.text())});
    default: return bytes_field ? json::value(in.text()) : json::value(static_cast<std::int64_t>(in.number() % 100000));
  }
}

void structured(Octets in) {
  json::object doc;
  assets::Manifest expected;
  bool whole = true;
  const unsigned entries = in.next() % 4;
  for (unsigned i = 0; i < entries; ++i) {
    // Names differ by their index, so no key is repeated.
    const std::string name = std::to_string(i) + in.text();
    const std::uint8_t shape = in.next();
    if (shape % 16 == 15) {
      whole = false;
      doc[name] = in.text();  // an entry that is not an object
      continue;
    }
    json::object entry;
    assets::AssetEntry model;
    bool fits = true;
    std::array<std::string*, 4> slots{&model.ext, &model.mime, &model.sha256, &model.uploaded_at};
    for (std::size_t f = 0; f < text_fields.size(); ++f) {
      const std::uint8_t kind = in.next();
      if (kind % 8 == 0) {
        fits = false;
        continue;
      }
      auto v = field_value(in, kind, false, fits);
      if (v.is_string()) *slots[f] = std::string(v.get_string());
      entry[text_fields[f]] = std::move(v);
    }
    const std::uint8_t kind = in.next();
    if (kind % 8 == 0) {
      fits = false;
    } else {
      auto v = field_value(in, kind, true, fits);
      if (v.is_uint64()) model.bytes = v.get_uint64();
      if (v.is_int64() && v.get_int64() >= 0) model.bytes = static_cast<std::uint64_t>(v.get_int64());
      entry["bytes"] = std::move(v);
    }
    // Fields the reader does not know are ignored.
    if (shape & 0x10) entry["extra" + in.text()] = in.text();
    doc[name] = std::move(entry);
    if (fits) expected[name] = model;
    whole = whole && fits;
  }
  const std::string text = (in.next() % 2 == 0) ? json::serialize(doc) : assets::manifest_text(expected);
  auto m = assets::parse_manifest(text);
  if (text == json::serialize(doc)) {
    fuzz::check(m.has_value() == whole);
    if (m) fuzz::check(*m == expected);
  } else {
    fuzz::check(m.has_value() && *m == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0x01) {
    structured(Octets{data + 1, size - 1});
    return 0;
  }
  auto m = assets::parse_manifest(fuzz::text_of(data, size));
  if (!m) return 0;
  const std::string text = assets::manifest_text(*m);
  auto again = assets::parse_manifest(text);
  fuzz::check(again.has_value() && *again == *m);
  return 0;
}
