// The hashes of the quality repair checked against an independent python3 encoder (the
// lineage key and the preserved output hashes are SHA-256 over compact JSON with sorted
// keys, HTML characters escaped and floating-point numbers), and the automatic repair's
// quiet outcomes.
#include "veskcore/internal/adapter/workflow_v1_quality_repair.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;

// Feeds input to the script on stdin and returns its raw stdout, trailing newline included.
// Failures are recorded with EXPECT because the ASSERT macros can't be used in a function that
// returns a value; the caller then goes on with whatever came back, an empty string if python3 is
// absent or the process gave no result.
std::string Python(const std::string& script, const std::string& input) {
  auto python = base::LookPath("/usr/bin/python3");
  EXPECT_TRUE(python) << "python3 is needed for this test";
  if (!python) return {};
  base::ProcessOptions o;
  o.program = *python;
  o.args = {"-c", script};
  o.stdin_data = input;
  auto r = base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  // A result may exist and still report failure, so the message shows the script's stderr in that
  // case and the launch error otherwise.
  EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().text());
  return r ? r->stdout_data : std::string();
}

// Go's compact form: sorted keys, no blanks, <>& and U+2028/9 escaped, UTF-8 kept, floats.
constexpr const char* kOracle =
    "import sys, json, hashlib\n"
    "def floats(v):\n"
    "    if isinstance(v, bool) or v is None: return v\n"
    "    if isinstance(v, (int, float)): return float(v)\n"
    "    if isinstance(v, list): return [floats(x) for x in v]\n"
    "    if isinstance(v, dict): return {k: floats(x) for k, x in v.items()}\n"
    "    return v\n"
    "def num(f):\n"
    "    if f == int(f) and abs(f) < 1e21: return str(int(f))\n"
    "    return repr(f)\n"
    "class E(json.JSONEncoder):\n"
    "    def iterencode(self, o, _one_shot=False):\n"
    "        return super().iterencode(o, _one_shot)\n"
    "def enc(v):\n"
    "    if isinstance(v, dict):\n"
    "        return '{' + ','.join(enc(k) + ':' + enc(v[k]) for k in sorted(v)) + '}'\n"
    "    if isinstance(v, list): return '[' + ','.join(enc(x) for x in v) + ']'\n"
    "    if isinstance(v, float): return num(v)\n"
    "    s = json.dumps(v, ensure_ascii=False)\n"
    "    for a, b in (('<', '\\\\u003c'), ('>', '\\\\u003e'), ('&', '\\\\u0026'), ('\\u2028', '\\\\u2028'), ('\\u2029', '\\\\u2029')):\n"
    "        s = s.replace(a, b)\n"
    "    return s\n"
    "for line in sys.stdin:\n"
    "    v = floats(json.loads(line))\n"
    "    print('sha256:' + hashlib.sha256(enc(v).encode()).hexdigest())\n";

TEST(QualityRepairHashes, AgreeWithPython) {
  const std::vector<std::string> samples = {
      R"({"b":1,"a":[2.50,{"z":"<&>","y":null}],"c":true})",
      R"({"text":"\u2028 ünï 字","n":1e2,"neg":-0.125})",
      R"(null)",
      R"({"change_actions":["re_time","crop"],"failed_gate":"gate.a","issue_code":"logo","policy_code":"p","repair_nodes":null})",
  };
  std::string input, ours;
  for (const auto& s : samples) {
    // The oracle parses one document per line, so a sample must not contain a raw line break.
    input += s + "\n";
    auto v = json::Read(s);
    // Fatal, because the next line dereferences the parsed value.
    ASSERT_TRUE(v) << s;
    ours += *coreCompactJSONHash(*v) + "\n";
  }
  EXPECT_EQ(Python(kOracle, input), ours);
}

TEST(QualityRepairHashes, LineageKeySortsItsListsAndWritesEmptyOnesNull) {
  workflow::VideoQualityIssue issue;
  issue.issue_code = "logo_blur";
  issue.failed_gate = "gate.a";
  issue.policy_code = "repair.logo";
  issue.allowed_change_actions = workflow::VideoStrings{{"re_time", "crop"}};
  // The oracle sorts object keys but keeps list order, so the actions are written here already
  // sorted, crop before re_time, while the issue holds them the other way round. No candidate
  // nodes are set, hence the null for repair_nodes.
  const std::string expected = Python(
      kOracle, R"({"change_actions":["crop","re_time"],"failed_gate":"gate.a","issue_code":"logo_blur",)"
               R"("policy_code":"repair.logo","repair_nodes":null})"
               "\n");
  // The script's print ends the hash with a newline, which the key itself lacks.
  EXPECT_EQ(coreQualityRepairLineageKey(issue) + "\n", expected);
  // An empty list and an absent one give the same key.
  workflow::VideoQualityIssue empty = issue;
  // A list that is present but has no elements; written as [] instead of null it would change the
  // hash.
  empty.candidate_affected_node_ids = workflow::VideoStrings{std::vector<std::string>{}};
  EXPECT_EQ(coreQualityRepairLineageKey(empty), coreQualityRepairLineageKey(issue));
  // The candidate nodes count, whatever their order.
  workflow::VideoQualityIssue a = issue, b = issue;
  a.candidate_affected_node_ids = workflow::VideoStrings{{"gen", "polish"}};
  b.candidate_affected_node_ids = workflow::VideoStrings{{"polish", "gen"}};
  EXPECT_EQ(coreQualityRepairLineageKey(a), coreQualityRepairLineageKey(b));
  // Guards the comparison above, which would also pass if the key left the nodes out altogether.
  EXPECT_NE(coreQualityRepairLineageKey(a), coreQualityRepairLineageKey(issue));
}

TEST(QualityRepairCompile, RefusesWithoutAV3ContextOrAnIssueHash) {
  base::FakeClock clock{rt::testing::T0()};
  rt::Service svc(clock);
  rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_c");
  r.status = "failed";
  ASSERT_TRUE(svc.InsertInstance(r));
  auto inst = svc.GetInstance({"ent", "u1"}, "wfi_c");
  ASSERT_TRUE(inst);
  // The hash matches no issue either, so this also pins the order of the checks: the missing
  // context is reported first.
  auto compiled = compileCoreQualityRepair(svc, clock, {"ent", "u1"}, *inst, {.quality_issue_hash = "sha256:x"});
  EXPECT_EQ(compiled.error().text(), kErrQualityRepairV3ContextRequired);
  auto runs = svc.NodeRuns({"ent", "u1"}, "wfi_c");
  // Called directly, the lookup gets past the context requirement and reports the unknown hash
  // itself.
  EXPECT_EQ(trustedCoreQualityIssue(*inst, *runs, "sha256:x").error().text(), kErrQualityRepairTrustedIssueNotFound);
}

TEST(QualityRepairEvents, EveryEventIsReadPageByPage) {
  base::FakeClock clock{rt::testing::T0()};
  rt::Service svc(clock);
  rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_e");
  ASSERT_TRUE(svc.InsertInstance(r));
  for (int i = 0; i < 1001; ++i) {
    ASSERT_TRUE(svc.AppendEvent({"ent", "u1"}, {.instance_id = "wfi_e", .type = "t"}));
  }
  auto all = coreWorkflowEventsAll({"ent", "u1"}, svc, "wfi_e");
  ASSERT_TRUE(all);
  // Fatal, since back() on an empty list is undefined.
  ASSERT_EQ(all->size(), 1001u);
  // Sequences start at 1, so with 1001 entries the last one carries 1001; inserting the instance
  // takes no number.
  EXPECT_EQ(all->back().sequence, 1001);
  // An unknown instance is an error, not an empty list.
  EXPECT_EQ(coreWorkflowEventsAll({"ent", "u1"}, svc, "wfi_none").error().text(), "workflow_not_found");
}

}  // namespace
}  // namespace veskcore::adapter
