// The shot sequence runner's own rules: the delivery evidence checks in their order, the
// error answer of the route, the error code of an error text, the child failure text and
// the start request's decoding.
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;

// Checks the runner's rules as plain function calls, with no server, store or child workflow. The
// evidence tests start from one finish output that passes, change a single aspect of a fresh copy
// and compare the resulting error text, where an empty text means success. The route tests feed
// errors, instance records and request bodies straight to the helpers that turn them into answers,
// codes or decoded requests. No state is shared between cases, so each can be read alone.
std::string SeqHash(char c) { return "sha256:" + std::string(64, c); }

// Text that does not parse, or is not an object, gives an empty object. A typing error in a
// fixture therefore shows up as a failed check, not as a parse error.
json::Object SeqObject(std::string_view text) {
  auto v = json::Read(text);
  if (!v || !v->IsObject()) return {};
  return v->AsObject();
}

// A finish output that passes every evidence check: two segments, a plan of 10 s and a
// delta of 500 ms.
json::Object GoodFinishOutput() {
  // The hashes form a chain. The assembly output (a...) is the video that goes into the audio mix,
  // and the mix output (f...) is both the delivered video and the reviewed artifact. The segments
  // (1..., 2...) and the music (e...) must match what the caller passes in. The spaces around the
  // delivered hash are deliberate: it is trimmed before it is compared.
  return SeqObject(R"({
    "status": "delivery_ready", "video_artifact_ref": "final.mp4",
    "video_content_hash": " sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff ",
    "assembly_receipt": {"schema": "tessiva.video_sequence_assembly_receipt.v1",
      "segment_content_hashes": ["sha256:1111111111111111111111111111111111111111111111111111111111111111",
                                 "sha256:2222222222222222222222222222222222222222222222222222222222222222"],
      "output_content_hash": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "duration_seconds": 10.2},
    "audio_receipt": {"schema": "tessiva.video_audio_mix_receipt.v1",
      "video_content_hash": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "music_content_hash": "sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
      "music_rights_ref": "rights.1",
      "output_content_hash": "sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    "final_review": {"outcome": "pass",
      "artifact_content_hash": "sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "capability_code": "video.quality.media.probe",
      "validity": {"status": "valid", "enforcement": "hard"},
      "measured_values": {"duration_ms": 10000}}})");
}

// Returns a reference into the given object, so a change made through it alters the output under
// test. The key must exist and hold an object, because nothing is checked here.
json::Object& Sub(json::Object& o, std::string_view key) { return o.Find(key)->AsObject(); }

// The change is applied to a fresh passing output. An empty want means that the output must still
// pass.
struct EvidenceCase {
  std::string name;
  std::function<void(json::Object&)> change;
  std::string want;
};

TEST(VideoShotSequenceEvidence, EachRuleInItsOrder) {
  // The order counts: this is the sequence in which the segments must appear in the assembly
  // receipt.
  const std::vector<std::string> segments = {SeqHash('1'), SeqHash('2')};
  // The rows go from the delivered hash through the assembly receipt, its duration, the audio
  // receipt and the review to the comparison of durations. Several rows share a code, so the row's
  // name in the trace tells which rule broke.
  const EvidenceCase cases[] = {
      {"passes", [](json::Object&) {}, ""},
      {"hash upper case",
       [](json::Object& o) { o.Set("video_content_hash", "sha256:" + std::string(64, 'F')); },
       "video_sequence_delivery_hash_invalid"},
      {"hash short", [](json::Object& o) { o.Set("video_content_hash", "sha256:" + std::string(63, 'f')); },
       "video_sequence_delivery_hash_invalid"},
      {"hash not text", [](json::Object& o) { o.Set("video_content_hash", 7); },
       "video_sequence_delivery_hash_invalid"},
      {"no assembly receipt", [](json::Object& o) { o.Erase("assembly_receipt"); },
       "video_sequence_assembly_receipt_invalid"},
      {"assembly schema", [](json::Object& o) { Sub(o, "assembly_receipt").Set("schema", "x"); },
       "video_sequence_assembly_receipt_invalid"},
      {"segments reordered",
       [](json::Object& o) {
         // Both hashes are still the right ones, only swapped. The lists are compared by position,
         // not as sets, since another order would be another video.
         Sub(o, "assembly_receipt").Set("segment_content_hashes", json::Array{SeqHash('2'), SeqHash('1')});
       },
       "video_sequence_assembly_receipt_invalid"},
      {"segment not text",
       [](json::Object& o) {
         // A list of the right length with a number in it is refused; the entry is not converted
         // or skipped.
         Sub(o, "assembly_receipt").Set("segment_content_hashes", json::Array{SeqHash('1'), 2});
       },
       "video_sequence_assembly_receipt_invalid"},
      {"assembly output hash",
       [](json::Object& o) { Sub(o, "assembly_receipt").Set("output_content_hash", "x"); },
       "video_sequence_assembly_receipt_invalid"},
      {"duration zero", [](json::Object& o) { Sub(o, "assembly_receipt").Set("duration_seconds", 0); },
       "video_sequence_assembly_duration_invalid"},
      {"duration as text", [](json::Object& o) { Sub(o, "assembly_receipt").Set("duration_seconds", "10"); },
       "video_sequence_assembly_duration_invalid"},
      {"no audio receipt", [](json::Object& o) { o.Erase("audio_receipt"); },
       "video_sequence_audio_receipt_invalid"},
      {"audio video hash",
       [](json::Object& o) { Sub(o, "audio_receipt").Set("video_content_hash", SeqHash('b')); },
       "video_sequence_audio_receipt_invalid"},
      {"audio music hash",
       [](json::Object& o) { Sub(o, "audio_receipt").Set("music_content_hash", SeqHash('d')); },
       "video_sequence_audio_receipt_invalid"},
      {"audio rights", [](json::Object& o) { Sub(o, "audio_receipt").Set("music_rights_ref", "rights.2"); },
       "video_sequence_audio_receipt_invalid"},
      {"audio output",
       [](json::Object& o) { Sub(o, "audio_receipt").Set("output_content_hash", SeqHash('a')); },
       "video_sequence_audio_receipt_invalid"},
      {"review artifact",
       [](json::Object& o) { Sub(o, "final_review").Set("artifact_content_hash", SeqHash('a')); },
       "video_sequence_final_review_evidence_invalid"},
      {"review capability",
       [](json::Object& o) { Sub(o, "final_review").Set("capability_code", "video.other"); },
       "video_sequence_final_review_evidence_invalid"},
      {"review soft",
       [](json::Object& o) { Sub(Sub(o, "final_review"), "validity").Set("enforcement", "soft"); },
       "video_sequence_final_review_evidence_invalid"},
      {"review no measurements", [](json::Object& o) { Sub(o, "final_review").Erase("measured_values"); },
       "video_sequence_final_review_evidence_invalid"},
      {"measured 10500 passes",
       [](json::Object& o) {
         // The limit is inclusive. The plan of 10 s is 10000 ms, so 10500 is exactly 500 off and
         // passes, while 10501 and 9499 are 501 off and fail.
         Sub(Sub(o, "final_review"), "measured_values").Set("duration_ms", 10500);
         // The assembled duration stays at 10200 ms, within 500 of both the plan and the new
         // measurement, so only the measured value is at its limit.
         Sub(o, "assembly_receipt").Set("duration_seconds", 10.2);
       },
       ""},
      {"measured 10501",
       [](json::Object& o) { Sub(Sub(o, "final_review"), "measured_values").Set("duration_ms", 10501); },
       "video_sequence_delivery_duration_mismatch"},
      {"measured 9499",
       [](json::Object& o) { Sub(Sub(o, "final_review"), "measured_values").Set("duration_ms", 9499); },
       "video_sequence_delivery_duration_mismatch"},
      {"measured as text",
       [](json::Object& o) { Sub(Sub(o, "final_review"), "measured_values").Set("duration_ms", "10000"); },
       "video_sequence_delivery_duration_mismatch"},
      {"assembly 500 ms off passes",
       [](json::Object& o) { Sub(o, "assembly_receipt").Set("duration_seconds", 10.5); }, ""},
      {"assembly 501 ms off",
       [](json::Object& o) { Sub(o, "assembly_receipt").Set("duration_seconds", 10.501); },
       "video_sequence_delivery_duration_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's change cannot reach the next.
    json::Object out = GoodFinishOutput();
    c.change(out);
    auto st = validateVideoSequenceDeliveryEvidence(out, segments, 500, 10, SeqHash('e'), "rights.1");
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
  }
  // A delta that is not positive never passes.
  auto st =
      validateVideoSequenceDeliveryEvidence(GoodFinishOutput(), segments, 0, 10, SeqHash('e'), "rights.1");
  // A zero delta gets the same code as a real mismatch, so the code alone does not tell the two
  // apart.
  EXPECT_EQ(st ? "" : st.error().text(), "video_sequence_delivery_duration_mismatch");
}

// The expected body is written without its final newline, which the comparison adds.
struct ErrorCase {
  base::Error err;
  int status;
  std::string body;
};

TEST(VideoShotSequenceRoute, ErrorAnswerTable) {
  // The status and message may come from a wrapped error, but error_code is taken from the
  // outermost text: "lookup_failed" around "video_parent_run_not_found" still gives 404. The two
  // kinds of 409 share code 4097 and differ only in their message. An error that matches none of
  // the known texts falls through to 422.
  const ErrorCase cases[] = {
      {base::Error("video_parent_run_not_found"), 404,
       R"({"code":4047,"error_code":"video_parent_run_not_found","msg":"没有找到这次整片镜头任务。"})"},
      {base::Error("lookup_failed", base::Error("video_parent_run_not_found")), 404,
       R"({"code":4047,"error_code":"lookup_failed","msg":"没有找到这次整片镜头任务。"})"},
      {base::Error("workflow_snapshot_update_required"), 409,
       R"({"code":4097,"error_code":"workflow_snapshot_update_required","msg":"本机工作流版本尚未同步，请刷新应用后重试。"})"},
      // "snapshot" is looked for before "already_exists".
      {base::Error("snapshot_already_exists"), 409,
       R"({"code":4097,"error_code":"snapshot_already_exists","msg":"本机工作流版本尚未同步，请刷新应用后重试。"})"},
      {base::Error("video_shot_sequence_already_exists"), 409,
       R"({"code":4097,"error_code":"video_shot_sequence_already_exists","msg":"同一制作任务已使用另一份镜头计划启动。"})"},
      {base::Error("video_shot_sequence_bootstrap_invalid"), 422,
       R"({"code":4227,"error_code":"video_shot_sequence_bootstrap_invalid","msg":"整片镜头任务无法继续，请查看任务详情。"})"},
      {base::Error(":leading colon"), 422,
       R"({"code":4227,"error_code":":leading colon","msg":"整片镜头任务无法继续，请查看任务详情。"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    base::http::Response rs;
    writeVideoShotSequenceError(rs, c.err);
    EXPECT_EQ(rs.status, c.status);
    // The whole body is compared as text, so the order of its members is checked too.
    EXPECT_EQ(rs.body, c.body + "\n");
  }
}

TEST(VideoShotSequenceRoute, ErrorCodesAndChildFailures) {
  // The code is the text before the first colon, so later colons do not matter. Without a colon
  // the whole text is the code. A colon in first place would leave an empty code, so there the
  // whole text is kept as well.
  const base::Error a("video_child_workflow_failed:E1:boom: more");
  const base::Error b("context deadline exceeded");
  const base::Error c(":x");
  EXPECT_EQ(sequenceErrorCode(&a), "video_child_workflow_failed");
  EXPECT_EQ(sequenceErrorCode(&b), "context deadline exceeded");
  EXPECT_EQ(sequenceErrorCode(&c), ":x");
  // No error gives an empty code, and the pointer may be null.
  EXPECT_EQ(sequenceErrorCode(nullptr), "");

  workflow::runtimev1::InstanceRecord inst;
  // An instance that carries no error still gives a failure, with the bare code.
  EXPECT_EQ(childWorkflowError(inst).text(), "video_child_workflow_failed");
  // A code of blanks counts as no code, and the message "m" is then dropped too.
  inst.error = workflow::runtimev1::ExecutionError{.code = "  ", .message = "m"};
  EXPECT_EQ(childWorkflowError(inst).text(), "video_child_workflow_failed");
  inst.error = workflow::runtimev1::ExecutionError{.code = "node_failed", .message = "skill E1"};
  // The parts are joined with colons, so sequenceErrorCode gets "video_child_workflow_failed" back
  // from this text, while the child's own code and message stay readable in it.
  EXPECT_EQ(childWorkflowError(inst).text(), "video_child_workflow_failed:node_failed:skill E1");

  const json::Object o = SeqObject(R"({"n": 1.5, "s": "2", "z": null})");
  // Only a JSON number is taken. The text "2" is not parsed, and null and a missing member both
  // give no value instead of 0, so a caller can tell missing evidence from a measured zero.
  EXPECT_EQ(floatFromVideoSequence(o.Find("n")), 1.5);
  EXPECT_EQ(floatFromVideoSequence(o.Find("s")), std::nullopt);
  EXPECT_EQ(floatFromVideoSequence(o.Find("z")), std::nullopt);
  EXPECT_EQ(floatFromVideoSequence(o.Find("absent")), std::nullopt);
}

// Decoding judges only the shape of the request. An empty bootstrap decodes here, although the
// route later refuses it with 422, whereas a body that does not decode gets 400.
TEST(VideoShotSequenceRoute, StartRequestDecoding) {
  // Only the first value counts; an undeclared member anywhere in the records is refused.
  EXPECT_TRUE(decodeVideoShotSequenceStartRequest(R"({"bootstrap":{}} trailing)"));
  // The extra member is tried at three depths: beside the bootstrap, directly in it and in a
  // record nested in it.
  EXPECT_FALSE(decodeVideoShotSequenceStartRequest(R"({"bootstrap":{},"extra":1})"));
  EXPECT_FALSE(decodeVideoShotSequenceStartRequest(R"({"bootstrap":{"surprise":1}})"));
  EXPECT_FALSE(decodeVideoShotSequenceStartRequest(R"({"bootstrap":{"background_music":{"x":1}}})"));
  // A value of the wrong kind is refused, not read as an empty bootstrap.
  EXPECT_FALSE(decodeVideoShotSequenceStartRequest(R"({"bootstrap":[]})"));
  // An empty body holds no first value, so it is a failure and not an empty request.
  EXPECT_FALSE(decodeVideoShotSequenceStartRequest(""));
  // Free-form objects are not looked into.
  EXPECT_TRUE(decodeVideoShotSequenceStartRequest(
      R"({"bootstrap":{"shots":[{"authorization":{"creative_intent":{"anything":[1,2]}}}]}})"));
}

}  // namespace
}  // namespace veskcore::adapter
