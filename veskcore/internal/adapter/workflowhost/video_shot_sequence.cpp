/*
 * Runs a video's shots one after another as child workflows and then has them assembled into one
 * delivery. A POST checks the pinned workflow versions, stores the sequence and starts a
 * background task. For each shot the task generates the authorized candidates, selects one and
 * seals a relay input for the next shot. The sequence record in the parent store drives it all:
 * each step is written there and looked up before it is done again, so a run cut off by a stop
 * continues where it was. A registry keeps one task per run.
 */
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "base/text.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/definition.h"
#include "workflow/video/video_shot_execution_manifest.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace vp = videoparent;
using namespace std::chrono_literals;

constexpr std::string_view kSeqMsgStoreUnavailable = "视频制作状态服务暂时不可用，请重启应用后重试。";
constexpr std::string_view kSeqMsgRunIDRequired = "缺少视频制作任务编号。";
constexpr std::string_view kSeqMsgBodyInvalid = "镜头序列启动参数无效。";
constexpr std::string_view kSeqMsgStarted = "整片镜头任务已启动。";
constexpr std::string_view kSeqMsgMethodNotAllowed = "该操作不支持当前请求方式。";
constexpr std::string_view kSeqMsgNotFound = "没有找到这次整片镜头任务。";
constexpr std::string_view kSeqMsgSnapshotNotSynced = "本机工作流版本尚未同步，请刷新应用后重试。";
constexpr std::string_view kSeqMsgAlreadyExists = "同一制作任务已使用另一份镜头计划启动。";
constexpr std::string_view kSeqMsgCannotContinue = "整片镜头任务无法继续，请查看任务详情。";

// The final review has to name this capability, or its measurements are not taken as evidence for
// the delivery.
constexpr std::string_view kFinishQualityCapability = "video.quality.media.probe";

// The registry of active sequence runs: one entry per host and run key, so that two servers
// in one process never see each other's runs.
std::mutex g_runs_mu;
// Holds the key of a run from the moment it is accepted until its task ends. Read and changed
// under g_runs_mu.
std::set<std::string, std::less<>> g_runs;

// The host's address in decimal, closed by \x01. The closing mark keeps one address from being the
// start of another: "12\x01" does not begin "123\x01...", so counting by prefix stays exact.
std::string HostPrefix(const WorkflowV1Host& host) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(&host)) + '\x01';
}

std::string SequenceRunKey(const WorkflowV1Host& host, std::string_view enterprise_code,
                           std::string_view user_id, std::string_view production_run_id) {
  // The zero bytes keep the parts apart: enterprise "a" with user "bc" and enterprise "ab" with
  // user "c" give different keys.
  std::string key = HostPrefix(host);
  key.append(enterprise_code);
  key.push_back('\0');
  key.append(user_id);
  key.push_back('\0');
  key.append(production_run_id);
  return key;
}

rt::Identity EngineID(const vp::Identity& id) { return {id.enterprise_code, id.user_id}; }

base::Timestamp Now(const WorkflowV1Host& host) { return host.clock().Now().UTC(); }

// A member read as text: a string as it is, absent or null as "", anything else as its
// JSON text (never empty, never one of the expected values).
std::string TextOf(const json::Object& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (!v || v->IsNull()) return {};
  if (const std::string* s = v->IfString()) return *s;
  auto bytes = json::Encode(*v);
  return bytes ? *bytes : std::string("<unencodable>");
}

// False for a member that is absent, null or blank. A member that is not a string counts by its
// JSON text, so the number 5 passes here.
bool NonBlankText(const json::Object& object, std::string_view key) {
  return !base::IsBlank(TextOf(object, key));
}

// "sha256:" and exactly 64 lower-case hex digits.
bool HashForm(std::string_view v) {
  constexpr std::string_view prefix = "sha256:";
  if (v.size() != prefix.size() + 64 || !v.starts_with(prefix)) return false;
  for (char c : v.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A record that cannot be turned into JSON becomes a default value in the child's input; no error
// is raised at this point.
template <class T>
json::Value RecordValue(const T& record) {
  auto v = json::ToValue(record);
  return v ? std::move(*v) : json::Value();
}

// Keeps the error of a store update and drops the updated record, for callers that only need to
// know whether it worked.
base::Status Changed(const base::Result<vp::SequenceRecord>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The index counts from 0, unlike candidate_index, which starts at 1. An index past the end gives
// null, which callers turn into ShotMissing.
vp::SequenceShot* ShotAt(vp::SequenceRecord& record, size_t i) {
  return i < record.shots.size() ? &record.shots[i] : nullptr;
}

base::Status ShotMissing() { return base::Fail(vp::kErrSequenceRecordInvalid); }

// Changes one shot of the stored sequence and stamps the shot and the record with now.
base::Status UpdateShot(vp::Store& store, const vp::Identity& id, std::string_view production_run_id,
                        size_t shot_index, const base::Timestamp& now,
                        const std::function<void(vp::SequenceShot&)>& change) {
  // The shot is looked up again inside the callback, in the record the store hands over. A pointer
  // from an earlier GetSequence points into that caller's copy, and changes made through it would
  // not be stored.
  auto updated = store.UpdateSequence(id, production_run_id, [&](vp::SequenceRecord& r) -> base::Status {
    vp::SequenceShot* s = ShotAt(r, shot_index);
    if (!s) return ShotMissing();
    change(*s);
    s->updated_at = now;
    r.updated_at = now;
    return {};
  });
  if (!updated) return std::unexpected(updated.error());
  return {};
}

// The states in which a child can no longer change. Any other status, a paused one included, keeps
// the wait going.
bool Terminal(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "canceled";
}

// Names the shot, plan and authorization by id and hash, and says which candidate this is, such as
// 2 of 3.
json::Object GenerationInput(const workflow::VideoShotSequenceEntry& entry, int64_t candidate_index,
                             const std::optional<workflow::VideoShotRelayInput>& relay) {
  const auto& a = entry.authorization;
  json::Object in;
  in.Set("shot_manifest", RecordValue(a.shot_manifest));
  in.Set("shot_manifest_id", a.shot_manifest.shot_manifest_id);
  in.Set("shot_manifest_content_hash", a.shot_manifest.content_hash);
  in.Set("production_plan_content_hash", a.production_plan_content_hash);
  in.Set("generation_authorization_content_hash", a.content_hash);
  in.Set("candidate_set_id", a.candidate_set.candidate_set_id);
  in.Set("candidate_set_content_hash", a.candidate_set.content_hash);
  in.Set("candidate_index", candidate_index);
  in.Set("candidate_count", a.candidate_set.authorized_count);
  // The first shot has no predecessor, so the member is left out entirely and not sent as null.
  if (relay) in.Set("relay_input", RecordValue(*relay));
  return in;
}

// The candidates keep the order in which the run produced them, which is by rising candidate
// index.
json::Object SelectionInput(const workflow::VideoShotSequenceEntry& entry,
                            const std::vector<workflow::VideoShotCandidateReview>& reviews) {
  json::Array candidates;
  for (const auto& r : reviews) candidates.push_back(RecordValue(r));
  json::Object in;
  in.Set("candidate_set", RecordValue(entry.authorization.candidate_set));
  in.Set("shot_manifest", RecordValue(entry.authorization.shot_manifest));
  in.Set("candidates", std::move(candidates));
  return in;
}

}  // namespace

// --- helpers -------------------------------------------------------------------------------

std::string sequenceErrorCode(const base::Error* err) {
  // The part before the first colon: "a:b:c" gives "a". A text without a colon, or with one at its
  // start, is returned whole, so the code is not empty merely because of a leading colon.
  if (!err) return {};
  const std::string text = err->text();
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return text;
  return text.substr(0, colon);
}

// Only a JSON number counts. A text such as "12" gives nothing, and the receipt checks treat that
// as missing evidence.
std::optional<double> floatFromVideoSequence(const json::Value* value) {
  if (!value) return std::nullopt;
  if (const json::Number* n = value->IfNumber()) return n->AsDouble();
  return std::nullopt;
}

// Joins the common code, the child's code and its message with colons. sequenceErrorCode later
// cuts this back to the common code, while the full text keeps the child's reason.
base::Error childWorkflowError(const rt::InstanceRecord& instance) {
  if (!instance.error || base::IsBlank(instance.error->code))
    return base::Error(std::string(kErrChildWorkflowFailed));
  return base::Error(std::string(kErrChildWorkflowFailed) + ":" + instance.error->code + ":" +
                     instance.error->message);
}

// Broken JSON and a body that does not fit the request under strict member checking both come back
// as errors; the route answers either with 400 and code 4001.
base::Result<videoShotSequenceStartRequest> decodeVideoShotSequenceStartRequest(std::string_view body) {
  auto first = readCoreFirstJSON(body);
  if (!first) return std::unexpected(first.error());
  videoShotSequenceStartRequest request;
  if (auto st = json::FromValue(first->value, request, json::Members::kStrict); !st) {
    return std::unexpected(st.error());
  }
  return request;
}

void writeVideoShotSequenceError(base::http::Response& rs, const base::Error& err) {
  // The kind of error is read from its identity or its text, in a fixed order: not found first,
  // then "snapshot", then "already_exists". Anything else stays at 422. Renaming an error code
  // that contains one of these words changes the HTTP status.
  const std::string text = err.text();
  int status = 422;
  std::string_view msg = kSeqMsgCannotContinue;
  if (err.Is(vp::kErrNotFound)) {
    status = 404, msg = kSeqMsgNotFound;
  } else if (text.find("snapshot") != std::string::npos) {
    status = 409, msg = kSeqMsgSnapshotNotSynced;
  } else if (text.find("already_exists") != std::string::npos) {
    status = 409, msg = kSeqMsgAlreadyExists;
  }
  json::Object answer;
  // The status with a 7 appended: 404 gives 4047, 409 gives 4097 and 422 gives 4227.
  answer.Set("code", status * 10 + 7);
  answer.Set("msg", msg);
  answer.Set("error_code", sequenceErrorCode(&err));
  writeJSON(rs, status, json::Value(std::move(answer)));
}

// --- snapshots and children ----------------------------------------------------------------

base::Status verifyVideoShotSequenceSnapshots(WorkflowV1Host& host,
                                              const workflow::VideoShotSequenceBootstrap& bootstrap) {
  // Validation works on a copy, so the caller's bootstrap, which is stored afterwards, stays as it
  // was received. The copy's shots are dereferenced below only because validation has passed.
  workflow::VideoShotSequenceBootstrap b = bootstrap;
  if (auto st = workflow::ValidateVideoShotSequenceBootstrap(b); !st) return st;
  // The error from opening the snapshot store is reported before the plain "unavailable", since it
  // says why there is no store.
  if (const auto& err = host.workflowSnapshotInitErr()) return std::unexpected(*err);
  workflowsnapshot::Store* store = host.workflowSnapshots();
  if (!store) return base::Fail(kErrSnapshotStoreUnavailable);
  // Compares the definition the store returns with the pin: its digest, workflow id and version
  // all have to agree.
  auto matches = [&](const workflow::VideoShotPreparedWorkflow& prepared, bool finish) -> base::Status {
    const auto& pin = prepared.workflow_snapshot;
    auto def = store->RequireCurrent(pin);
    if (!def) return std::unexpected(def.error());
    // The digest is computed from the definition itself, so its content is compared and not just
    // its label.
    auto digest = workflow::Digest(*def);
    if (!digest) return std::unexpected(digest.error());
    // The finishing workflow must be the one fixed id, whatever id the pin carries; for the other
    // workflows the pin's own id decides.
    const bool id_ok =
        finish ? def->workflow_id == workflow::kVideoFinishWorkflowID : def->workflow_id == pin.workflow_id;
    if (*digest != pin.content_hash || !id_ok || def->version != pin.version) {
      return base::Fail(finish ? kErrSnapshotSequenceFinishMismatch : kErrSnapshotSequenceMismatch);
    }
    return {};
  };
  // Each shot brings two workflows, so three shots and the finish make seven checks. The route
  // runs them all before the sequence is stored, and the first mismatch refuses the request.
  for (const auto& entry : *b.shots) {
    if (auto st = matches(entry.generation_workflow, false); !st) return st;
    if (auto st = matches(entry.selection_workflow, false); !st) return st;
  }
  return matches(b.finish_workflow, true);
}

base::Result<rt::InstanceRecord> startPreparedVideoWorkflow(
    WorkflowV1Host& host, const vp::Identity& id, json::Object input,
    const workflow::VideoShotPreparedWorkflow& prepared) {
  workflowsnapshot::Store* store = host.workflowSnapshots();
  if (!store) return base::Fail(kErrSnapshotStoreUnavailable);
  // Checked at every child start: a version that went stale since the start request stops here.
  auto def = store->RequireCurrent(prepared.workflow_snapshot);
  if (!def) return std::unexpected(def.error());
  // The child runs from the definition that was just checked, under the production context
  // prepared for it.
  auto instance = host.service().StartProductionSnapshot(EngineID(id), *def, std::move(input),
                                                         prepared.production_context);
  if (!instance) return std::unexpected(instance.error());
  // The engine state is persisted before the id is returned. The caller stores that id in the
  // sequence record, which should not name an instance that was not written.
  if (auto st = host.persistWorkflowV1(); !st) return std::unexpected(st.error());
  return instance;
}

base::Result<rt::InstanceRecord> waitVideoChildWorkflow(const base::Context& ctx, WorkflowV1Host& host,
                                                        const vp::Identity& id,
                                                        std::string_view instance_id) {
  // The engine tells no one when an instance changes, so the child is looked at once a
  // second; the first look is at once.
  for (;;) {
    auto instance = host.service().GetInstance(EngineID(id), instance_id);
    if (!instance) return std::unexpected(instance.error());
    // A failed or canceled child is returned as a success of the wait; judging its status is left
    // to the caller.
    if (Terminal(instance->status)) return instance;
    // Only signals a run that is already active; nothing for a paused instance.
    host.runWorkflowV1Async(EngineID(id), instance_id);
    // True means the context has ended during the pause. If it then reports no error of its own,
    // the deadline error stands in, so the wait cannot end with an empty reason.
    if (ctx.WaitFor(1s)) {
      auto st = ctx.Err();
      return std::unexpected(st ? base::Error(std::string(base::kContextDeadlineExceeded)) : st.error());
    }
  }
}

namespace {

// The output of a child that succeeded. An empty instance_id starts the child from prepared
// with input() and has record(instance id) store it before it runs; a recorded child is
// awaited again.
template <class Input, class Record>
base::Result<json::Object> RunVideoChildWorkflow(const base::Context& ctx, WorkflowV1Host& host,
                                                 const vp::Identity& id, std::string instance_id,
                                                 const workflow::VideoShotPreparedWorkflow& prepared,
                                                 Input&& input, Record&& record) {
  // An empty id means this step has no child yet. The order is start, record, run: once the id is
  // recorded, a restarted run finds and awaits the same child. Running it before recording would
  // leave a gap in which a stop makes the next run start a second one. input() is called in this
  // branch alone, so a resumed child keeps the input it was started with.
  if (instance_id.empty()) {
    auto started = startPreparedVideoWorkflow(host, id, input(), prepared);
    if (!started) return std::unexpected(started.error());
    instance_id = started->instance_id;
    if (auto st = record(std::string_view(instance_id)); !st) return std::unexpected(st.error());
    host.runWorkflowV1Async(EngineID(id), instance_id);
  }
  auto child = waitVideoChildWorkflow(ctx, host, id, instance_id);
  if (!child) return std::unexpected(child.error());
  // Failed and canceled are treated alike: both end the step with the child's error.
  if (child->status != "succeeded") return std::unexpected(childWorkflowError(*child));
  // A child that succeeded without an output gives an empty object, which the callers then check
  // like any other output.
  return child->output.value_or(json::Object{});
}

}  // namespace

base::Result<json::Object> ensureVideoShotCandidate(
    const base::Context& ctx, Server&, WorkflowV1Host& host, const vp::Identity& id,
    std::string_view production_run_id, size_t shot_index, const workflow::VideoShotSequenceEntry& entry,
    int64_t candidate_index, const std::optional<workflow::VideoShotRelayInput>& relay) {
  // Produces the output of one candidate, at most one child per recorded index. The run has
  // already found the store to be present before it calls this, and it calls for candidates one at
  // a time.
  vp::Store* store = host.videoParents();
  auto record = store->GetSequence(id, production_run_id);
  if (!record) return std::unexpected(record.error());
  vp::SequenceShot* shot = ShotAt(*record, shot_index);
  if (!shot) return std::unexpected(ShotMissing().error());
  // Points into the local record read above, which stays unchanged for the rest of the function;
  // the updates go to the store's own record.
  const vp::SequenceCandidate* found = nullptr;
  for (const auto& c : shot->candidates) {
    if (c.candidate_index == candidate_index) {
      found = &c;
      break;
    }
  }
  // A finished candidate is answered from the record and no child is touched. A candidate still
  // marked "running" falls through with its stored instance id and is awaited again.
  if (found && found->status == "succeeded" && !found->output.empty()) return found->output;
  auto ran = RunVideoChildWorkflow(
      ctx, host, id, found ? found->workflow_instance_id : std::string(), entry.generation_workflow,
      [&] { return GenerationInput(entry, candidate_index, relay); },
      [&](std::string_view instance_id) {
        return UpdateShot(*store, id, production_run_id, shot_index, Now(host), [&](vp::SequenceShot& s) {
          // Added as "running" with no output yet. This entry is what a later run finds if the
          // server stops while the child works.
          s.candidates.push_back({.candidate_index = candidate_index,
                                  .workflow_instance_id = std::string(instance_id),
                                  .status = "running"});
        });
      });
  if (!ran) return ran;
  json::Object output = std::move(*ran);
  const base::Timestamp now = Now(host);
  auto updated = UpdateShot(*store, id, production_run_id, shot_index, now, [&](vp::SequenceShot& s) {
    for (auto& c : s.candidates) {
      if (c.candidate_index != candidate_index) continue;
      // Status and output are set in the same update, so the shortcut at the top does not meet one
      // without the other.
      c.status = "succeeded";
      c.output = output;
    }
  });
  if (!updated) return std::unexpected(updated.error());
  return output;
}

base::Result<workflow::VideoShotCandidateSelectionReceipt> ensureVideoShotSelection(
    const base::Context& ctx, Server&, WorkflowV1Host& host, const vp::Identity& id,
    std::string_view production_run_id, size_t shot_index, const workflow::VideoShotSequenceEntry& entry,
    const std::vector<workflow::VideoShotCandidateReview>& reviews) {
  using Receipt = workflow::VideoShotCandidateSelectionReceipt;
  // Works like the candidate step, with one selection per shot in place of several entries.
  vp::Store* store = host.videoParents();
  auto record = store->GetSequence(id, production_run_id);
  if (!record) return std::unexpected(record.error());
  vp::SequenceShot* shot = ShotAt(*record, shot_index);
  if (!shot) return std::unexpected(ShotMissing().error());
  // A stored selection is mapped again and returned. The caller validates the receipt in either
  // case, so a resumed run checks it anew.
  if (!shot->selection.empty()) return mapToVideoContract<Receipt>(shot->selection);
  auto ran = RunVideoChildWorkflow(
      ctx, host, id, shot->selection_workflow_instance_id, entry.selection_workflow,
      [&] { return SelectionInput(entry, reviews); },
      [&](std::string_view instance_id) {
        return UpdateShot(*store, id, production_run_id, shot_index, Now(host), [&](vp::SequenceShot& s) {
          // The status and the instance id are written together, before the selection child runs.
          s.status = "selecting";
          s.selection_workflow_instance_id = std::string(instance_id);
        });
      });
  if (!ran) return std::unexpected(ran.error());
  json::Object output = std::move(*ran);
  // Mapped before it is stored: an output that does not fit the receipt contract ends the step
  // here and is not kept as the shot's selection.
  auto receipt = mapToVideoContract<Receipt>(output);
  if (!receipt) return std::unexpected(receipt.error());
  const base::Timestamp now = Now(host);
  auto updated = UpdateShot(*store, id, production_run_id, shot_index, now,
                            [&](vp::SequenceShot& s) { s.selection = output; });
  if (!updated) return std::unexpected(updated.error());
  return receipt;
}

// --- delivery ------------------------------------------------------------------------------

base::Status validateVideoSequenceDeliveryEvidence(
    const json::Object& out, const std::vector<std::string>& segment_hashes, int64_t max_duration_delta_ms,
    double expected_total_seconds, std::string_view music_content_hash, std::string_view music_rights_ref) {
  // Follows one chain of hashes: the segments give the assembled video (a), the music mix turns
  // that into the final video (v), and the review must have looked at v. A break anywhere refuses
  // the delivery. This first check fixes v, which the later ones compare with.
  const std::string v = base::TrimSpace(TextOf(out, "video_content_hash"));
  if (!HashForm(v)) return base::Fail(kErrDeliveryHashInvalid);

  const json::Object* assembly = out.FindObject("assembly_receipt");
  if (!assembly || TextOf(*assembly, "schema") != kVideoSequenceAssemblyReceiptSchema) {
    return base::Fail(kErrAssemblyReceiptInvalid);
  }
  // A missing list stays empty, and one entry that is not a string empties it again, so either
  // differs from the hashes of the selected shots.
  std::vector<std::string> listed;
  if (const json::Array* list = assembly->FindArray("segment_content_hashes")) {
    for (const json::Value& item : *list) {
      const std::string* s = item.IfString();
      if (!s) {
        listed.clear();
        break;
      }
      listed.push_back(*s);
    }
  }
  const std::string a = base::TrimSpace(TextOf(*assembly, "output_content_hash"));
  // The lists must be equal in order as well as content: segments h2, h1 are refused when the
  // shots were selected as h1, h2.
  if (listed != segment_hashes || !HashForm(a)) return base::Fail(kErrAssemblyReceiptInvalid);

  const std::optional<double> assembled = floatFromVideoSequence(assembly->Find("duration_seconds"));
  // Written as "not greater than zero" so that NaN is refused along with zero and negative
  // durations.
  if (!assembled || !(*assembled > 0)) return base::Fail(kErrAssemblyDurationInvalid);

  const json::Object* audio = out.FindObject("audio_receipt");
  // Ties the mix to both ends: its input must be the assembled video and its output the delivered
  // one. The music and its rights reference must be those of the plan.
  if (!audio || TextOf(*audio, "schema") != kVideoAudioMixReceiptSchema ||
      TextOf(*audio, "video_content_hash") != a ||
      TextOf(*audio, "music_content_hash") != music_content_hash ||
      TextOf(*audio, "music_rights_ref") != music_rights_ref || TextOf(*audio, "output_content_hash") != v) {
    return base::Fail(kErrAudioReceiptInvalid);
  }

  const json::Object* review = out.FindObject("final_review");
  const json::Object* validity = review ? review->FindObject("validity") : nullptr;
  const json::Object* measured = review ? review->FindObject("measured_values") : nullptr;
  // The review has to concern the delivered video itself and be a valid, hard check with measured
  // values; a soft one is not accepted as evidence.
  if (!review || TextOf(*review, "artifact_content_hash") != v ||
      TextOf(*review, "capability_code") != kFinishQualityCapability || !validity ||
      TextOf(*validity, "status") != "valid" || TextOf(*validity, "enforcement") != "hard" || !measured) {
    return base::Fail(kErrFinalReviewEvidenceInvalid);
  }

  // All three durations are brought to milliseconds. With a plan of 30 s and a limit of 500, a
  // measured 30400 and an assembled 30.8 s pass: both differences are 400. The assembled length is
  // compared with the measured one, not with the plan, so it may be 800 from the plan here. A
  // limit of zero or less refuses everything.
  const std::optional<double> d = floatFromVideoSequence(measured->Find("duration_ms"));
  const double delta = static_cast<double>(max_duration_delta_ms);
  const double expected = expected_total_seconds * 1000;
  const double assembled_ms = *assembled * 1000;
  // NaN differences fail too: every comparison below is written so that it must hold.
  if (!d || max_duration_delta_ms <= 0 || !(std::fabs(*d - expected) <= delta) ||
      !(std::fabs(assembled_ms - *d) <= delta)) {
    return base::Fail(kErrDeliveryDurationMismatch);
  }
  return {};
}

base::Result<json::Object> ensureVideoSequenceDelivery(const base::Context& ctx, Server&,
                                                       WorkflowV1Host& host, const vp::Identity& id,
                                                       std::string_view production_run_id) {
  vp::Store* store = host.videoParents();
  auto record = store->GetSequence(id, production_run_id);
  if (!record) return std::unexpected(record.error());
  // A delivery already stored is returned as it is, without a new child or a second look at its
  // evidence.
  if (TextOf(record->delivery, "status") == "delivery_ready") return record->delivery;

  // The two lists are filled together, so entry n of each belongs to shot n. Their order is the
  // order of the film.
  std::vector<std::string> refs, hashes;
  for (const auto& shot : record->shots) {
    // One shot that is not yet selected stops the delivery; it is not assembled from the shots
    // that happen to be ready.
    if (shot.status != "selected" || shot.selection.empty()) return base::Fail(kErrDeliverySelectionMissing);
    if (!NonBlankText(shot.selection, "video_artifact_ref") ||
        !NonBlankText(shot.selection, "video_content_hash")) {
      return base::Fail(kErrDeliveryArtifactMissing);
    }
    refs.push_back(base::TrimSpace(TextOf(shot.selection, "video_artifact_ref")));
    hashes.push_back(base::TrimSpace(TextOf(shot.selection, "video_content_hash")));
  }
  const workflow::VideoShotSequenceBootstrap& b = record->bootstrap;

  // Copies the references and hashes into JSON and leaves the vectors intact, since the hashes are
  // needed again to check the assembly receipt.
  auto finish_input = [&] {
    json::Array ref_list, hash_list;
    for (auto& r : refs) ref_list.emplace_back(r);
    for (auto& h : hashes) hash_list.emplace_back(h);
    json::Object in;
    in.Set("production_plan_content_hash", b.production_plan.content_hash);
    in.Set("segment_artifact_refs", std::move(ref_list));
    in.Set("segment_content_hashes", std::move(hash_list));
    in.Set("background_music_artifact_ref", b.background_music.artifact_ref);
    in.Set("background_music_content_hash", b.background_music.content_hash);
    in.Set("background_music_rights_ref", b.background_music.rights_ref);
    in.Set("delivery_profile", RecordValue(b.delivery_profile));
    in.Set("aspect_ratio", b.production_plan.assembly.aspect_ratio);
    return in;
  };
  auto record_finish = [&](std::string_view instance_id) -> base::Status {
    const base::Timestamp now = Now(host);
    return Changed(store->UpdateSequence(id, production_run_id, [&](vp::SequenceRecord& r) -> base::Status {
      r.status = "finalizing";
      // One past the last shot marks the finishing step: with 3 shots the record shows 4.
      r.current_shot = static_cast<int64_t>(r.shots.size()) + 1;
      r.finish_workflow_instance_id = std::string(instance_id);
      r.updated_at = now;
      return {};
    }));
  };
  // A blank stored id counts as no child. Otherwise the recorded finishing child is awaited again.
  auto ran = RunVideoChildWorkflow(ctx, host, id, base::TrimSpace(record->finish_workflow_instance_id),
                                   b.finish_workflow, finish_input, record_finish);
  if (!ran) return ran;
  json::Object output = std::move(*ran);
  const json::Object* review = output.FindObject("final_review");
  // The child may succeed and still deliver nothing usable. Its status, artifact, hash and a
  // passing review are required first, and the evidence behind them is examined after that.
  if (TextOf(output, "status") != "delivery_ready" || !NonBlankText(output, "video_artifact_ref") ||
      !NonBlankText(output, "video_content_hash") || !review || TextOf(*review, "outcome") != "pass") {
    return base::Fail(kErrFinalReviewRejected);
  }
  if (auto st = validateVideoSequenceDeliveryEvidence(
          output, hashes, b.delivery_profile.max_duration_delta_ms,
          b.production_plan.assembly.total_duration_seconds, b.background_music.content_hash,
          b.background_music.rights_ref);
      !st) {
    return std::unexpected(st.error());
  }
  // Returned without being stored: the caller writes it in the same update that marks the sequence
  // as succeeded.
  return output;
}

// --- the run -------------------------------------------------------------------------------

base::Status runVideoShotSequence(const base::Context& ctx, Server& s, WorkflowV1Host& host,
                                  const vp::Identity& id, std::string_view production_run_id) {
  // Carries a sequence from its current record to its end and can be called again after an
  // interruption. It returns the first error and leaves it to the caller to mark the sequence as
  // failed.
  vp::Store* store = host.videoParents();
  if (!store) return base::Fail(vp::kErrNotFound);
  auto record = store->GetSequence(id, production_run_id);
  if (!record) return std::unexpected(record.error());
  // A finished sequence has nothing to do, while a failed one is refused; it is not picked up
  // again from its last good shot.
  if (record->status == "succeeded") return {};
  if (record->status == "failed") return base::Fail(kErrSequenceAlreadyFailed);
  auto update = [&](const vp::SequenceUpdate& change) {
    return Changed(store->UpdateSequence(id, production_run_id, change));
  };
  if (auto st = update([now = Now(host)](vp::SequenceRecord& r) -> base::Status {
        r.status = "running";
        r.updated_at = now;
        return {};
      });
      !st) {
    return st;
  }
  // The shots as the record holds them (its bootstrap was checked when it was stored).
  const workflow::VideoShotSequenceBootstrap bootstrap = record->bootstrap;
  const auto& entries = *bootstrap.shots;
  // What the latest selected shot hands to the next one; empty before the first.
  std::optional<workflow::VideoShotRelayInput> relay;
  for (size_t i = 0; i < entries.size(); ++i) {
    const workflow::VideoShotSequenceEntry& entry = entries[i];
    // Read again for every shot, because the steps of the previous shot have changed the stored
    // record.
    auto current = store->GetSequence(id, production_run_id);
    if (!current) return std::unexpected(current.error());
    if (i >= current->shots.size()) return ShotMissing();
    // Selected shots are skipped, but their relay is taken along. If the first two of three shots
    // are selected, the run resumes at the third with the relay of the second.
    if (current->shots[i].status == "selected") {
      relay = current->shots[i].relay_output;
      continue;
    }
    // Reached without a relay only if the previous shot left none. Generating anyway would lose
    // the link between the two shots, so the run stops.
    if (i > 0 && !relay) {
      const vp::SequenceShot& previous = current->shots[i - 1];
      if (previous.status != "selected" || !previous.relay_output)
        return base::Fail(kErrSequenceRelayMissing);
      relay = previous.relay_output;
    }
    if (auto st = update([&, now = Now(host)](vp::SequenceRecord& r) -> base::Status {
          vp::SequenceShot* shot = ShotAt(r, i);
          if (!shot) return ShotMissing();
          // The order given in the plan, not the loop index, is what the record shows as the
          // current shot.
          r.current_shot = entry.order;
          shot->status = "generating";
          shot->updated_at = now;
          r.updated_at = now;
          return {};
        });
        !st) {
      return st;
    }
    std::vector<workflow::VideoShotCandidateReview> reviews;
    // Candidates are numbered from 1 to the authorized count inclusive and made one after another;
    // with a count of 3 the indexes are 1, 2 and 3. Each call returns at once if that candidate is
    // already stored.
    for (int64_t k = 1; k <= entry.authorization.candidate_set.authorized_count; ++k) {
      auto output = ensureVideoShotCandidate(ctx, s, host, id, production_run_id, i, entry, k, relay);
      if (!output) return std::unexpected(output.error());
      auto review = mapToVideoContract<workflow::VideoShotCandidateReview>(*output);
      if (!review) {
        // The fixed code comes first and the mapping error follows the colon, so sequenceErrorCode
        // still yields the fixed code.
        return base::Fail(std::string(kErrCandidateOutputInvalid) + ":" + review.error().text());
      }
      reviews.push_back(std::move(*review));
    }
    auto receipt = ensureVideoShotSelection(ctx, s, host, id, production_run_id, i, entry, reviews);
    if (!receipt) return std::unexpected(receipt.error());
    // The receipt is held against this shot's candidate set and manifest before anything is passed
    // on to the next shot.
    if (auto st = workflow::ValidateVideoShotCandidateSelectionReceipt(
            *receipt, entry.authorization.candidate_set, entry.authorization.shot_manifest);
        !st) {
      return st;
    }
    const auto& manifest = entry.authorization.shot_manifest;
    // Describes the chosen video and its tail frame, together with the hashes of the manifest,
    // authorization and plan it came from, so the next generation is tied to exactly this shot.
    workflow::VideoShotRelayInput input{
        .schema = std::string(workflow::kVideoShotRelayInputSchema),
        .previous_shot_id = manifest.shot_id,
        .previous_shot_manifest_id = manifest.shot_manifest_id,
        .previous_shot_manifest_content_hash = manifest.content_hash,
        .previous_generation_authorization_content_hash = entry.authorization.content_hash,
        .production_plan_content_hash = bootstrap.production_plan.content_hash,
        .video_artifact_ref = receipt->video_artifact_ref,
        .video_content_hash = receipt->video_content_hash,
        .tail_frame_artifact_ref = receipt->tail_frame_artifact_ref,
        .tail_frame_content_hash = receipt->tail_frame_content_hash,
    };
    auto sealed = workflow::SealVideoShotRelayInput(input);
    if (!sealed) return std::unexpected(sealed.error());
    relay = *sealed;
    // Selected status and relay are stored in one update. The resume path depends on it: a shot
    // marked selected without its relay would stop the following shot.
    if (auto st = update([&, now = Now(host)](vp::SequenceRecord& r) -> base::Status {
          vp::SequenceShot* shot = ShotAt(r, i);
          if (!shot) return ShotMissing();
          shot->status = "selected";
          shot->relay_output = *sealed;
          shot->updated_at = now;
          r.current_shot = entry.order + 1;
          r.updated_at = now;
          return {};
        });
        !st) {
      return st;
    }
  }
  // Reached when all shots are selected, whether in this run or an earlier one.
  auto delivery = ensureVideoSequenceDelivery(ctx, s, host, id, production_run_id);
  if (!delivery) return std::unexpected(delivery.error());
  // Success, delivery and finish time go in together, so a reader does not see a succeeded
  // sequence without its delivery.
  return update([&, now = Now(host)](vp::SequenceRecord& r) -> base::Status {
    r.status = "succeeded";
    r.current_shot = static_cast<int64_t>(r.shots.size()) + 1;
    r.delivery = *delivery;
    r.updated_at = now;
    r.finished_at = now;
    return {};
  });
}

void runVideoShotSequenceAsync(Server& s, WorkflowV1Host& host, std::string_view enterprise_code,
                               std::string_view user_id, std::string_view production_run_id) {
  const std::string key = SequenceRunKey(host, enterprise_code, user_id, production_run_id);
  {
    std::lock_guard lock(g_runs_mu);
    // Look-up and entry are one step under the lock, so two calls at the same moment cannot both
    // start a task.
    if (!g_runs.insert(key).second) return;  // a run is active: it does the work
  }
  // Holds a copy of the key, since it is called from the task after this function has returned.
  auto release = [key] {
    std::lock_guard lock(g_runs_mu);
    g_runs.erase(key);
  };
  // The texts are copied because the arguments are views that may end with the request. The server
  // and the host are captured by reference and must outlive the task.
  vp::Identity id{.enterprise_code = std::string(enterprise_code), .user_id = std::string(user_id)};
  const bool started = s.tasks().Start(
      [&s, &host, id, run_id = std::string(production_run_id), release](const base::Context& tasks) {
        // Frees the key on every way out of the task. It is declared first and so destroyed last,
        // which means a failure is already stored before another run can enter.
        struct Release {
          decltype(release) fn;
          ~Release() { fn(); }
        } on_exit{release};
        vp::Store* store = host.videoParents();
        if (!store) return;
        auto record = store->GetSequence(id, run_id);
        if (!record) return;
        // The run's own time limit, independent of the request that started it.
        const auto limit =
            std::chrono::seconds(record->bootstrap.parent_execution_policy.max_run_duration_seconds);
        const base::Context ctx = base::Context::WithTimeout(tasks, limit);
        auto st = runVideoShotSequence(ctx, s, host, id, run_id);
        ctx.Cancel();
        if (st) return;
        // A server that is stopping ends its runs; they resume at the next start instead of
        // counting as failed.
        if (tasks.Done()) return;
        // A run that hits its own time limit does get here: its context has ended, but the
        // server's has not, so the timeout is stored as a failure.
        const std::string code = sequenceErrorCode(&st.error());
        const vp::SequenceUpdate fail = vp::FailSequence(code, st.error().text(), Now(host));
        (void)store->UpdateSequence(id, run_id, [&fail](vp::SequenceRecord& r) -> base::Status {
          // Checked inside the update, on the record as it is now, so an error that arrives late
          // cannot turn a succeeded sequence into a failed one.
          if (r.status == "succeeded") return {};
          return fail(r);
        });
      });
  // A refused task never runs its own release, so the key is freed here; left behind, it would
  // block this run for as long as the process lives.
  if (!started) release();
}

std::size_t activeVideoShotSequenceRuns(const WorkflowV1Host& host) {
  // Counts the runs of this host alone; other servers in the same process share the registry.
  const std::string prefix = HostPrefix(host);
  std::lock_guard lock(g_runs_mu);
  std::size_t n = 0;
  for (const auto& key : g_runs) n += key.starts_with(prefix) ? 1 : 0;
  return n;
}

void recoverVideoShotSequences(Server& s, WorkflowV1Host& host) {
  const vp::Identity id{.enterprise_code = base::TrimSpace(host.cfg().EnterpriseCode),
                        .user_id = base::TrimSpace(host.cfg().UserID)};
  // Without a configured enterprise and user there is no owner whose sequences could be listed, so
  // nothing is resumed.
  if (id.enterprise_code.empty() || id.user_id.empty()) return;
  vp::Store* store = host.videoParents();
  if (!store) return;
  for (const auto& record : store->ListSequences(id)) {
    // These three are the unfinished states. Succeeded and failed sequences stay as they are. Each
    // resumed run finds its recorded children and continues from them.
    if (record.status == "queued" || record.status == "running" || record.status == "finalizing") {
      runVideoShotSequenceAsync(s, host, id.enterprise_code, id.user_id, record.bootstrap.production_run_id);
    }
  }
}

// --- the route -----------------------------------------------------------------------------

void handleVideoShotSequence(Server& s, WorkflowV1Host& host, const WorkflowIdentity& wid,
                             base::http::Request& rq, base::http::Response& rs) {
  vp::Store* store = host.videoParents();
  // Comes before the method check, so any method gets 503 while the store is unavailable.
  if (host.videoParentInitErr() || !store) return writeEnvelope(rs, 503, 5032, kSeqMsgStoreUnavailable);
  const vp::Identity id{.enterprise_code = wid.enterprise_code, .user_id = wid.user_id};
  if (rq.method == "GET") {
    const std::string run_id = base::TrimSpace(QueryValue(rq.raw_query, "production_run_id"));
    if (run_id.empty()) return writeEnvelope(rs, 400, 4002, kSeqMsgRunIDRequired);
    auto record = store->GetSequence(id, run_id);
    if (!record) return writeVideoShotSequenceError(rs, record.error());
    auto data = json::Encode(*record);
    if (!data) return writeVideoShotSequenceError(rs, data.error());
    return writeEnvelope(rs, 200, 0, kMsgOK, &*data);
  }
  if (rq.method != "POST") return writeEnvelope(rs, 405, 405, kSeqMsgMethodNotAllowed);
  auto request = decodeVideoShotSequenceStartRequest(rq.body);
  if (!request) return writeEnvelope(rs, 400, 4001, kSeqMsgBodyInvalid);
  // Nothing is stored yet at this point: a plan with a stale or unknown workflow version leaves no
  // record behind.
  if (auto st = verifyVideoShotSequenceSnapshots(host, request->bootstrap); !st) {
    return writeVideoShotSequenceError(rs, st.error());
  }
  auto record = store->StartSequence(id, request->bootstrap, Now(host));
  // Covers the case of the same run id with another plan, which is answered with 409.
  if (!record) return writeVideoShotSequenceError(rs, record.error());
  auto data = json::Encode(*record);
  if (!data) return writeVideoShotSequenceError(rs, data.error());
  // 202, because the work has only been accepted; its progress is read with GET.
  writeEnvelope(rs, 202, 0, kSeqMsgStarted, &*data);
  // Started after the record is stored, since the task reads its plan and its time limit from
  // there. If the run is already active, the registry turns this call into nothing.
  runVideoShotSequenceAsync(s, host, id.enterprise_code, id.user_id, record->bootstrap.production_run_id);
}

}  // namespace veskcore::adapter
