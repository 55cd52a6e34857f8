/*
 * Pins down the shared rules that video contracts are built on: identifiers, string lists, aspect
 * ratios, forbidden keys, strict JSON decoding and content hashes. Most tests run a table or a
 * short list of inputs against the expected verdict or error code. The decoding and sealing tests
 * use a small probe record, which goes from JSON text through the strict decoder to the sealer and
 * is then encoded again to show the exact bytes that were hashed. The tests share no changing
 * state, so they can run in any order.
 */
#include "workflow/video/video_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;

using testfix::kProbeHash;
using testfix::Probe;

// The code of the first link alone: decoder errors carry the member path as their cause.
std::string CodeOnly(const base::Status& st) { return st ? "" : st.error().code(); }

// Outer blanks are trimmed before the check, Unicode ones included, while a blank inside is
// refused. The first character has to be a letter or digit: 9 passes, but _a, -a and .a do not,
// although the same marks are accepted further in. Letters outside ASCII are refused.
TEST(VideoContract, ProductionIdentifiers) {
  struct Case {
    std::string value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {" shot.01 ", true}, {"A", true},   {"a_b-c.d", true}, {"\u00a0x\u3000", true}, {"", false},
      {"-a", false},       {".a", false}, {"a b", false},    {"a/b", false},          {"caf\u00e9", false},
      {"  ", false},       {"_a", false}, {"9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidVideoProductionID(c.value), c.valid) << "[" << c.value << "]";
}

// The first argument becomes the prefix of the error code. Values are compared after trimming, so
// " a" and "a " clash as a, while A and a stay distinct. Absent and empty lists both pass.
TEST(VideoContract, UniqueNonEmpty) {
  struct Case {
    VideoStrings values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{" a", "a "}, "x_duplicate:a"},
      {std::vector<std::string>{"a", " "}, "x_empty"},
      {std::nullopt, ""},
      {std::vector<std::string>{}, ""},
      {std::vector<std::string>{"A", "a"}, ""},
      {std::vector<std::string>{"b", "a", "b\t"}, "x_duplicate:b"},
  };
  for (const auto& c : cases) {
    auto st = UniqueNonEmpty("x", c.values);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
  }
}

TEST(VideoContract, UniqueSortedStringsAndSetEquality) {
  // Five entries shrink to two: blanks are trimmed, the empty entry is dropped and the repeats of
  // a and b are merged.
  EXPECT_EQ(UniqueSortedStrings(std::vector<std::string>{" b", "a", "", "b ", "a"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(UniqueSortedStrings(VideoStrings{}).empty());

  using V = std::vector<std::string>;
  EXPECT_TRUE(EqualStringSets(V{"a", "b"}, V{"b", "a"}));
  // Repeats count: both sides hold just a and b, but a occurs twice on the left and once on the
  // right.
  EXPECT_FALSE(EqualStringSets(V{"a", "a", "b"}, V{"a", "b", "b"}));
  EXPECT_FALSE(EqualStringSets(V{"a"}, V{"a "}));
  EXPECT_TRUE(EqualStringSets(V{}, V{}));
  // An absent list equals an empty one here, though the two give different content hashes.
  EXPECT_TRUE(EqualStringSets(std::nullopt, V{}));
}

TEST(VideoContract, AspectRatios) {
  // The sides are read as numbers, so a plus sign or leading zeros do no harm: 016:09 is 16:9. The
  // largest side accepted is 9999.
  for (const char* ok : {"16:9", "9:16", "1:1", "+4:3", " 16:9 ", "9999:9998", "016:09"}) {
    EXPECT_TRUE(ValidVideoAspectRatio(ok)) << ok;
  }
  // A ratio has to be in lowest terms: 32:18 shares the factor 2 and is refused. Blanks next to
  // the colon are not trimmed, unlike those at the ends. The last two inputs try a number too
  // large for 64 bits and the smallest signed 64-bit value, which has no positive counterpart.
  for (const char* bad : {"32:18", "0:1", "10000:1", "16:9:1", "16 : 9", "16: 9", "2:4", "-16:9", "a:b", ":",
                          "16:", "16", "99999999999999999999:1", "-9223372036854775808:1"}) {
    EXPECT_FALSE(ValidVideoAspectRatio(bad)) << bad;
  }
}

TEST(VideoContract, RoutingAndSecretKeySearch) {
  auto v = j::Read(R"({"a":[{"x":1},{"y":{"z":{" Provider ":"p"}}}],"b":"model"})");
  ASSERT_TRUE(v.has_value());
  // The key is reported trimmed and in lower case, so " Provider " deep inside a list comes back
  // as provider.
  EXPECT_EQ(ForbiddenRoutingField(*v), "provider");
  // Only keys count.
  EXPECT_EQ(ForbiddenRoutingField(*j::Read(R"({"a":"model","b":["endpoint"]})")), "");
  EXPECT_EQ(ForbiddenRoutingField(*j::Read(R"("model")")), "");

  std::vector<j::Object> sections = {j::Object{{"ok", 1}},
                                     j::Object{{"deep", j::Object{{"EXECUTOR_TYPE", 1}}}}};
  auto st = RejectRoutingAuthority(sections);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "video_production_manifest_routing_field_forbidden:executor_type");
  // Keys are matched whole: modelling is allowed even though it contains model.
  EXPECT_TRUE(RejectRoutingAuthority({j::Object{{"modelling", 1}}}));

  EXPECT_EQ(ForbiddenSecretLikeField(*j::Read(R"([{"n":{"Api_Key":"k"}}])")), "api_key");
  EXPECT_EQ(ForbiddenSecretLikeField(*j::Read(R"({"model":1})")), "");
  // A typed record is searched by its JSON keys.
  Probe p;
  p.section.Set("credential_value", "x");
  EXPECT_EQ(ForbiddenSecretLikeField(p), "credential_value");

  // A value as deep as the reader allows is walked without recursion.
  const std::string deep_text = std::string(511, '[') + R"({"secret":1})" + std::string(511, ']');
  // The text has 511 lists around one object, 512 levels in all, so the default reader limit is
  // replaced by the contract's own.
  auto deep = j::Read(deep_text, {.max_depth = kMaxJsonDepth});
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(ForbiddenSecretLikeField(*deep), "secret");
}

TEST(VideoContract, StrictDecoding) {
  struct Case {
    const char* name;
    std::string raw;
    std::string code;
  };
  // The two enclosing objects count as well: these texts are 502 and 602 levels deep, one on each
  // side of the limit.
  const std::string deep_ok = R"({"section":{"a":)" + std::string(500, '[') + std::string(500, ']') + "}}";
  const std::string deep_bad = R"({"section":{"a":)" + std::string(600, '[') + std::string(600, ']') + "}}";
  // An integer has to be written as one: 1e2 is refused although its value is 100. After the first
  // value only blank space may follow, so a line break passes and a stray x does not.
  const std::vector<Case> cases = {
      {"exact keys", R"({"schema":"s","count":2})", ""},
      {"case-insensitive fallback", R"({"SCHEMA":"s","Count":2})", ""},
      {"followed by a line break", "{\"schema\":\"s\"}\n", ""},
      {"null leaves a field unset", R"({"count":null,"refs":null})", ""},
      {"unknown key", R"({"schema":"s","extra":1})", "json_unknown_member"},
      {"two values", R"({"schema":"s"} {"schema":"s"})", "contract_json_trailing_value"},
      {"trailing text", R"({"schema":"s"}x)", "contract_json_trailing_value"},
      {"wrong type", R"({"count":"2"})", "json_type_mismatch"},
      {"list for text", R"({"schema":[]})", "json_type_mismatch"},
      {"fraction in an integer", R"({"count":1.5})", "json_integer_invalid"},
      {"exponent in an integer", R"({"count":1e2})", "json_integer_invalid"},
      {"time not RFC 3339", R"({"at":"2026-07-27 00:00:00"})", "json_time_invalid"},
      {"not JSON", R"({"schema":)", "json_syntax_error"},
      {"nested 500 deep", deep_ok, ""},
      {"nested 600 deep", deep_bad, "json_too_deep"},
  };
  for (const auto& c : cases) {
    Probe p;
    EXPECT_EQ(CodeOnly(DecodeStrictContractJSON(c.raw, p)), c.code) << c.name;
  }
  Probe p;
  // Schema reaches the same field as schema through the case-insensitive fallback, so the two keys
  // count as a repeat.
  ASSERT_TRUE(DecodeStrictContractJSON(R"({"schema":"a","Schema":"b","count":null})", p));
  EXPECT_EQ(p.schema, "b");  // the last of repeated keys wins
  EXPECT_EQ(p.count, 0);
  auto r = DecodeVideoContract<Probe>(R"({"nope":1})", "probe_decode_failed");
  ASSERT_FALSE(r);
  // The caller's code replaces the decoder's error completely; the unknown member is not
  // mentioned.
  EXPECT_EQ(r.error().text(), "probe_decode_failed");
}

TEST(VideoContract, SealFormOfFreeFormSections) {
  Probe p;
  ASSERT_TRUE(DecodeStrictContractJSON(
      R"({"schema":"s","refs":["b","a"],"section":{"z":1.0,"e":1e0,"one":1,"small":1e-7,"micro":0.000001,"big":1e21,"lt":"<\u00e9>","neg":-0.0},"at":"2026-07-27T08:00:00.500+08:00"})",
      p));
  auto sealed = SealContentHash(p, kProbeHash);
  ASSERT_TRUE(sealed.has_value());
  Probe emptied = *sealed;
  emptied.content_hash.clear();
  // Section keys come out sorted and numbers in one form: 1.0, 1e0 and 1 all become 1, while -0.0
  // keeps its sign. Angle brackets are escaped but é is not. The time drops trailing zeros of the
  // fraction and keeps its +08:00 offset.
  EXPECT_EQ(
      *j::Encode(emptied),
      R"({"schema":"s","count":0,"amount":0,"refs":["a","b"],"section":{"big":1e+21,"e":1,"lt":"\u003cé\u003e","micro":0.000001,"neg":-0,"one":1,"small":1e-7,"z":1},"content_hash":"","at":"2026-07-27T08:00:00.5+08:00"})");
  EXPECT_EQ(sealed->content_hash, ContentHashOfBytes(*j::Encode(emptied)));
  // Sealing again, or sealing the sealed copy, gives the same hash; the given record is unchanged.
  EXPECT_EQ(SealContentHash(*sealed, kProbeHash)->content_hash, sealed->content_hash);
  EXPECT_EQ((*p.refs)[0], "b");
  EXPECT_TRUE(VerifyContentHash(*sealed, kProbeHash, {.mismatch = "probe_content_hash_mismatch"}));
  Probe padded = *sealed;
  padded.content_hash += " ";
  EXPECT_EQ(CodeOnly(VerifyContentHash(padded, kProbeHash, {.mismatch = "probe_content_hash_mismatch"})),
            "probe_content_hash_mismatch");
  // Absent and empty lists are different values.
  Probe absent = *sealed;
  absent.refs.reset();
  Probe empty = *sealed;
  empty.refs.emplace();
  // A rule without a canonicalize step is used here, so the difference comes from the encoding of
  // the two lists alone.
  EXPECT_NE(SealContentHash(absent, {.hash = kProbeHash.hash})->content_hash,
            SealContentHash(empty, {.hash = kProbeHash.hash})->content_hash);
  // Non-finite numbers and years past 9999 cannot be sealed.
  Probe nan = *sealed;
  nan.amount = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(SealContentHash(nan, kProbeHash).has_value());
  Probe far = *sealed;
  // One second earlier is the last moment of the year 9999 in UTC, so this is the first value past
  // the limit.
  far.at = base::Timestamp::FromUnix(253402300800);  // 10000-01-01
  EXPECT_FALSE(SealContentHash(far, kProbeHash).has_value());
}

// Nothing is trimmed in these checks, in contrast to production identifiers, where " shot.01 " is
// valid. A single outer blank or line break is enough to fail.
TEST(VideoContract, ExactLexemes) {
  EXPECT_TRUE(ValidExactVideoApplicationPolicyID("a.b"));
  EXPECT_FALSE(ValidExactVideoApplicationPolicyID(" a.b"));
  EXPECT_TRUE(ValidExactVideoApplicationPolicyHash("sha256:" + std::string(64, 'a')));
  EXPECT_FALSE(ValidExactVideoApplicationPolicyHash("sha256:" + std::string(64, 'a') + " "));
  EXPECT_TRUE(ExactVideoApplicationPolicyValue("published", {"published"}));
  EXPECT_FALSE(ExactVideoApplicationPolicyValue("published\n", {"published"}));
  EXPECT_TRUE(IsCanonicalVideoApplicationPolicyUTCTimestamp(*base::ParseRFC3339("2026-07-27T00:00:00Z")));
  // This is the same instant as the accepted one above; it fails because of its offset, not its
  // value.
  EXPECT_FALSE(
      IsCanonicalVideoApplicationPolicyUTCTimestamp(*base::ParseRFC3339("2026-07-27T08:00:00+08:00")));
  EXPECT_FALSE(IsCanonicalVideoApplicationPolicyUTCTimestamp(base::Timestamp()));
}

}  // namespace
}  // namespace workflow
