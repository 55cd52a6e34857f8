/*
 * Checks the content hash of a definition and the JSON form of the records around it. Hash cases
 * from a test data file go through the C++ encoder and, by way of a child process, through a
 * python3 script, and both sides must give the same encoded text and hash. The record tests pin
 * exact bytes: which members are left out, which are written as null, and how decode failures are
 * worded.
 */
#include "software_robot/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "software_robot/test_util.h"

namespace json = base::json;

namespace software_robot {
namespace {

using testing::InvoiceRobot;

constexpr const char* kPython = "/usr/bin/python3";

// The lines of a JSON-lines text, blank ones left out.
std::vector<std::string_view> NonEmptyLines(std::string_view text) {
  // The views point into the caller's buffer, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // A last line without a newline gives npos, which is not 0, so it is kept: "a\n\nb" yields a
    // and b.
    if (nl != 0) lines.push_back(text.substr(0, nl));
    // Without the npos case, npos + 1 would wrap to 0 and the loop would never end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

struct OracleLine {
  std::string hash, encoded;
};

// Hashes of every case in testdata/hash_cases.jsonl by the independent python3 encoder.
std::map<std::string, OracleLine> RunOracle(const std::string& cases) {
  std::map<std::string, OracleLine> out;
  base::ProcessOptions options;
  options.program = kPython;
  options.args = {std::string(TESSIVA_TESTDATA_DIR) + "/definition_hash_oracle.py", cases};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto run = base::RunProcess(options, ctx);
  EXPECT_TRUE(run.has_value()) << run.error().text();
  // EXPECT lets the function go on, so it has to leave here itself; the caller then finds no entry
  // for its first case and stops.
  if (!run) return out;
  EXPECT_TRUE(run->Success()) << run->Describe() << "\n" << run->stderr_data;
  for (const std::string_view line : NonEmptyLines(run->stdout_data)) {
    auto v = base::json::Read(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (!v) continue;
    const auto& o = v->AsObject();
    // A repeated case name overwrites its earlier entry, which the caller's count of cases against
    // oracle.size() brings to light.
    out[*o.FindString("case")] = {*o.FindString("hash"), *o.FindString("encoded")};
  }
  return out;
}

TEST(DefinitionContentHash, AgreesWithIndependentEncoder) {
  ASSERT_TRUE(std::filesystem::exists(kPython)) << "the oracle needs " << kPython;
  const std::string path = std::string(TESSIVA_TESTDATA_DIR) + "/hash_cases.jsonl";
  const auto oracle = RunOracle(path);
  const std::string text = testing::ReadTestdata("hash_cases.jsonl");

  std::map<std::string, std::string> hashes;
  // Pairs wait until the loop is done, because a case may refer to one further down the file.
  std::vector<std::pair<std::string, std::string>> same, differ;
  size_t cases = 0;
  for (const std::string_view line : NonEmptyLines(text)) {
    auto v = base::json::Read(line);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    const auto& c = v->AsObject();
    const std::string name = *c.FindString("case");
    SCOPED_TRACE(name);
    ++cases;
    Definition def;
    ASSERT_TRUE(json::FromValue(*c.Find("definition"), def).has_value());
    auto hash = DefinitionContentHash(def);
    ASSERT_TRUE(hash.has_value()) << hash.error().text();
    auto it = oracle.find(name);
    ASSERT_NE(it, oracle.end());
    // The oracle's text is compared with the definition encoded under an empty content_hash, so a
    // hash stored in the case must not take part.
    Definition unsealed = def;
    unsealed.content_hash.clear();
    EXPECT_EQ(*EncodeDefinition(unsealed), it->second.encoded);
    EXPECT_EQ(*hash, it->second.hash);
    hashes[name] = *hash;
    if (auto* s = c.FindString("same_as")) same.emplace_back(name, *s);
    if (auto* d = c.FindString("differs_from")) differ.emplace_back(name, *d);
  }
  EXPECT_EQ(cases, oracle.size());
  // at() throws for a name that no case carries, so a misspelt reference fails the test.
  for (const auto& [a, b] : same) EXPECT_EQ(hashes.at(a), hashes.at(b)) << a << " / " << b;
  for (const auto& [a, b] : differ) EXPECT_NE(hashes.at(a), hashes.at(b)) << a << " / " << b;
}

TEST(DefinitionContentHash, LeavesTheCallersDefinitionAlone) {
  Definition def = InvoiceRobot();
  def.content_hash = "sha256:stale";
  auto hash = DefinitionContentHash(def);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(def.content_hash, "sha256:stale");
  // 7 characters of prefix plus 64 hex digits for 256 bits make 71.
  EXPECT_EQ(hash->size(), 71u);
  EXPECT_TRUE(hash->starts_with("sha256:"));
}

// JSON has no form for NaN, so the encoder's error must come back in place of a hash.
TEST(DefinitionContentHash, NonFiniteRealIsAnEncodingError) {
  Definition def = InvoiceRobot();
  (*def.states)[0].recognition.minimum_score = std::numeric_limits<double>::quiet_NaN();
  auto hash = DefinitionContentHash(def);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().text(), "json_number_not_finite");
}

TEST(Records, OmittedAndAlwaysWrittenMembers) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // An unset value is omitted while a set false is written: presence decides, not truth.
  ValidationRule no_value{.type = "state"};
  ValidationRule false_value{.type = "state", .value = json::Value(false)};
  StepTrace failed_step{.sequence = 1, .transition_id = "t", .status = "failed", .error_code = "x"};
  // Half a second is given as 500000000 nanoseconds and must print as .5, without trailing zeros.
  failed_step.started_at = failed_step.finished_at = base::Timestamp::FromUnix(1767225600, 500000000);
  Definition invalid_utf8{.robot_id = "r\xff"};
  const std::vector<Case> cases = {
      {"rule without value", *json::Encode(no_value), R"({"type":"state"})"},
      {"rule with value false", *json::Encode(false_value), R"({"type":"state","value":false})"},
      {"failed step", *json::Encode(failed_step),
       R"({"sequence":1,"transition_id":"t","state_before":{"state_id":"","confidence":0},"status":"failed",)"
       R"("error_code":"x","started_at":"2026-01-01T00:00:00.5Z","finished_at":"2026-01-01T00:00:00.5Z"})"},
      {"empty definition", *json::Encode(Definition{}),
       R"({"schema":"","robot_id":"","version":0,"application_binding":{"platform":"","managed_app_ref":""},)"
       R"("states":null,"elements":null,"transitions":null,"operations":null})"},
      {"invalid byte in memory", json::Encode(invalid_utf8)->substr(0, 33),
       R"({"schema":"","robot_id":"r\ufffd")"},
      {"observation never set", *json::Encode(Observation{}), R"({"sequence":0,"present_elements":null})"},
      {"policy", *json::Encode(ExecutionPolicy{.minimum_state_confidence = 1e-7}),
       R"({"minimum_state_confidence":1e-7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A null member and a missing one become the same unset value, so encoding again drops the member
// instead of restoring the null.
TEST(Records, ValueNullReadsAsAbsent) {
  auto rule = DecodeRecord<ValidationRule>(R"({"type":"state","value":null})");
  ASSERT_TRUE(rule.has_value());
  EXPECT_FALSE(rule->value);
  EXPECT_EQ(*json::Encode(*rule), R"({"type":"state"})");
}

TEST(Records, DecodeFailuresCarryTheirCause) {
  struct Case {
    const char* name;
    std::string text;
    json::Members members;
    const char* want_prefix;
  };
  // Two rows end after the colon because they fix the wrapping code and leave the cause's wording
  // open.
  const std::vector<Case> cases = {
      {"syntax", "{", json::Members::kLenient, "software_robot_decode_failed: "},
      {"version with fraction", R"({"version":1.5})", json::Members::kLenient,
       "software_robot_decode_failed: json_integer_invalid"},
      {"unknown member when strict", R"({"states":[{"state_idx":"a"}]})", json::Members::kStrict,
       "software_robot_decode_failed: json_unknown_member:states[0].state_idx"},
      {"deeper than allowed", std::string(600, '[') + std::string(600, ']'), json::Members::kLenient,
       "software_robot_decode_failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = DecodeDefinition(c.text, c.members);
    ASSERT_FALSE(def.has_value());
    EXPECT_TRUE(def.error().text().starts_with(c.want_prefix)) << def.error().text();
    EXPECT_TRUE(def.error().Is(kDecodeFailed));
  }
}

TEST(Records, EveryRecordReadsBackToTheSameBytes) {
  const std::string def = *EncodeDefinition(InvoiceRobot());
  const std::vector<std::string> texts = {
      R"({"schema":"tessiva.software_robot_definition_sync_envelope.v1","enterprise_code":"e","owner_user_id":"u",)"
      R"("application_id":"lunari_software_robot","application_version":"local","workflow_id":"lunari_robot_run",)"
      R"("workflow_version":1,"workflow_content_hash":"sha256:a","provider_policy_hash":"sha256:b","definition":)" +
          def + R"(,"published_at":"2026-01-02T03:04:05.123Z","authorized_at":"2026-01-02T03:04:06Z"})",
  };
  // Strict decoding rejects unknown members, and a member dropped on the way would change the
  // bytes. The embedded definition comes from the encoder, so it is already in the form expected
  // back.
  for (const std::string& t : texts) {
    auto env = DecodeRecord<DefinitionSyncEnvelope>(t, json::Members::kStrict);
    ASSERT_TRUE(env.has_value()) << env.error().text();
    EXPECT_EQ(*json::Encode(*env), t);
  }
}

}  // namespace
}  // namespace software_robot
