// Test support only: a runtime directory in which whole-video shot sequences run for real.
// Three installed workflow snapshots (generation, selection, finish: start -> one capability
// node -> end) whose capability nodes resolve to real python3 skills; each skill logs its call
// to calls.log and answers from script.json, which the world writes from the bootstrap (a
// candidate review per candidate, a sealed selection receipt per shot, a finish output whose
// evidence holds). A generation candidate listed in hold.json waits for the gate file first.
//   seqfix::World w;
//   auto server = w.NewServerHere();            // profile saved, snapshots installed
//   auto bootstrap = w.Bootstrap();             // 3 shots, 2 candidates each
//   w.WriteScript(bootstrap);
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/skill_authorization_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "veskcore/internal/videoparent/store_test_fixture.h"
#include "workflow/definition.h"
#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_shot_authorization.h"
#include "workflow/video/video_shot_sequence_bootstrap.h"

namespace veskcore::adapter::testing::seqfix {

using namespace workflow;  // NOLINT: record builders of the contracts

inline constexpr int kShots = 3;
// Script makes candidate 2 the winner of each shot, so this must stay at 2 or more. With 1, the
// receipts would select an index that has no review and no comparison.
inline constexpr int kCandidates = 2;
inline constexpr const char* kRunID = "run.seq.1";

// Repeats one character 64 times, so H('c') is "sha256:" followed by 64 c's. It only has the shape
// of a digest and stands for no content; use a hex digit. HashOf is for values that must differ by
// what they name.
inline std::string H(char c) { return "sha256:" + std::string(64, c); }
// A hash that names one thing of the scripted production.
inline std::string HashOf(const std::string& what) { return "sha256:" + base::Sha256Hex(what); }

// Ties one workflow to the capability, skill and provider that serve it. The definition, the
// deployment profile and the prepared bindings are all built from the same row, which keeps their
// names in agreement.
struct Flow {
  std::string workflow_id, capability, skill, provider;
};
// The skill name is also the kind that SkillSource branches on, and NewServerHere repeats
// "cap.vgen" as a literal, so a rename here has to reach both places.
inline const Flow kFlows[] = {
    {std::string(kVideoShotGenerationWorkflowID), "cap.vgen", "vgen", "prov-vgen"},
    {std::string(kVideoShotCandidateSelectionWorkflowID), "cap.vsel", "vsel", "prov-vsel"},
    {std::string(kVideoFinishWorkflowID), "cap.vfin", "vfin", "prov-vfin"},
};

// The capability of the direction node a generation workflow may begin with; no local
// provider serves it, so its node goes to the cloud.
inline constexpr const char* kDirectionCapability = "video.direction.image_to_video.decide";

// direction: the literal input (JSON text) of a direction node run before the work node;
// empty for none.
inline std::string FlowDefinitionJSON(const Flow& f, const std::string& direction = "") {
  // Without a direction the path is start -e1-> work -e2-> end. With one it is start -e1-> direct
  // -e0-> work -e2-> end, so only the target of e1 changes and e2 stays the same.
  const std::string first = direction.empty() ? "work" : "direct";
  std::string nodes = R"({"id":"start","type":"start","name":"Start"},)";
  std::string edges = R"({"id":"e1","source":"start","target":")" + first + R"("},)";
  if (!direction.empty()) {
    // The direction text is spliced in raw as the node's input, so it must be one complete JSON
    // value; a bare word would make the whole definition undecodable.
    nodes += R"({"id":"direct","type":"capability","name":"Direct","input":)" + direction +
             R"(,"config":{"capability_ref":")" + std::string(kDirectionCapability) + R"("}},)";
    edges += R"({"id":"e0","source":"direct","target":"work"},)";
  }
  // The parts are joined without escaping, so ids and names must hold no quotes or backslashes.
  // The work node reads the workflow input even when a direction node runs before it; the
  // direction node's result is not wired into it.
  return R"({"schema":"tessiva.workflow_definition.v1","application_id":"app","workflow_id":")" +
         f.workflow_id + R"(","name":")" + f.skill +
         R"(","scope":"enterprise_template","revision":1,"version":1,"status":"published","entry_node_id":"start",)"
         R"("nodes":[)" +
         nodes +
         R"({"id":"work","type":"capability","name":"Work",)"
         R"("input":{"$optional_ref":"$workflow.input"},"config":{"capability_ref":")" +
         f.capability +
         R"("}},{"id":"end","type":"end","name":"End","input":{"$optional_ref":"$node.work.result"}}],)"
         R"("edges":[)" +
         edges + R"({"id":"e2","source":"work","target":"end"}],"runtime_policy":{}})";
}

// Gives each flow one local provider and one fixed route to it. kDirectionCapability gets neither,
// which is what leaves its node without a local provider.
inline std::string ProfileJSON() {
  std::string providers, routes;
  for (const Flow& f : kFlows) {
    // The comma operator puts both appends under the one condition. Testing providers alone is
    // enough because both lists grow by one entry per round.
    if (!providers.empty()) providers += ",", routes += ",";
    providers += R"({"provider_id":")" + f.provider +
                 R"(","provider_type":"local_process","capability_codes":[")" + f.capability +
                 R"("],"execution_target_ref":"host","adapter_ref":"skills/)" + f.skill +
                 R"(","enabled":true,"config":{}})";
    routes += R"({"capability_code":")" + f.capability +
              R"(","strategy":"fixed","candidates":[{"provider_ref":")" + f.provider + R"("}]})";
  }
  // Prepared repeats "p1", "host" and "local_process" in its bindings, so these values have to
  // change in both places together.
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1","application_id":"app",
    "enterprise_code":"ENT-1","instance_code":"desk-01",
    "execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],
    "providers":[)" +
         providers + R"(],"routing_policies":[)" + routes + R"(]})";
}

// The skills: log the call, wait at the gate when held, answer from the script.
inline std::string SkillSource(const std::filesystem::path& dir, const std::string& kind) {
  // The runtime directory is written into the Python source as a constant, so a skill finds its
  // files whatever its working directory is. JSON encoding quotes and escapes the path, which
  // Python then reads as a string literal.
  const std::string d = dir.string();
  std::string src =
      "import json, os, time\n"
      "DIR = " +
      base::json::Encode(base::json::Value(d)).value() +
      "\n"
      "def log(entry):\n"
      "    with open(os.path.join(DIR, 'calls.log'), 'a') as f:\n"
      "        f.write(json.dumps(entry, sort_keys=True) + '\\n')\n"
      "def args(kw, key):\n"
      "    # The node input as the executor hands it: the members may sit one object deeper.\n"
      "    if key in kw:\n"
      "        return kw\n"
      "    for v in kw.values():\n"
      "        if isinstance(v, dict) and key in v:\n"
      "            return v\n"
      "    log({'kind': 'args', 'key': key, 'keys': sorted(kw.keys())})\n"
      "    return kw\n"
      "def script():\n"
      "    with open(os.path.join(DIR, 'script.json')) as f:\n"
      "        return json.load(f)\n";
  if (kind == "vgen") {
    // The key is "<candidate set id>#<index>", the same form that Script and Hold use. The call is
    // logged before the wait, so WaitForCall can see a candidate that is still held. The wait ends
    // after 12000 rounds of 0.01 s, about 120 s, and the skill then answers even if the gate was
    // not opened. The script is read after the wait, so a script rewritten during a hold is the
    // one that counts.
    src +=
        "def run(**kw):\n"
        "    kw = args(kw, 'candidate_set_id')\n"
        "    key = kw['candidate_set_id'] + '#' + str(kw['candidate_index'])\n"
        "    relay = kw.get('relay_input') or {}\n"
        "    log({'kind': 'gen', 'key': key, 'count': kw['candidate_count'],\n"
        "         'relay': relay.get('previous_shot_id', ''), 'relay_hash': relay.get('content_hash', '')})\n"
        "    held = os.path.join(DIR, 'hold.json')\n"
        "    if os.path.exists(held) and key in json.load(open(held)):\n"
        "        for _ in range(12000):\n"
        "            if os.path.exists(os.path.join(DIR, 'gate')):\n"
        "                break\n"
        "            time.sleep(0.01)\n"
        "    return script()['reviews'][key]\n";
  } else if (kind == "vsel") {
    // The answer depends on the candidate set id alone, not on the candidates passed in; their
    // count and indexes are logged so a test can check them. A set id that is not in the script
    // raises a KeyError in the skill.
    src +=
        "def run(**kw):\n"
        "    kw = args(kw, 'candidate_set')\n"
        "    key = kw['candidate_set']['candidate_set_id']\n"
        "    log({'kind': 'sel', 'key': key, 'count': len(kw['candidates']),\n"
        "         'indexes': [c['candidate_index'] for c in kw['candidates']]})\n"
        "    return script()['receipts'][key]\n";
  } else {
    // Any kind other than "vgen" and "vsel" gets the finish skill. It has one answer per script
    // and logs under the constant key "finish", which is the key to give WaitForCall.
    src +=
        "def run(**kw):\n"
        "    kw = args(kw, 'segment_content_hashes')\n"
        "    log({'kind': 'fin', 'key': 'finish', 'segments': kw['segment_content_hashes'],\n"
        "         'music': kw['background_music_content_hash']})\n"
        "    return script()['finish']\n";
  }
  return src;
}

// Ends the process on a setup failure instead of reporting it to the caller. Because it is marked
// noreturn, the lambda in Bootstrap can end with it and needs no return value.
[[noreturn]] inline void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "seqfix %s: %s\n", what.c_str(), why.c_str());
  std::abort();
}

// Owns the runtime directory and what the scripted production needs around it. Call NewServerHere
// before Bootstrap: it fills policy_hash_ and digests_, which Prepared reads.
// DirectEveryGeneration comes before both, and script.json must exist before the first skill call,
// since each skill opens it to answer.
class World {
 public:
  World() {
    // The skills are installed before their authorization caches are completed, since that step
    // works on the directory they were written to.
    for (const Flow& f : kFlows) skills_.AddSkill(f.skill, SkillSource(dir(), f.skill));
    if (!CompleteSkillAuthorizationCaches(dir())) Die("skills", "no workspace-exec authorization cache");
  }

  const std::filesystem::path& dir() const { return skills_.dir(); }
  // Must name the same file as the log function in SkillSource. Nothing here clears it, so calls
  // from earlier servers and processes over this directory stay in it.
  std::filesystem::path CallsLog() const { return dir() / "calls.log"; }

  Config Cfg() const {
    Config cfg = SkillFixtureConfig(dir());
    // Env hands the binary the same token, so a client can use one token for the in-process server
    // and for the real process.
    cfg.Token = "tok";
    return cfg;
  }
  // The same settings for the real binary.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"TESSI_DESKTOP_RUNTIME_DIR", dir().string()},
        {"TESSI_DESKTOP_PYTHON", "python3"},
        {"TESSI_DESKTOP_ENTERPRISE_CODE", skillruntime::testing::kEnterprise},
        {"TESSI_DESKTOP_USER_ID", skillruntime::testing::kUser},
        {"TESSI_DESKTOP_INSTANCE_CODE", skillruntime::testing::kInstance},
        {"TESSI_DESKTOP_TOKEN", "tok"}};
    // The cloud address and the instance token go in together or not at all. Cfg does not read
    // cloud_url_, so UseCloud changes only the environment of the binary, not a server made by
    // NewServerHere.
    if (!cloud_url_.empty()) {
      env["TESSI_DESKTOP_VESKCLOUD_BASE_URL"] = cloud_url_;
      env["TESSI_DESKTOP_INSTANCE_TOKEN"] = "inst-tok";
    }
    return env;
  }
  // The cloud of the binary (its node-execute route), with an instance token.
  void UseCloud(std::string url) { cloud_url_ = std::move(url); }
  // Every generation workflow begins with a direction node of this literal input (JSON
  // text); set before NewServerHere installs the snapshots.
  void DirectEveryGeneration(std::string input) { direction_ = std::move(input); }
  // The store and the engine each have their own identity type. This one and EngineIdentity must
  // name the same enterprise and user, or the two would look under different owners.
  videoparent::Identity Identity() const {
    return {skillruntime::testing::kEnterprise, skillruntime::testing::kUser};
  }
  workflow::runtimev1::Identity EngineIdentity() const {
    return {skillruntime::testing::kEnterprise, skillruntime::testing::kUser};
  }

  // A server over this directory with the deployment profile saved and the three snapshots
  // installed (both kept in the runtime directory for later servers and processes).
  std::shared_ptr<Server> NewServerHere() {
    auto server = NewServer(Cfg());
    // The profile is decoded and saved first, because the Resolve call below needs its routes to
    // find a provider for "cap.vgen".
    auto profile = base::json::Decode<application::DeploymentProfile>(ProfileJSON());
    if (!profile) Die("profile", profile.error().text());
    if (auto st = server->capabilityStore().Save(*profile); !st) Die("profile", st.error().text());
    auto plan =
        server->capabilityStore().Resolve({.application_id = "app", .capability_code = "cap.vgen"}, {});
    if (!plan) Die("plan", plan.error().text());
    // Only the generation capability is resolved, yet Prepared puts this one hash into the
    // bindings of all three workflows. That rests on the profile being the same for all of them.
    policy_hash_ = plan->provider_policy_hash;
    auto* snapshots = server->workflowV1()->workflowSnapshots();
    if (!snapshots) Die("snapshots", "store not open");
    for (const Flow& f : kFlows) {
      // Only the generation workflow takes the direction node; selection and finish are installed
      // without one whatever direction_ holds.
      const std::string text =
          FlowDefinitionJSON(f, f.workflow_id == kVideoShotGenerationWorkflowID ? direction_ : "");
      auto def = workflow::DecodeDefinition(text);
      if (!def) Die("definition", def.error().text());
      // The digest is taken from the decoded definition, not from its text. It goes into the
      // envelope below and, through digests_, into Prepared, so the bootstrap names the very
      // content that was installed.
      digests_[f.workflow_id] = workflow::Digest(*def).value_or("");
      const std::string envelope =
          R"({"schema":"tessiva.workflow_snapshot_envelope.v1","enterprise_code":")" +
          std::string(skillruntime::testing::kEnterprise) + R"(","owner_user_id":")" +
          skillruntime::testing::kUser + R"(","application_id":"app","workflow_id":")" + f.workflow_id +
          R"(","version":1,"content_hash":")" + digests_[f.workflow_id] + R"(","definition":)" + text +
          R"(,"published_at":"2026-12-01T00:00:00Z","authorized_at":"2026-12-01T00:00:01Z"})";
      // Installing stops the process at the first workflow that is refused, so a returned server
      // has all three snapshots in place.
      auto r = snapshots->InstallJSON(envelope, "n-" + f.skill, skillruntime::testing::kInstance, {});
      if (!r) Die("install " + f.workflow_id, r.error().text());
    }
    return server;
  }

  // Builds the record that binds one workflow to its installed snapshot, its provider and the
  // given evidence.
  VideoShotPreparedWorkflow Prepared(const Flow& f, base::json::Object evidence) const {
    VideoShotPreparedWorkflow w;
    w.schema = std::string(kVideoShotPreparedWorkflowSchema);
    // at() throws std::out_of_range when the workflow was not installed, which is what happens if
    // NewServerHere has not run yet.
    const std::string digest = digests_.at(f.workflow_id);
    w.workflow_snapshot = {.workflow_id = f.workflow_id, .version = 1, .content_hash = digest};
    // Starts from the shared fixture context and then overrides the binding fields that must match
    // this directory: the snapshot digest, the policy hash, the profile and the capabilities.
    w.production_context = workflow::testing::V1Context("app", f.workflow_id, 1);
    auto& b = w.production_context.binding;
    b.workflow_content_hash = digest;
    b.provider_policy_hash = policy_hash_;
    b.deployment_profile_id = "p1";
    // The provider, its type and its target must match the entry that ProfileJSON writes for this
    // flow. The preset fields are made up here, with H('c') as a hash of the right shape.
    b.selected_capability_bindings = {{.capability_code = f.capability,
                                       .provider_id = f.provider,
                                       .provider_type = "local_process",
                                       .execution_target_id = "host",
                                       .execution_preset_id = "preset-1",
                                       .execution_preset_version = 1,
                                       .execution_preset_hash = H('c')}};
    // With a direction node the generation workflow uses two capabilities, so it needs a second
    // binding. This one names a cloud provider that the deployment profile does not list.
    if (!direction_.empty() && f.workflow_id == kVideoShotGenerationWorkflowID) {
      b.selected_capability_bindings.push_back({.capability_code = kDirectionCapability,
                                                .provider_id = "prov-direct",
                                                .provider_type = "cloud_service",
                                                .execution_target_id = "cloud",
                                                .execution_preset_id = "preset-2",
                                                .execution_preset_version = 1,
                                                .execution_preset_hash = H('d')});
    }
    w.production_context.manifest.truth_and_evidence = std::move(evidence);
    // Resealing comes last, once the bindings and the evidence are in place; a change made to the
    // context after it would no longer be covered.
    workflow::testing::Reseal(w.production_context);
    return w;
  }

  // A sealed bootstrap of kShots shots with kCandidates candidates each; confirmation
  // varies the content hash.
  VideoShotSequenceBootstrap Bootstrap(std::string run = kRunID,
                                       std::string confirmation = "confirm.1") const {
    // The prepared callback captures this and runs while the bootstrap is being built, so
    // NewServerHere must have filled the digests by then.
    workflow::testing::ShotSequenceParts parts{
        .context = prodfix::Context("i2v.narrative_expansion", kShots),
        .authorization = Authorization,
        .prepared = [this](std::string_view workflow_id, base::json::Object evidence) {
          for (const Flow& f : kFlows)
            if (f.workflow_id == workflow_id) return Prepared(f, std::move(evidence));
          // A workflow id outside kFlows ends the process here; there is no default flow to fall
          // back on.
          Die("prepared", "no flow " + std::string(workflow_id));
        }};
    // Script reports a finished video 120 ms longer than planned, which lies within this 500 ms
    // limit. Lowering the limit below 120 would put the scripted finish outside it.
    parts.delivery_profile.max_duration_delta_ms = 500;
    const VideoShotSequenceBootstrap b =
        workflow::testing::UnsealedShotSequenceBootstrap(parts, std::move(run), std::move(confirmation));
    auto sealed = SealVideoShotSequenceBootstrap(b);
    if (!sealed) Die("bootstrap", sealed.error().text());
    // Validation gets its own copy, so the bootstrap returned is exactly what sealing produced.
    // Dying here puts a broken fixture at its source instead of in a later server answer.
    VideoShotSequenceBootstrap checked = *sealed;
    if (auto st = ValidateVideoShotSequenceBootstrap(checked); !st) Die("bootstrap", st.error().text());
    return *sealed;
  }

  // Wraps the bootstrap as the single member "bootstrap" of a JSON object and returns its text.
  static std::string StartBody(const VideoShotSequenceBootstrap& b) {
    base::json::Object body;
    body.Set("bootstrap", base::json::ToValue(b).value());
    return base::json::Encode(base::json::Value(std::move(body))).value();
  }

  // What the scripted skills answer for this bootstrap.
  static base::json::Object Script(const VideoShotSequenceBootstrap& b) {
    // Reviews are keyed by "<candidate set id>#<index>", receipts by the set id alone. The answers
    // carry ids and hashes derived from this bootstrap, so a script made from another one would
    // not match the running sequence.
    base::json::Object reviews, receipts;
    base::json::Array segments;
    // The shots are walked in bootstrap order, and segments is filled in that same order, so the
    // finish output lists the clips as they follow each other. The optional shots list must be
    // present.
    for (const auto& e : *b.shots) {
      const auto& set = e.authorization.candidate_set;
      const std::string shot = e.authorization.shot_manifest.shot_id;
      base::json::Array comparisons;
      // Candidate indexes start at 1: an authorized count of 2 gives the keys "<set id>#1" and
      // "<set id>#2".
      for (int k = 1; k <= set.authorized_count; ++k) {
        VideoShotCandidateReview r{
            .status = "passed",
            .shot_manifest_id = e.authorization.shot_manifest.shot_manifest_id,
            .candidate_set_id = set.candidate_set_id,
            .candidate_set_content_hash = set.content_hash,
            .candidate_id = VideoShotCandidateID(set.content_hash, k),
            .candidate_index = k,
            .candidate_count = set.authorized_count,
            .video_artifact_ref = shot + ".cand" + std::to_string(k) + ".mp4",
            .video_content_hash = HashOf(shot + "#" + std::to_string(k)),
            .tail_frame_artifact_ref = shot + ".cand" + std::to_string(k) + ".tail.png",
            .tail_frame_content_hash = HashOf(shot + "#tail" + std::to_string(k))};
        reviews.Set(set.candidate_set_id + "#" + std::to_string(k), base::json::ToValue(r).value());
        // The comparisons differ only in evidence_findings: 0 for candidate 2 and 1 for any other.
        // Eligibility and similarity are equal, so the findings alone speak for the winner.
        comparisons.push_back(
            base::json::ToValue(VideoShotCandidateComparisonRecord{.candidate_id = r.candidate_id,
                                                                   .candidate_index = k,
                                                                   .eligible = true,
                                                                   .evidence_findings = k == 2 ? 0 : 1,
                                                                   .identity_similarity = 0.5})
                .value());
      }
      // The second candidate wins every shot.
      VideoShotCandidateSelectionReceipt receipt{
          .schema = std::string(kVideoShotCandidateSelectionReceiptSchema),
          .candidate_set_id = set.candidate_set_id,
          .candidate_set_content_hash = set.content_hash,
          .shot_manifest_content_hash = e.authorization.shot_manifest.content_hash,
          .policy_code = std::string(kVideoShotCandidateSelectionPolicy),
          .selected_candidate_id = VideoShotCandidateID(set.content_hash, 2),
          .selected_candidate_index = 2,
          .video_artifact_ref = shot + ".cand2.mp4",
          .video_content_hash = HashOf(shot + "#2"),
          .tail_frame_artifact_ref = shot + ".cand2.tail.png",
          .tail_frame_content_hash = HashOf(shot + "#tail2")};
      // The receipt must name the same artifacts as the winner's review, so both build them from
      // the same strings. For a shot id s1 both say "s1.cand2.mp4" and HashOf("s1#2"). The
      // comparison list is optional and has to be created before records can be added.
      receipt.comparisons.emplace();
      for (const auto& c : comparisons) {
        auto rec = base::json::Decode<VideoShotCandidateComparisonRecord>(base::json::Encode(c).value());
        receipt.comparisons->push_back(*rec);
      }
      // Sealed only after the comparisons are in, so that they are part of the sealed content.
      auto sealed = SealVideoShotCandidateSelectionReceipt(receipt);
      if (!sealed) Die("receipt", sealed.error().text());
      receipts.Set(set.candidate_set_id, base::json::ToValue(*sealed).value());
      // Takes the hash of the winning clip, one per shot; with three shots the assembly receipt
      // lists three segments.
      segments.emplace_back(sealed->video_content_hash);
    }
    const double total = b.production_plan.assembly.total_duration_seconds;
    // The two hashes chain the finish evidence: the assembly puts out "assembled", the audio mix
    // takes "assembled" in and puts out "final", and the review and the finish output both name
    // "final". Changing one link alone breaks the chain.
    const std::string final_hash = HashOf("final"), assembled = HashOf("assembled");
    base::json::Object assembly{{"schema", "tessiva.video_sequence_assembly_receipt.v1"},
                                {"segment_content_hashes", segments},
                                {"output_content_hash", assembled},
                                {"duration_seconds", total}};
    base::json::Object audio{{"schema", "tessiva.video_audio_mix_receipt.v1"},
                             {"video_content_hash", assembled},
                             {"music_content_hash", b.background_music.content_hash},
                             {"music_rights_ref", b.background_music.rights_ref},
                             {"output_content_hash", final_hash}};
    // The measured duration is the planned one plus 120 ms: a plan of 15 s gives 15 * 1000 + 120 =
    // 15120. The review thus shows a small real deviation instead of a perfect match.
    base::json::Object review{{"outcome", "pass"},
                              {"artifact_content_hash", final_hash},
                              {"capability_code", "video.quality.media.probe"},
                              {"validity", base::json::Object{{"status", "valid"}, {"enforcement", "hard"}}},
                              {"measured_values", base::json::Object{{"duration_ms", total * 1000 + 120}}}};
    base::json::Object finish{{"status", "delivery_ready"},       {"video_artifact_ref", "final.mp4"},
                              {"video_content_hash", final_hash}, {"assembly_receipt", assembly},
                              {"audio_receipt", audio},           {"final_review", review}};
    return base::json::Object{{"reviews", reviews}, {"receipts", receipts}, {"finish", finish}};
  }

  void WriteScript(const base::json::Object& script) const {
    // The skills open this file anew on each call, so a test can write a changed script between
    // calls to alter later answers.
    skillruntime::testing::WriteText(dir() / "script.json",
                                     base::json::Encode(base::json::Value(script)).value());
  }
  // Generation candidates ("<candidate set id>#<index>") that wait for OpenGate.
  void Hold(const std::vector<std::string>& keys) const {
    // Replaces the whole list instead of adding to it. A skill looks at the list once, when it is
    // called, so write it before the candidate starts; a call that is already waiting watches only
    // the gate.
    base::json::Array list;
    for (const auto& k : keys) list.emplace_back(k);
    skillruntime::testing::WriteText(dir() / "hold.json",
                                     base::json::Encode(base::json::Value(list)).value());
  }
  // One gate serves all held candidates. The file stays in place, so candidates held later pass
  // straight through.
  void OpenGate() const { skillruntime::testing::WriteText(dir() / "gate", "open"); }

  // The skill calls so far, one JSON object each.
  std::vector<base::json::Object> Calls() const {
    std::vector<base::json::Object> out;
    // A log that cannot be read, as before the first call, counts as empty and gives no calls.
    const std::string text = base::ReadFile(CallsLog().string()).value_or("");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // A last line without its newline may still be in the middle of being written, so it is left
      // for a later read. Complete lines that do not parse as an object are skipped.
      if (end == std::string::npos) break;
      auto v = base::json::Read(text.substr(at, end - at));
      if (v && v->IsObject()) out.push_back(v->AsObject());
      at = end + 1;
    }
    return out;
  }
  // Waits until a call with that kind and key was logged; false after the limit.
  bool WaitForCall(const std::string& kind, const std::string& key,
                   std::chrono::seconds limit = std::chrono::seconds(120)) const {
    // Reads the whole log again every 20 ms, so a call logged before the wait began counts as
    // well. With a limit of zero it returns false without looking.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      for (const auto& c : Calls()) {
        // Every entry the skills write has the text members "kind" and "key", and these lookups
        // are dereferenced without a check. A new kind of log entry must keep both.
        if (*c.FindString("kind") == kind && *c.FindString("key") == key) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static VideoShotGenerationAuthorization Authorization(const VideoShotProductionPlan& plan, size_t i) {
    // Starts from the shared fixture and widens the candidate set to kCandidates with a required
    // selection, then seals from the inside out.
    VideoShotGenerationAuthorization a = workflow::testing::ShotAuthorizationFor(plan, i);
    a.candidate_set.policy_code = "candidate.compare_then_accept.v1";
    a.candidate_set.authorized_count = kCandidates;
    a.candidate_set.selection_required = true;
    // The old hash describes the set before the changes above, so it is cleared and the set sealed
    // again.
    a.candidate_set.content_hash.clear();
    a.candidate_set = *SealVideoShotCandidateSetAuthorization(a.candidate_set);
    // The story keeps its own copy of the candidate set. It is replaced with the newly sealed one
    // before the outer seal, so both places tell the same story.
    a.story_and_shots.Set("candidate_set", base::json::ToValue(a.candidate_set).value());
    // The outer seal comes after the inner one because the authorization contains the set and its
    // hash.
    a.content_hash.clear();
    return *SealVideoShotGenerationAuthorization(a);
  }

  skillruntime::testing::SkillFixture skills_;
  // Empty until NewServerHere has resolved the generation capability.
  std::string policy_hash_;
  // Maps a workflow id to the digest of its installed definition; filled by NewServerHere and read
  // by Prepared.
  std::map<std::string, std::string> digests_;
  std::string cloud_url_, direction_;
};

}  // namespace veskcore::adapter::testing::seqfix
