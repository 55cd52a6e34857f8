/*
 * Checks the crypto functions against published vectors, round trips and malformed input.
 * Byte-string vectors are kept as hex or Base64 text, decoded with the library's own decoders, and
 * most binary results are turned back into hex for comparison, so a fault in those codecs can
 * surface in the key, signature and cipher tests too. Refusals are matched by error text against
 * the header's constants, or by a plain false from the verify functions. The tests share no state
 * and can run in any order; within one test, a hasher or cipher object is deliberately reused to
 * show that it starts afresh.
 */
#include "base/crypto.h"

#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));

  // The same three bytes arrive in pieces with an empty one between them, so the digest may depend
  // only on the bytes and not on how they were split.
  Sha256Hasher h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  h.Update("abc");  // starts over after Finish
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  // A million bytes fill exactly 15625 blocks of 64, so the hash's padding has to go into a
  // further block of its own.
  std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, HmacSha256KnownVectors) {
  // RFC 4231 cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC replaces a key longer than the 64-byte block by its digest. At 131 bytes this key takes
  // that path, while the 20-byte and 4-byte keys above are only padded with zeros.
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256("k", "d").size(), 32u);
}

TEST(Crypto, RandomAndConstantTimeCompare) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  // Both results are dereferenced below, so a failed draw has to end the test here.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  std::set<std::string> seen;
  // Eight bytes give 64-bit values. Among 100 draws there are 4950 pairs, so a chance repeat is
  // far too unlikely to make this test flaky.
  for (int i = 0; i < 100; ++i) seen.insert(RandomHex(8).value());
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(RandomHex(8)->size(), 16u);
  // Asking for nothing succeeds with an empty string; it is not an error.
  EXPECT_EQ(RandomBytes(0)->size(), 0u);

  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  // The first pair differs only in the last byte and the second only by an extra byte at the end,
  // so a comparison that stops early or looks only at the common length would be caught.
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
}

TEST(Crypto, Hex) {
  // The explicit length 3 is needed because the data starts with a zero byte; built from the bare
  // literal, the string would be empty.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexDecode("00FF10").value(), std::string("\x00\xff\x10", 3));
  // Three digits leave half a byte over; the next input has an even length but characters that are
  // not hex digits.
  EXPECT_EQ(HexDecode("abc").error().text(), kHexInvalid);
  EXPECT_EQ(HexDecode("zz").error().text(), kHexInvalid);
}

TEST(Crypto, Base64FormsEncodeAndDecode) {
  // One input with its expected text in each of the four forms.
  struct Case {
    std::string bytes;
    const char *std, *raw_std, *url, *raw_url;
  };
  // Input lengths of 1, 2 and 3 bytes cover the endings with two, one and no padding characters.
  // The rows with high bytes separate the alphabets: fb ff bf splits into the 6-bit values 62, 63,
  // 62, 63, the two values whose characters differ, giving +/+/ or -_-_.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes, Base64::kStd), c.std);
    EXPECT_EQ(Base64Encode(c.bytes, Base64::kRawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.bytes, Base64::kURL), c.url);
    EXPECT_EQ(Base64Encode(c.bytes, Base64::kRawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std, Base64::kStd).value(), c.bytes);
    EXPECT_EQ(Base64Decode(c.raw_std, Base64::kRawStd).value(), c.bytes);
    EXPECT_EQ(Base64Decode(c.url, Base64::kURL).value(), c.bytes);
    EXPECT_EQ(Base64Decode(c.raw_url, Base64::kRawURL).value(), c.bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value(), "foobar");
}

TEST(Crypto, Base64DecodeRejects) {
  struct Case {
    const char* text;
    Base64 form;
  };
  // A lone character carries 6 bits, too few for a byte, and a complete group such as Zm9v admits
  // no padding. A space is refused although line breaks are skipped. The last row has a byte above
  // 127, which is negative where char is signed and so must not be used directly as a table index.
  const Case bad[] = {
      {"Zg", Base64::kStd},   // padding missing
      {"Zg=", Base64::kStd},  // padding short
      {"Zg===", Base64::kStd},    {"Zm9v=", Base64::kStd},     {"Z", Base64::kStd},
      {"Zg==Zg==", Base64::kStd},  // data after padding
      {"Zg==", Base64::kRawStd},   // raw forms take no padding
      {"-_8=", Base64::kStd},      // URL alphabet in the standard form
      {"+/8=", Base64::kURL},     {"Zm9v YmFy", Base64::kStd}, {"Zm9\x80", Base64::kRawStd},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.text, c.form);
    EXPECT_FALSE(r) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().Is(kBase64Invalid));
    }
  }
}

// Meant for well-formed literals only: the result is unwrapped without a check.
std::string Unhex(std::string_view hex) { return HexDecode(hex).value(); }

TEST(Crypto, X25519Rfc7748Vectors) {
  // Section 5.2, first scalar multiplication.
  EXPECT_EQ(HexEncode(X25519(Unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                             Unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
                          .value()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1: both sides' public keys and their shared secret.
  const std::string alice = Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alice_pub = X25519PublicKey(alice).value();
  const std::string bob_pub = X25519PublicKey(bob).value();
  EXPECT_EQ(HexEncode(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string want = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both orders must reach
  // this one value.
  EXPECT_EQ(HexEncode(X25519(alice, bob_pub).value()), want);
  EXPECT_EQ(HexEncode(X25519(bob, alice_pub).value()), want);
}

TEST(Crypto, X25519RefusesBadKeysAndLowOrderPoints) {
  // X25519 accepts any 32 bytes as a private key, so an arbitrary fill is enough; the size checks
  // below stay one byte off on either side.
  const std::string key(32, '\x11');
  EXPECT_EQ(X25519PublicKey(std::string(31, 'k')).error().text(), kX25519KeyInvalid);
  EXPECT_EQ(X25519(std::string(33, 'k'), key).error().text(), kX25519KeyInvalid);
  EXPECT_EQ(X25519(key, std::string(31, 'k')).error().text(), kX25519KeyInvalid);
  // The zero point and the point of order 1 give an all-zero secret.
  EXPECT_EQ(X25519(key, std::string(32, '\0')).error().text(), kX25519SharedSecretZero);
  // Coordinates are read little-endian, so the leading 01 byte makes this the value 1.
  EXPECT_EQ(
      X25519(key, Unhex("0100000000000000000000000000000000000000000000000000000000000000")).error().text(),
      kX25519SharedSecretZero);
}

TEST(Crypto, Ed25519Rfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  };
  // The messages are hex too: the first is empty and the second is the single byte 72.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aee"
       "b00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    const std::string seed = Unhex(c.seed), pub = Unhex(c.pub), msg = Unhex(c.msg), sig = Unhex(c.sig);
    EXPECT_EQ(HexEncode(Ed25519PublicKey(seed).value()), c.pub);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte as well as
    // verified.
    EXPECT_EQ(HexEncode(Ed25519Sign(seed, msg).value()), c.sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
    std::string flipped = sig;
    // Byte 10 lies in the first half of the 64-byte signature; the length stays right, so only the
    // verification itself can refuse it.
    flipped[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(pub, msg, flipped));
    EXPECT_FALSE(Ed25519Verify(pub, msg + "x", sig));
    // Inputs one byte short must yield false, since the function has no error to return.
    EXPECT_FALSE(Ed25519Verify(pub, msg, sig.substr(0, 63)));
    EXPECT_FALSE(Ed25519Verify(pub.substr(0, 31), msg, sig));
  }
  EXPECT_EQ(Ed25519Sign("short", "m").error().text(), kEd25519KeyInvalid);
}

TEST(Crypto, EcdsaP256Sha256VerifiesDerAndRawSignatures) {
  // Made with python3-cryptography; the raw form is the same signature as r || s.
  const std::string pub = *Base64Decode(
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESr3psLj+i956RaukEZmMzu4y/wcoooOWqdCSy9Jklm5y28cY57X49iiz2IZaYlua/"
      "hR5GGBxoep9kIjUZ5OZNw==");
  const std::string der = *Base64Decode(
      "MEYCIQCegQfa00q7/GYLVJ3AU3iibayZi8zIuk+qL6kbkcp6SgIhAIPcmLOCPlr1vkUqwMWSaY/02qSnVCmg5jtVjCtESDy9");
  const std::string raw = *HexDecode(
      "9e8107dad34abbfc660b549dc05378a26dac998bccc8ba4faa2fa91b91ca7a4a83dc98b3823e5af5be452ac0c592698ff4daa4"
      "a75429a0e6"
      "3b558c2b44483cbd");
  const std::string p384 = *Base64Decode(
      "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAExqPcH/oLdGog2wc/DOy6H/"
      "EeUSO6wvZNP5ykoyAJzilARKf+95KwX48aAImXsQeLVtloD6ZTV444yqahi/"
      "0IdmCN2F09lOuciOH0wuncWur6qtbLaCKt8WFMO9llTdGo");
  const std::string msg = "tessiva manifest";
  EXPECT_TRUE(EcdsaP256Sha256Verify(pub, msg, der));
  EXPECT_TRUE(EcdsaP256Sha256Verify(pub, msg, raw));
  EXPECT_FALSE(EcdsaP256Sha256Verify(pub, msg + "x", der));
  std::string flipped = raw;
  // This changes r, the first 32 bytes, and keeps the 64-byte length of the raw form.
  flipped[10] ^= 1;
  EXPECT_FALSE(EcdsaP256Sha256Verify(pub, msg, flipped));
  EXPECT_FALSE(EcdsaP256Sha256Verify(p384, msg, der)) << "only P-256 keys";
  EXPECT_FALSE(EcdsaP256Sha256Verify(pub.substr(0, pub.size() - 1), msg, der));
  EXPECT_FALSE(EcdsaP256Sha256Verify(pub + "x", msg, der)) << "trailing bytes after the key";
  EXPECT_FALSE(EcdsaP256Sha256Verify("", msg, der));
  EXPECT_FALSE(EcdsaP256Sha256Verify(pub, msg, ""));
}

TEST(Crypto, Aes256GcmNistVectors) {
  // NIST's published GCM test cases 13 to 16 (256-bit keys, 96-bit nonces).
  struct Case {
    // All fields are hex; sealed is the ciphertext followed by the 16-byte tag.
    std::string key, nonce, plain, aad, sealed;
  };
  const char* k16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  // These 60 bytes end in a partial cipher block (3 × 16 + 12). The third case appends 4 bytes to
  // reach four full blocks.
  const char* p16 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5aa0de657"
      "ba637b39";
  const char* c16 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
      "6393ba7a0a"
      "bcc9f662";
  // 64 hex digits, which Unhex turns into the 32 bytes a key needs.
  const std::string zero_key(64, '0');
  const Case cases[] = {
      {zero_key, "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zero_key, "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {k16, "cafebabefacedbaddecaf888", std::string(p16) + "1aafd255", "",
       std::string(c16) + "898015adb094dac5d93471bdec1a502270e3cc6c"},
      {k16, "cafebabefacedbaddecaf888", p16, "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       std::string(c16) + "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    // One context serves every call for this case, including those after a failed opening, so no
    // state may leak from one operation to the next.
    auto gcm = Aes256Gcm::New(Unhex(c.key));
    ASSERT_TRUE(gcm);
    std::string sealed, opened;
    ASSERT_TRUE(gcm->Seal(Unhex(c.nonce), Unhex(c.plain), Unhex(c.aad), sealed));
    EXPECT_EQ(HexEncode(sealed), c.sealed);
    ASSERT_TRUE(gcm->Open(Unhex(c.nonce), sealed, Unhex(c.aad), opened));
    EXPECT_EQ(HexEncode(opened), c.plain);
    // Opened in place in pieces that cut across the cipher's blocks: the same bytes and the
    // same tag check.
    const std::string_view body(sealed.data(), sealed.size() - kGcmTagSize);
    // The first round uses the right tag and the second the same tag with one bit flipped.
    for (const char last_tag_byte : {sealed.back(), static_cast<char>(sealed.back() ^ 1)}) {
      // A fresh copy each round, because opening in place overwrites the ciphertext.
      std::string pieces(body);
      ASSERT_TRUE(gcm->OpenBegin(Unhex(c.nonce), Unhex(c.aad)));
      // With 60 bytes this makes eight pieces of 7 and a last one of 4, as substr stops at the
      // end. An empty body skips the loop, so OpenFinish directly follows OpenBegin.
      for (size_t at = 0; at < body.size(); at += 7)
        ASSERT_TRUE(gcm->OpenUpdate(std::string_view(pieces).substr(at, 7), pieces.data() + at));
      std::string tag = sealed.substr(body.size());
      tag.back() = last_tag_byte;
      const Status st = gcm->OpenFinish(tag);
      if (last_tag_byte == sealed.back()) {
        EXPECT_TRUE(st);
        EXPECT_EQ(HexEncode(pieces), c.plain);
      } else {
        EXPECT_EQ(st.error().text(), kAeadOpenFailed);
      }
    }
    // Every byte counts: a flipped ciphertext or tag byte, or other additional data.
    for (size_t at : {size_t{0}, sealed.size() - 1}) {
      // Index 0 is the first ciphertext byte, or a tag byte in the case with no plaintext.
      std::string bad = sealed;
      bad[at] ^= 0x80;
      EXPECT_EQ(gcm->Open(Unhex(c.nonce), bad, Unhex(c.aad), opened).error().text(), kAeadOpenFailed);
      // The successful Open above left plaintext here, which a failed one must clear.
      EXPECT_TRUE(opened.empty());
    }
    EXPECT_EQ(gcm->Open(Unhex(c.nonce), sealed, "other", opened).error().text(), kAeadOpenFailed);
  }
}

TEST(Crypto, Aes256GcmRefusesBadSizes) {
  EXPECT_EQ(Aes256Gcm::New(std::string(31, 'k')).error().text(), kAeadKeyInvalid);
  auto gcm = Aes256Gcm::New(std::string(32, 'k'));
  ASSERT_TRUE(gcm);
  std::string out;
  EXPECT_EQ(gcm->Seal(std::string(11, 'n'), "p", "", out).error().text(), kAeadNonceInvalid);
  // The input is shorter than a tag. Taking 16 from an unsigned 15 would wrap to a huge length, so
  // this must come back as an ordinary failed opening.
  EXPECT_EQ(gcm->Open(std::string(12, 'n'), std::string(15, 't'), "", out).error().text(), kAeadOpenFailed);
}

}  // namespace
}  // namespace base
