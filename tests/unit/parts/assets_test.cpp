/*
 * Checks the header-logo store from image bytes up to files on disk. Small builders make WebP and
 * JPEG inputs that feed the sniffing table, and further tables pin the manifest text, time format,
 * error forms and path rules. Two fixtures on a shared test directory cover the rest: one pushes
 * scripted body chunks through the upload path, the other writes the manifest and image by hand
 * and then loads, removes or sweeps them. Both judge the outcome by the files left in the
 * directory and by captured log lines, so the manifest, the image file and the temporary names
 * have to agree after each step.
 */
#include "parts/assets.hpp"

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "web_server/web_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

namespace hs = corvane::platform::http_server;
namespace assets = corvane::parts::assets;
namespace fs = std::filesystem;
using assets::Dimensions;
using assets::ImageKind;
using hs::BodyChunk;
using web_test::AssetsDirTest;
using web_test::jpeg;
using web_test::png;
using web_test::run;
using web_test::ScriptedBody;

namespace {

// Gives the low n octets of v, lowest first, so le(1024, 2) is 00 04. n must not pass 4, because
// shifting a 32-bit value by 32 or more is undefined.
std::string le(std::uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The chunk name lands at octet 12 and the payload at octet 16. The payload has to open with the
// chunk's own four-octet size, which each caller puts there with le().
std::string riff(std::string_view fourcc, std::string payload) {
  return "RIFF" + le(static_cast<std::uint32_t>(payload.size() + 4), 4) + "WEBP" + std::string(fourcc) + payload;
}

// Lossy: chunk size, frame tag, start code 9D 01 2A, 14-bit sides (top bits are scale).
std::string webp_lossy(std::uint16_t w, std::uint16_t h, std::string_view start = "\x9d\x01\x2a") {
  // The sides fall on octets 26 to 29, which is why 30 octets are the least that can give them.
  // Setting the scale bits makes an unmasked read go wrong: 1024 is stored as 0xC400, which would
  // read as 50176. The frame tag needs an explicit length because it holds a NUL.
  return riff("VP8 ", le(20, 4) + std::string("\x30\x01\x00", 3) + std::string(start) + le(w | 0xc000, 2) +
                          le(h | 0x4000, 2) + std::string(10, '\0'));
}
// Both sides are stored less one in 14 bits each, width in the low part. For 8192 x 3 that is 8191
// | (2 << 14) = 40959. A side of 0 would wrap round, so callers pass at least 1.
std::string webp_lossless(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t bits = (w - 1) | ((h - 1) << 14);
  return riff("VP8L", le(20, 4) + "\x2f" + le(bits, 4) + std::string(10, '\0'));
}
// Here each side less one takes three octets after four octets of flags, so 9000 is stored as
// 8999, or 27 23 00. The six zero octets at the end carry the file past the 30-octet minimum.
std::string webp_extended(std::uint32_t w, std::uint32_t h) {
  return riff("VP8X", le(10, 4) + std::string(4, '\0') + le(w - 1, 3) + le(h - 1, 3) + std::string(6, '\0'));
}

std::string sha256_hex(std::string_view s) {
  return corvane::platform::text::to_hex(corvane::platform::crypto::sha256(s));
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces whatever the file held. The stream is closed on return, so code called next sees the
// complete content.
void spit(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// The digest and the size of 1234 are made up and match no image written by these tests. The
// loading tests still expect such an entry to be served, so loading must not start to compare them
// with the file without changing this.
assets::AssetEntry sample_entry() {
  return {"png", "image/png", std::string(64, 'a'), 1234, "2026-12-19T13:41:19.250+00:00"};
}

}  // namespace

TEST(ImageSniff, RecognitionAndDimensionsTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ImageKind> kind;
    std::optional<Dimensions> dims;
    bool svg = false;
  };
  std::string svg_far(700, ' ');
  // The tag starts at octet 600, beyond the 512 octets searched, so the text must not be reported
  // as SVG.
  svg_far.replace(600, 4, "<svg");
  std::string svg_edge_in(600, ' '), svg_edge_out(600, ' ');
  svg_edge_in.replace(508, 4, "<SvG");   // last window lying wholly in the first 512
  svg_edge_out.replace(509, 4, "<svg");  // runs past octet 512
  // A segment with marker C4 comes before the frame header. C4 sits among the start-of-frame codes
  // but is a table, so it must be skipped by its length; that length, 4, counts its own two octets
  // and the two that follow.
  std::string jpeg_dht_first = "\xff\xd8\xff\xc4" + std::string("\x00\x04\xaa\xbb", 4) + jpeg(300, 200).substr(2);
  // Puts two extra FF octets before the first marker code. The format allows such fill, so the
  // reader has to run over them until it meets a code other than FF.
  std::string jpeg_fill = "\xff\xd8\xff\xff\xff" + jpeg(12, 34).substr(3);
  std::string jpeg_progressive = jpeg(640, 480);
  // Octet 21 holds the start-of-frame code in what jpeg() builds; C2 in place of the baseline code
  // makes the frame progressive, with the sides in the same place.
  jpeg_progressive[21] = '\xc2';
  std::string jpeg_cut = jpeg(640, 480).substr(0, 25);  // start-of-frame without its sides
  // Markers D0 and 01 stand alone with no length field. A reader that took the two octets after D0
  // as a length would get FF 01, or 65281, and jump past the frame header.
  std::string jpeg_rst = std::string("\xff\xd8\xff\xd0\xff\x01", 6) + jpeg(5, 6).substr(2);
  // An empty kind means not recognised, while a kind with empty sides means recognised but
  // unreadable, which the store treats differently. Sides of 0 and 8193 are reported as found,
  // because the size rule belongs to the store and not to the sniffer.
  const std::vector<Case> cases{
      {"one octet", "\x89", {}, {}},
      {"two octets of a JPEG", "\xff\xd8", {}, {}},
      {"three octets FF D8 FF", "\xff\xd8\xff", ImageKind::Jpeg, {}},
      {"three other octets", "abc", {}, {}},
      {"four octets <svg", "<svg", {}, {}, true},
      {"svg in capitals", "<?xml version=\"1.0\"?><SVG xmlns=\"http://www.w3.org/2000/svg\"></SVG>", {}, {}, true},
      {"svg tag at 600", svg_far, {}, {}, false},
      {"svg tag ending at 512", svg_edge_in, {}, {}, true},
      {"svg tag crossing 512", svg_edge_out, {}, {}, false},
      {"png 8192 x 8192", png(8192, 8192), ImageKind::Png, Dimensions{8192, 8192}},
      {"png 8193 x 1", png(8193, 1), ImageKind::Png, Dimensions{8193, 1}},
      {"png width 0", png(0, 10), ImageKind::Png, Dimensions{0, 10}},
      {"png signature only", png(1, 1).substr(0, 20), ImageKind::Png, {}},
      {"png without IHDR", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'x'), ImageKind::Png, {}},
      {"png signature cut at 7", png(1, 1).substr(0, 7), {}, {}},
      {"jpeg baseline", jpeg(640, 480), ImageKind::Jpeg, Dimensions{640, 480}},
      {"jpeg progressive", jpeg_progressive, ImageKind::Jpeg, Dimensions{640, 480}},
      {"jpeg with a table segment first", jpeg_dht_first, ImageKind::Jpeg, Dimensions{300, 200}},
      {"jpeg with fill octets", jpeg_fill, ImageKind::Jpeg, Dimensions{12, 34}},
      {"jpeg with markers without length", jpeg_rst, ImageKind::Jpeg, Dimensions{5, 6}},
      {"jpeg cut in its frame header", jpeg_cut, ImageKind::Jpeg, {}},
      {"jpeg of five octets", "\xff\xd8\xff\xc0\x00", ImageKind::Jpeg, {}},
      {"webp lossy", webp_lossy(1024, 768), ImageKind::Webp, Dimensions{1024, 768}},
      {"webp lossy without start code", webp_lossy(1024, 768, "\x9d\x01\x2b"), ImageKind::Webp, {}},
      {"webp lossless", webp_lossless(8192, 3), ImageKind::Webp, Dimensions{8192, 3}},
      {"webp extended", webp_extended(9000, 20), ImageKind::Webp, Dimensions{9000, 20}},
      {"webp shorter than 30", webp_lossy(10, 10).substr(0, 29), ImageKind::Webp, {}},
      {"webp unknown chunk", riff("VP8Q", std::string(30, '\0')), ImageKind::Webp, {}},
      {"riff but not webp", "RIFF\x10\x00\x00\x00WAVEfmt " + std::string(20, '\0'), {}, {}},
      {"eleven octets of text", "hello world", {}, {}},
      {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = assets::sniff_image(c.bytes);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.dimensions, c.dims);
    EXPECT_EQ(s.svg, c.svg);
  }
}

// The exact text matters: two-space indent, this key order and no newline at the end. An empty
// manifest is just the two braces.
TEST(Manifest, TextIsPrettyJsonByteForByte) {
  EXPECT_EQ(assets::manifest_text({}), "{}");
  assets::Manifest m{{"header-logo", sample_entry()}};
  EXPECT_EQ(assets::manifest_text(m),
            "{\n"
            "  \"header-logo\": {\n"
            "    \"ext\": \"png\",\n"
            "    \"mime\": \"image/png\",\n"
            "    \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "    \"bytes\": 1234,\n"
            "    \"uploaded_at\": \"2026-12-19T13:41:19.250+00:00\"\n"
            "  }\n"
            "}");
  auto back = assets::parse_manifest(assets::manifest_text(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(Manifest, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // One faulty entry makes the whole text fail to parse, with no partial result. Key order is free
  // and unknown keys are ignored, but each of the five fields has to be there with its right type,
  // and a negative size is refused.
  const std::vector<Case> cases{
      {"keys in another order and an extra key",
       R"({"header-logo":{"bytes":5,"uploaded_at":"t","sha256":"s","mime":"image/png","ext":"png","x":1}})", true},
      {"empty object", "{}", true},
      {"missing bytes", R"({"header-logo":{"ext":"png","mime":"m","sha256":"s","uploaded_at":"t"}})", false},
      {"negative bytes", R"({"header-logo":{"ext":"png","mime":"m","sha256":"s","bytes":-1,"uploaded_at":"t"}})", false},
      {"ext not a text", R"({"header-logo":{"ext":1,"mime":"m","sha256":"s","bytes":1,"uploaded_at":"t"}})", false},
      {"array", "[]", false},
      {"broken JSON", "{\"header-logo\":", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::parse_manifest(c.text).has_value(), c.ok);
  }
}

TEST(UploadTime, Rfc3339FractionsOnlyAsFarAsNeeded) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 12 / 19} + hours{13} + minutes{41} + seconds{19};
  struct Case {
    nanoseconds frac;
    std::string text;
  };
  // The fraction grows in groups of three digits and is left out when zero. A quarter second
  // therefore gives .250 and not .25, 250001 microseconds gives six digits, and one nanosecond
  // gives nine.
  const std::vector<Case> cases{
      {nanoseconds{0}, "2026-12-19T13:41:19+00:00"},
      {milliseconds{250}, "2026-12-19T13:41:19.250+00:00"},
      {microseconds{250001}, "2026-12-19T13:41:19.250001+00:00"},
      {nanoseconds{1}, "2026-12-19T13:41:19.000000001+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cast is needed because the clock's own tick may be coarser than a nanosecond. On a
    // library whose system_clock counts microseconds, the one-nanosecond case would be cut to zero
    // and fail.
    EXPECT_EQ(assets::rfc3339_utc(system_clock::time_point(base) + duration_cast<system_clock::duration>(c.frac)),
              c.text);
  }
}

TEST(UploadErrorForms, StatusTextAndDebug) {
  struct Case {
    assets::UploadError e;
    unsigned status;
    std::string_view text;
    std::string debug;
  };
  // The display text is fixed for each kind and leaves out the detail, so the sides, the stream's
  // reason and the failed file step show up only in the debug form. There the text is quoted and
  // its inner quotes are escaped.
  const std::vector<Case> cases{
      {assets::UploadError::empty(), 400, "Empty request body", "Empty"},
      {assets::UploadError::too_large(), 413, "Image exceeds the maximum upload size", "TooLarge"},
      {assets::UploadError::stalled(), 408, "Upload timed out", "Stalled"},
      {assets::UploadError::unsupported_type(), 415, "Unsupported image type. Use PNG, JPEG or WebP", "UnsupportedType"},
      {assets::UploadError::dimensions_too_large(8193, 1), 422, "Image dimensions are too large",
       "DimensionsTooLarge(8193, 1)"},
      {assets::UploadError::stream("reset \"x\""), 400, "Upload stream failed", R"(Stream("reset \"x\""))"},
      {assets::UploadError::io("create x"), 500, "Could not store the image", R"(Io("create x"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.e.status(), c.status);
    EXPECT_EQ(c.e.display(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(AssetsDir, FromEnvironmentElseDefault) {
  ::setenv("VORNALT_ASSETS_DIR", "", 1);
  // An empty variable counts as not set. The directory follows each change of the environment
  // within one process, so the value must not be kept from the first call.
  EXPECT_EQ(assets::assets_dir(), fs::path("/tmp/vornalt-e2e/assets"));
  ::setenv("VORNALT_ASSETS_DIR", "/srv/logo", 1);
  EXPECT_EQ(assets::assets_dir(), fs::path("/srv/logo"));
  EXPECT_EQ(assets::manifest_path(), fs::path("/srv/logo/assets.json"));
  EXPECT_EQ(assets::asset_path("webp"), fs::path("/srv/logo/header-logo.webp"));
  ::setenv("VORNALT_ASSETS_DIR", "/srv/\xff", 1);
  // A lone FF octet is not valid UTF-8, and such a value falls back to the default directory
  // instead of being used as a path.
  EXPECT_EQ(assets::assets_dir(), fs::path("/tmp/vornalt-e2e/assets"));
  ::unsetenv("VORNALT_ASSETS_DIR");
  EXPECT_EQ(assets::assets_dir(), fs::path("/tmp/vornalt-e2e/assets"));
}

TEST(UploadNames, CounterMovesByOnePerFile) {
  const std::string a = assets::next_upload_name(), b = assets::next_upload_name();
  const std::string prefix = ".upload." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(a.starts_with(prefix));
  ASSERT_TRUE(b.starts_with(prefix));
  // Only the difference is compared, since other tests in the same process may already have moved
  // the counter. The process id in the prefix keeps two running processes from choosing the same
  // name.
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

// Drives the upload path from start to finish. One upload() plays a given list of body events, so
// a stall or a broken connection can be placed exactly; the other cuts plain bytes into data
// chunks and passes them to the first.
class Store : public AssetsDirTest {
 protected:
  std::expected<assets::AssetEntry, assets::UploadError> upload(std::vector<BodyChunk> events) {
    ScriptedBody body(std::move(events));
    return run(assets::store_header_logo(body));
  }
  // With 5000 bytes and a piece of 1000 the body arrives as five chunks. piece must be above 0 or
  // the loop never ends, and empty bytes give a body with no events at all.
  std::expected<assets::AssetEntry, assets::UploadError> upload(std::string bytes, size_t piece = 65536) {
    std::vector<BodyChunk> ev;
    for (size_t i = 0; i < bytes.size(); i += piece) ev.push_back({BodyChunk::Kind::Data, bytes.substr(i, piece), {}});
    return upload(std::move(ev));
  }
  // Goes through read_manifest() instead of the upload's return value, so it shows what was really
  // written to disk.
  std::optional<assets::AssetEntry> stored_entry() {
    auto m = run(assets::read_manifest());
    auto it = m.find("header-logo");
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(Store, PngIsStoredWithItsDigestAndNoTemporaryFileLeft) {
  const std::string img = png(64, 32, 5000);
  // Five chunks make sure that the digest, the size and the file are built from the whole body and
  // not from one chunk.
  auto r = upload(img, 1000);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->ext, "png");
  EXPECT_EQ(r->mime, "image/png");
  EXPECT_EQ(r->bytes, img.size());
  EXPECT_EQ(r->sha256, sha256_hex(img));
  EXPECT_EQ(slurp(dir / "header-logo.png"), img);
  EXPECT_EQ(stored_entry(), *r);
  EXPECT_EQ(slurp(dir / "assets.json"), assets::manifest_text({{"header-logo", *r}}));
  // Two temporary names are in play, one for the image and one for the manifest; after a success
  // neither may remain.
  EXPECT_TRUE(upload_files().empty());
  EXPECT_FALSE(fs::exists(dir / "assets.tmp"));
  EXPECT_TRUE(logged("INFO: Stored header logo: 5000 bytes, image/png, sha256=" + sha256_hex(img)));
}

TEST_F(Store, SizeLimitHoldsWhateverTheChunking) {
  struct Case {
    const char* name;
    size_t size;
    size_t piece;
    bool stored;
  };
  // The limit is 10485760 octets and is itself allowed. In 1 MiB pieces the excess comes as an
  // eleventh chunk of one octet; in pieces of 333333 it comes inside the thirty-second chunk,
  // which holds 152438; in one piece the first chunk already breaks the limit.
  const std::vector<Case> cases{
      {"exactly 10 MiB in 1 MiB pieces", assets::max_asset_bytes, 1 << 20, true},
      {"one octet over in 1 MiB pieces", assets::max_asset_bytes + 1, 1 << 20, false},
      {"one octet over in one piece", assets::max_asset_bytes + 1, assets::max_asset_bytes + 1, false},
      {"one octet over in odd pieces", assets::max_asset_bytes + 1, 333333, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(png(100, 100, c.size), c.piece);
    EXPECT_EQ(r.has_value(), c.stored);
    if (!c.stored) {
      EXPECT_EQ(r.error().kind(), assets::UploadError::Kind::TooLarge);
    } else {
      EXPECT_EQ(r->bytes, c.size);
      EXPECT_EQ(fs::file_size(dir / "header-logo.png"), c.size);
    }
    EXPECT_TRUE(upload_files().empty());
  }
}

TEST_F(Store, RejectedUploadsLeaveNoFileAndKeepTheStoredLogo) {
  const std::string first = png(10, 10, 100);
  // A logo has to be in place first, so that each refusal below can be shown to leave both the
  // image and the manifest exactly as they were.
  ASSERT_TRUE(upload(first).has_value());
  const std::string manifest_before = slurp(dir / "assets.json");
  using K = assets::UploadError::Kind;
  // The type is judged from the first 262144 octets, so 300000 is long enough to be cut on either
  // side of that point. After 1000 octets no file has been begun; after 280000 one has, and the
  // failure must clear it away.
  const std::string big_png = png(10, 10, 300000);
  struct Case {
    const char* name;
    std::vector<BodyChunk> events;
    K kind;
    std::string debug;
  };
  // A body of empty chunks counts as empty, the same as no chunks. A side of 0 is refused under
  // the same kind as a side above the limit. The last case adds 10205761 octets to the first
  // 280000, which makes 10485761, one more than allowed.
  const std::vector<Case> cases{
      {"empty body", {}, K::Empty, "Empty"},
      {"only empty chunks", {{BodyChunk::Kind::Data, "", {}}}, K::Empty, "Empty"},
      {"two octets", {{BodyChunk::Kind::Data, "\x89P", {}}}, K::UnsupportedType, "UnsupportedType"},
      {"svg", {{BodyChunk::Kind::Data, "<?xml?><svg onload=alert(1)>", {}}}, K::UnsupportedType, "UnsupportedType"},
      {"png 8193 x 1", {{BodyChunk::Kind::Data, png(8193, 1), {}}}, K::DimensionsTooLarge,
       "DimensionsTooLarge(8193, 1)"},
      {"png width 0", {{BodyChunk::Kind::Data, png(0, 5), {}}}, K::DimensionsTooLarge, "DimensionsTooLarge(0, 5)"},
      {"stall before the type is known", {{BodyChunk::Kind::Data, big_png.substr(0, 1000), {}}, {BodyChunk::Kind::TimedOut, {}, {}}},
       K::Stalled, "Stalled"},
      {"stall after the file was begun",
       {{BodyChunk::Kind::Data, big_png.substr(0, 280000), {}}, {BodyChunk::Kind::TimedOut, {}, {}}}, K::Stalled,
       "Stalled"},
      {"broken connection after the file was begun",
       {{BodyChunk::Kind::Data, big_png.substr(0, 280000), {}}, {BodyChunk::Kind::Error, {}, "connection reset"}},
       K::Stream, "Stream(\"connection reset\")"},
      {"too large after the file was begun",
       {{BodyChunk::Kind::Data, big_png.substr(0, 280000), {}},
        {BodyChunk::Kind::Data, std::string(assets::max_asset_bytes - 280000 + 1, 'x'), {}}},
       K::TooLarge, "TooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(c.events);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().debug(), c.debug);
    EXPECT_TRUE(upload_files().empty());
    // The refused image is also a PNG in several cases and would go to this very name, so
    // unchanged bytes show that nothing is moved into place before the upload has passed.
    EXPECT_EQ(slurp(dir / "header-logo.png"), first);
    EXPECT_EQ(slurp(dir / "assets.json"), manifest_before);
  }
  EXPECT_TRUE(logged("WARN: Rejected an SVG upload: SVG executes inline script when served same-origin."));
}

TEST_F(Store, ImagesWithoutReadableSidesAreStoredAfterAWarning) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string ext;
    std::string kind;
  };
  // Both bodies end long before the 262144 octets named in the warning, so the type is settled at
  // the end of the body. The cut WebP stops right after its chunk size, before the sides begin.
  const std::vector<Case> cases{
      {"three octets FF D8 FF", "\xff\xd8\xff", "jpg", "Jpeg"},
      {"webp shorter than 30 octets", webp_lossy(10, 10).substr(0, 20), "webp", "Webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(c.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ext, c.ext);
    EXPECT_EQ(r->bytes, c.bytes.size());
    EXPECT_TRUE(logged("WARN: Could not read " + c.kind +
                       " dimensions from the first 262144 bytes; accepting on the size cap alone."));
  }
}

TEST_F(Store, ANewKindReplacesTheOldFileAndTheSameKindReplacesInPlace) {
  ASSERT_TRUE(upload(png(5, 5, 50)).has_value());
  ASSERT_TRUE(upload(png(6, 6, 60)).has_value());
  // The size of 60 shows that the second PNG took the place of the first under the same name.
  EXPECT_EQ(fs::file_size(dir / "header-logo.png"), 60u);
  auto j = upload(jpeg(7, 7));
  ASSERT_TRUE(j.has_value());
  // The name follows the type, so a JPEG does not overwrite the PNG. The old file has to be
  // unlinked as a separate step, or it would stay behind with no manifest entry naming it.
  EXPECT_FALSE(fs::exists(dir / "header-logo.png"));
  EXPECT_EQ(slurp(dir / "header-logo.jpg"), jpeg(7, 7));
  EXPECT_EQ(stored_entry()->ext, "jpg");
  EXPECT_EQ(stored_entry()->mime, "image/jpeg");
  auto w = upload(webp_lossless(3, 3));
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(fs::exists(dir / "header-logo.jpg"));
  EXPECT_EQ(stored_entry()->mime, "image/webp");
}

TEST_F(Store, MissingDirectoryFailsWithIoAndTheTemporaryPath) {
  // Storing does not create the directory, which is the job of the start-up step, so the upload
  // fails when it creates its temporary file.
  fs::remove_all(dir);
  auto r = upload(png(5, 5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 500u);
  // The path is quoted inside the message, and the debug form quotes the message again, hence the
  // escaped quote before the directory.
  EXPECT_TRUE(r.error().debug().starts_with("Io(\"create \\\"" + dir.string() + "/.upload.")) << r.error().debug();
}

TEST_F(Store, AManifestPathOutsideTheStoreIsNeverDeleted) {
  // A hand-edited manifest whose extension climbs out of the directory.
  const fs::path victim = dir.parent_path() / (dir.filename().string() + "-victim");
  spit(victim, "keep");
  auto bad = sample_entry();
  // This directory makes the climbing path real. header-logo.d/.. leads back to the store, and the
  // next .. to its parent, where the victim lies. Without it the lookup would fail and the victim
  // would survive for the wrong reason.
  fs::create_directory(dir / "header-logo.d");
  bad.ext = "d/../../" + victim.filename().string();
  spit(dir / "assets.json", assets::manifest_text({{"header-logo", bad}}));
  ASSERT_TRUE(upload(png(5, 5)).has_value());
  EXPECT_TRUE(fs::exists(victim));
  // The upload has just replaced the manifest with a good entry, so the bad one is put back to try
  // removal as well.
  spit(dir / "assets.json", assets::manifest_text({{"header-logo", bad}}));
  auto removed = run(assets::remove_header_logo());
  ASSERT_TRUE(removed.has_value());
  // Removal still reports true, because the entry was there and has been cleared, even though its
  // file was left alone.
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(fs::exists(victim));
  fs::remove(victim);
}

// These tests lay out the manifest and the image by hand, which allows states that an upload would
// not produce, such as a file over the cap or an unknown extension.
class Serving : public AssetsDirTest {};

TEST_F(Serving, LoadChecksExtensionFileAndSizeCap) {
  struct Case {
    const char* name;
    std::string ext;
    std::optional<size_t> file_size;  // nothing: no file
    bool served;
    std::string line;
  };
  // The gif case has a readable file of modest size, so only its extension can be the reason for
  // the refusal. The last line stops before the system's own reason, which may vary; logged() is
  // content with part of a line.
  const std::vector<Case> cases{
      {"png served", "png", 100, true, ""},
      {"exactly 10 MiB served", "webp", assets::max_asset_bytes, true, ""},
      {"one octet over the cap", "jpg", assets::max_asset_bytes + 1, false,
       "ERROR: Stored header logo \"" + dir.string() + "/header-logo.jpg\" is 10485761 bytes, over the 10485760 byte cap; refusing to serve it."},
      {"gif extension", "gif", 100, false, "ERROR: assets.json names an unsupported extension \"gif\"; refusing to serve it."},
      {"file missing", "png", std::nullopt, false,
       "WARN: Manifest lists a header logo but \"" + dir.string() + "/header-logo.png\" is unreadable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the image and manifest of the case before, so that a leftover header-logo.png cannot
    // be found when the file is meant to be missing.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    auto entry = sample_entry();
    entry.ext = c.ext;
    spit(dir / "assets.json", assets::manifest_text({{"header-logo", entry}}));
    if (c.file_size) spit(dir / ("header-logo." + c.ext), std::string(*c.file_size, 'p'));
    auto loaded = run(assets::load_header_logo());
    EXPECT_EQ(loaded.has_value(), c.served);
    if (loaded) {
      EXPECT_EQ(loaded->first, entry);
      EXPECT_EQ(loaded->second->size(), *c.file_size);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
  }
}

// Answers in flight share one copy of the file; a file replaced by a rename, or rewritten
// in place, is read again even while answers still hold the old bytes.
TEST_F(Serving, LoadsShareOneCopyUntilTheFileChanges) {
  spit(dir / "assets.json", assets::manifest_text({{"header-logo", sample_entry()}}));
  spit(dir / "header-logo.png", "first");
  auto a = run(assets::load_header_logo());
  auto b = run(assets::load_header_logo());
  ASSERT_TRUE(a && b);
  // Equal addresses, not just equal bytes, show that both answers use one buffer. Both results
  // have to be held here, since the sharing is between loads in flight.
  EXPECT_EQ(a->second.get(), b->second.get());

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string bytes;
  };
  // The cases run in order on the same file, so the second starts from the bytes "second" that the
  // first one left.
  const std::vector<Case> cases{
      {"replaced by a rename",
       [&] {
         spit(dir / "new.png", "second");
         fs::rename(dir / "new.png", dir / "header-logo.png");
       },
       "second"},
      // Same length, so only the file's times tell the change.
      {"rewritten in place", [&] { spit(dir / "header-logo.png", "thirds"); }, "thirds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held across the change on purpose: while an old answer is alive its copy can still be found,
    // and the next load must see that it no longer matches the file.
    const auto before = *run(assets::load_header_logo());
    const std::string old_bytes = *before.second;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time
    c.change();
    auto after = run(assets::load_header_logo());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after->second, c.bytes);
    EXPECT_EQ(*before.second, old_bytes);  // an answer being sent keeps what it had
  }
}

TEST_F(Serving, UnreadableManifestCountsAsEmptyWithAWarning) {
  spit(dir / "assets.json", "{not json");
  EXPECT_TRUE(run(assets::read_manifest()).empty());
  EXPECT_TRUE(logged("WARN: assets.json is unreadable ("));
  EXPECT_TRUE(logged("); treating as empty."));
  // A manifest that does not exist is the normal state before the first upload, so it reads as
  // empty without a warning, unlike one that cannot be parsed.
  fs::remove(dir / "assets.json");
  lines.clear();
  EXPECT_TRUE(run(assets::read_manifest()).empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Serving, RemoveTwiceAndNoRewriteWithoutAnEntry) {
  auto entry = sample_entry();
  spit(dir / "assets.json", assets::manifest_text({{"header-logo", entry}, {"other", entry}}));
  spit(dir / "header-logo.png", "img");
  auto first = run(assets::remove_header_logo());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(fs::exists(dir / "header-logo.png"));
  // Only the logo's own key is dropped; other entries are written back unchanged.
  EXPECT_EQ(slurp(dir / "assets.json"), assets::manifest_text({{"other", entry}}));
  EXPECT_TRUE(logged("INFO: Removed the stored header logo."));
  // Without an entry the manifest is left exactly as it is.
  spit(dir / "assets.json", "{ \"other\" : {\"ext\":\"png\",\"mime\":\"m\",\"sha256\":\"s\",\"bytes\":1,\"uploaded_at\":\"t\"} }");
  // The manifest just written has spacing that manifest_text() would not produce, so even a
  // rewrite with the same content would show up as a difference. The false result below means
  // there was nothing to remove, which is not an error.
  const std::string before = slurp(dir / "assets.json");
  auto second = run(assets::remove_header_logo());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(slurp(dir / "assets.json"), before);
}

TEST_F(Serving, RemovalWithTheFileAlreadyGoneStillSucceeds) {
  // No image is written beside the manifest, so the unlink has to fail. Clearing the entry is what
  // counts as removal; the failed unlink only adds a warning.
  spit(dir / "assets.json", assets::manifest_text({{"header-logo", sample_entry()}}));
  auto r = run(assets::remove_header_logo());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(logged("WARN: Cleared the header logo but could not unlink \"" + dir.string() + "/header-logo.png\": "));
  EXPECT_EQ(slurp(dir / "assets.json"), "{}");
}

TEST_F(Serving, AtomicWriteReplacesWholeAndReportsTheTemporaryPath) {
  auto ok = run(assets::atomic_write(dir / "assets.json", "first"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(slurp(dir / "assets.json"), "first");
  // The temporary name is the target with its extension changed to .tmp, in the same directory, so
  // the final rename stays within one file system.
  EXPECT_FALSE(fs::exists(dir / "assets.tmp"));
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "sub" / "x.tmp");  // a directory in the way of the temporary file
  auto bad = run(assets::atomic_write(dir / "sub" / "x.json", "second"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().debug().starts_with("Io(\"create \\\"" + (dir / "sub" / "x.tmp").string() + "\\\": "))
      << bad.error().debug();
}

TEST_F(Serving, StartupCreatesTheDirectoryAndSweepsUploadFiles) {
  // Two levels are missing, so the parent directories have to be created too.
  const fs::path nested = dir / "a" / "b";
  ::setenv("VORNALT_ASSETS_DIR", nested.c_str(), 1);
  EXPECT_TRUE(run(assets::ensure_assets_dir()));
  EXPECT_TRUE(fs::is_directory(nested));
  // The sweep goes by the prefix .upload. alone, whatever follows it, so two of these four files
  // go. A name without the leading dot and the logo itself must stay.
  for (auto name : {".upload.1234.0", ".upload.x", "upload.1", "header-logo.png"}) spit(nested / name, "x");
  run(assets::sweep_stale_uploads());
  EXPECT_FALSE(fs::exists(nested / ".upload.1234.0"));
  EXPECT_FALSE(fs::exists(nested / ".upload.x"));
  EXPECT_TRUE(fs::exists(nested / "upload.1"));
  EXPECT_TRUE(fs::exists(nested / "header-logo.png"));
  EXPECT_TRUE(logged("INFO: Cleared 2 stale upload temp file(s) from \"" + nested.string() + "\"."));
  // With the log emptied, a second sweep shows that finding nothing writes no line.
  lines.clear();
  run(assets::sweep_stale_uploads());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Serving, StartupWarnsWhenTheDirectoryCannotBeMade) {
  // A plain file stands where a parent directory would have to be. That fails for root as well, so
  // the test does not depend on who runs it.
  spit(dir / "file", "x");
  const fs::path blocked = dir / "file" / "assets";
  ::setenv("VORNALT_ASSETS_DIR", blocked.c_str(), 1);
  EXPECT_FALSE(run(assets::ensure_assets_dir()));
  EXPECT_TRUE(logged("WARN: Could not create asset directory " + blocked.string() + ": "));
  EXPECT_TRUE(logged(". Header logo upload will be unavailable."));
  // The sweep has to cope with a directory that could not be made: it warns and returns, so
  // start-up can go on without uploads.
  run(assets::sweep_stale_uploads());
  EXPECT_TRUE(logged("WARN: Could not scan \"" + blocked.string() + "\" for stale uploads: "));
}
