/*
 * Pins down the exact bytes that sealing hashes and the order in which verification reports
 * problems. A small sealed record stands for a real contract; most tests seal it, change one thing
 * in a copy and expect either success or one particular error. Expected hashes are computed from
 * JSON written out by hand, so a change in field order, escaping or omission shows up here.
 */
#include "workflow/contenthash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/crypto.h"

namespace workflow {
namespace {

namespace json = base::json;

// A sealed contract of the usual shape: a set-like list and a hash member.
struct Sample {
  std::string id{};
  std::vector<std::string> gates{};
  json::Object extra{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Sample::id), json::Field("gates", &Sample::gates),
                        json::Field("extra", &Sample::extra, json::kOmitEmpty),
                        json::Field("content_hash", &Sample::content_hash));
  }
};

// Leaves form and require_canonical_order at their defaults: record JSON, with lists re-sorted
// before hashing rather than refused.
const ContentHashRule<Sample> kRule{
    .hash = [](Sample& s) -> std::string& { return s.content_hash; },
    .canonicalize = [](Sample& s) { std::sort(s.gates.begin(), s.gates.end()); },
};
const ContentHashCodes kCodes{.malformed = "sample_hash_invalid",
                              .out_of_order = "sample_gates_unsorted",
                              .mismatch = "sample_hash_mismatch"};

TEST(ContentHash, SealHashesTheRecordJSONWithTheHashEmptied) {
  const Sample s{.id = "p<1>", .gates = {"b", "a"}, .content_hash = "stale"};
  auto sealed = SealContentHash(s, kRule);
  ASSERT_TRUE(sealed.has_value());
  // Fields keep their declared order, the angle brackets are escaped and the gates are sorted. The
  // empty extra is left out, while content_hash is written as "" because it has no omit flag.
  const std::string expected_bytes = R"({"id":"p\u003c1\u003e","gates":["a","b"],"content_hash":""})";
  EXPECT_EQ(sealed->content_hash, "sha256:" + base::Sha256Hex(expected_bytes));
  EXPECT_EQ(sealed->gates, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.content_hash, "stale");  // the caller's record is untouched
  EXPECT_TRUE(VerifyContentHash(*sealed, kRule, kCodes).has_value());
}

TEST(ContentHash, CanonicalForm) {
  ContentHashRule<Sample> rule = kRule;
  rule.form = HashForm::kCanonicalJSON;
  Sample s{.id = "x", .gates = {"a"}};
  // Added as z, then a, so the sorted output below proves that canonical form orders nested
  // members as well as the top level.
  s.extra.Set("z", 1);
  s.extra.Set("a", 2.5);
  auto sealed = SealContentHash(s, rule);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(
      sealed->content_hash,
      "sha256:" + base::Sha256Hex(R"({"content_hash":"","extra":{"a":2.5,"z":1},"gates":["a"],"id":"x"})"));
}

TEST(ContentHash, VerifyFailures) {
  auto sealed = SealContentHash(Sample{.id = "x", .gates = {"a", "b"}}, kRule);
  ASSERT_TRUE(sealed.has_value());

  Sample tampered = *sealed;
  tampered.id = "y";
  EXPECT_EQ(VerifyContentHash(tampered, kRule, kCodes).error().text(), "sample_hash_mismatch");

  Sample malformed = *sealed;
  // Too short and in capitals. The form is checked before anything is hashed, so this is reported
  // as malformed and not as a mismatch.
  malformed.content_hash = "sha256:ABC";
  EXPECT_EQ(VerifyContentHash(malformed, kRule, kCodes).error().text(), "sample_hash_invalid");

  // Surrounding white space passes the form check but not the byte comparison.
  Sample spaced = *sealed;
  spaced.content_hash = " " + sealed->content_hash;
  EXPECT_EQ(VerifyContentHash(spaced, kRule, kCodes).error().text(), "sample_hash_mismatch");

  // Lists out of order: hashed over the re-sorted copy unless the contract refuses them.
  Sample unsorted = *sealed;
  std::swap(unsorted.gates[0], unsorted.gates[1]);
  // Sorting the copy gives a, b again, hence the same bytes and the same hash.
  EXPECT_TRUE(VerifyContentHash(unsorted, kRule, kCodes).has_value());
  ContentHashRule<Sample> strict = kRule;
  strict.require_canonical_order = true;
  EXPECT_EQ(VerifyContentHash(unsorted, strict, kCodes).error().text(), "sample_gates_unsorted");
  EXPECT_TRUE(VerifyContentHash(*sealed, strict, kCodes).has_value());

  Sample bad_number = *sealed;
  // Infinity has no JSON form, so encoding fails during the recomputation. The writer's error is
  // passed on as it is instead of turning into the mismatch code.
  bad_number.extra.Set("n", std::numeric_limits<double>::infinity());
  auto st = VerifyContentHash(bad_number, kRule, kCodes);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::json::kNumberNotFinite)) << st.error().text();
}

TEST(ContentHash, ValidSHA256Ref) {
  const std::string good = "sha256:" + std::string(64, 'a');
  EXPECT_TRUE(ValidSHA256Ref(good));
  EXPECT_TRUE(ValidSHA256Ref(" \t" + good + "\n"));
  // One digit short, then wrong case in the digits, wrong case in the prefix, and no prefix.
  EXPECT_FALSE(ValidSHA256Ref("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(ValidSHA256Ref("sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(ValidSHA256Ref("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(ValidSHA256Ref(std::string(64, 'a')));
  EXPECT_EQ(ContentHashOfBytes("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace workflow
