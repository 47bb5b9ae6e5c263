/*
 * Checks SHA-256 and HMAC-SHA-256 against published digests, compared as lower-case hex. Each hash
 * row feeds its pieces to a streaming `Sha256` while joining them into one string, so the one-shot
 * function and the streamed object must agree with the same expected value.
 */
#include "platform/crypto.hpp"

#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crypto = corvane::platform::crypto;
using corvane::platform::text::to_hex;

// FIPS 180-2's vectors, whole and in pieces.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string hex;
  };
  const std::string million(1'000'000, 'a');
  // The empty row calls `finish` with no `update` before it, and the empty piece in "a", "", "bc"
  // must leave the state unchanged. The 56-byte message needs a second 64-byte block for its
  // padding and length. Cutting the million at 4097, one past 64 * 64, makes the second `update`
  // start on a partly filled block.
  const std::vector<Case> cases{
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc in pieces", {"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", {million.substr(0, 4097), million.substr(4097)},
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    crypto::Sha256 streamed;
    for (const auto& p : c.pieces) {
      whole += p;
      streamed.update(p);
    }
    EXPECT_EQ(to_hex(crypto::sha256(whole)), c.hex);
    EXPECT_EQ(to_hex(streamed.finish()), c.hex);
  }
}

// RFC 4231's cases 1, 2 and 6 (a key longer than the block), and the empty key.
TEST(HmacSha256, KnownMacs) {
  struct Case {
    std::string name, key, data, hex;
  };
  // The 131-byte key is longer than the 64-byte block, so HMAC hashes it first; the shorter keys
  // are filled up with zeros instead.
  const std::vector<Case> cases{
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key and data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(crypto::hmac_sha256(c.key, c.data)), c.hex);
  }
}
