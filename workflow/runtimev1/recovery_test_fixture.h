// Tests only: a store with one instance over a small graph written as "id:type" nodes and
// "a>b" edges, a state file writer that can be told to fail, and a fingerprint of
// everything a commit may change, to show a refused or rolled-back commit changed nothing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/reader.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace workflow::runtimev1::testing {

// The owner of every instance the fixture creates; its reads and saves use the same identity.
inline const Identity kUser{"ent", "u1"};

// nodes "start:start render:capability ap:approval end:end", edges "start>render ...". The
// bounded start's node policy needs exactly one capability node, named "render".
// The strings of a JSON array, "?" for any other item; empty when v is not an array.
inline std::vector<std::string> StringList(const base::json::Value* v) {
  // A "?" keeps the place of an item that is not a string, so the result has as many entries as
  // the array and a wrong type shows up in the comparison.
  std::vector<std::string> out;
  if (!v || !v->IsArray()) return out;
  for (const auto& item : v->AsArray()) out.push_back(item.IsString() ? item.AsString() : "?");
  return out;
}

// Builds a published definition from two word lists. The nodes "start:start ap:approval" with the
// edge "start>ap" give two nodes and one edge with id e1. The text passes through
// DecodeDefinition, so it meets the same decoding as a real definition. The entry node is fixed to
// "start", so a graph should contain a node of that name.
inline Definition WordGraphDefinition(const std::string& nodes, const std::string& edges) {
  auto words = [](const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
      size_t end = s.find(' ', at);
      if (end == std::string::npos) end = s.size();
      // Skips the empty word between two spaces, so repeated or trailing spaces are harmless.
      if (end > at) out.push_back(s.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  std::string node_json, edge_json;
  for (const auto& w : words(nodes)) {
    // Without a colon, find returns npos and npos + 1 wraps to 0, so the word "end" gives both the
    // id "end" and the type "end".
    const std::string id = w.substr(0, w.find(':')), type = w.substr(w.find(':') + 1);
    std::string config = "{}";
    // These types get a minimal config of their own; any other type keeps the empty object.
    if (type == "skill") config = R"({"execution_scope":"desktop.local","skill_ref":"sk"})";
    if (type == "capability") config = R"({"capability_ref":"video.generate","operation":"render"})";
    if (type == "approval" || type == "user_input" || type == "confirmation") config = R"({"prompt":"ok?"})";
    if (!node_json.empty()) node_json += ",";
    node_json +=
        R"({"id":")" + id + R"(","type":")" + type + R"(","name":")" + id + R"(","config":)" + config + "}";
  }
  int n = 0;
  for (const auto& w : words(edges)) {
    if (!edge_json.empty()) edge_json += ",";
    edge_json += R"({"id":"e)" + std::to_string(++n) + R"(","source":")" + w.substr(0, w.find('>')) +
                 R"(","target":")" + w.substr(w.find('>') + 1) + R"("})";
  }
  auto def = DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app.video","workflow_id":"wf-video",)"
      R"("name":"G","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":[)" +
      node_json + "],\"edges\":[" + edge_json + "],\"runtime_policy\":{}}");
  EXPECT_TRUE(def) << (def ? "" : def.error().text());
  // A definition that fails to decode is reported above, then replaced by an empty one, so the
  // test goes on without dereferencing a failed result.
  return def ? *def : Definition{};
}

inline application::ApplicationDesignClosureRef Closure(const std::string& object,
                                                        const std::string& revision,
                                                        const std::string& app = "app.video") {
  return {.schema = "tessiva.application_design_closure_ref.v1",
          .application_id = app,
          .object_id = object,
          .revision_or_version = revision,
          .lifecycle_state = "published"};
}

// Fails every write while `fail` is set; counts the writes it let through.
class SwitchableWriter final : public MemorySnapshotWriter {
 public:
  base::Status Write(const std::filesystem::path&, std::string_view) override {
    // The failure comes before the count, so writes counts successful calls alone. The path and
    // the content are ignored, and nothing reaches the disk.
    if (fail) return base::Fail("injected_state_file_write_failure");
    ++writes;
    return {};
  }
  bool fail = false;
  int writes = 0;
};

// Holds a service on a fake clock with scripted video contracts and the switchable writer. Tests
// seed it through Instance and Run, then compare Fingerprint before and after a commit.
class RecoveryFixture : public ::testing::Test {
 public:
  RecoveryFixture() : svc_(clock_, video_) { svc_.SetMemorySnapshotWriter(&writer_); }

  InstanceRecord Instance(const Definition& def, const std::string& status, const std::string& id = "wfi_1") {
    // A bounded start: the only kind that carries a design closure.
    InstanceRecord r = VideoBoundedInstance(kUser.enterprise_code, kUser.user_id, id);
    // The definition and its workflow id are replaced together, so the record never names a
    // workflow other than the one it carries.
    r.definition = def;
    r.workflow_id = def.workflow_id;

    r.status = status;
    r.prepare_id = "prep-1";
    r.start_request_id = "start-1";
    r.application_design_closure_ref = Closure("design-1", "3");
    auto st = svc_.InsertInstance(r);
    EXPECT_TRUE(st) << st.error().text();
    return r;
  }
  NodeRun Run(const std::string& instance, const std::string& node, int64_t attempt,
              const std::string& status, const std::string& dispatch = "", base::json::Object output = {}) {
    // The id is made from node and attempt, so attempt 2 of render is wfn_render_2. The instance
    // is not part of it, so the same node and attempt in two instances share a run id.
    NodeRun run{.node_run_id = "wfn_" + node + "_" + std::to_string(attempt),
                .instance_id = instance,
                .node_id = node,
                .attempt = attempt,
                .status = status,
                .input = base::json::Object{{"k", node}},
                .output = std::move(output),
                .dispatch_id = dispatch};
    auto saved = svc_.SaveNodeRun(kUser, run);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    return run;
  }
  // Everything a commit may change, as JSON.
  std::string Fingerprint(const std::string& instance = "wfi_1") {
    std::string out;
    auto add = [&](const auto& r) {
      // ASSERT_TRUE returns from the lambda alone: a failed read marks the test as failed and adds
      // nothing, while the remaining reads still run.
      ASSERT_TRUE(r) << r.error().text();
      out += *base::json::Encode(*r) + "\n";
    };
    // Covers the instance, its runs, up to 500 events and its interactions. Equal strings before
    // and after a refused commit show that none of these changed.
    add(svc_.GetInstance(kUser, instance));
    add(svc_.NodeRuns(kUser, instance));
    add(svc_.Events(kUser, instance, 0, 500));
    add(svc_.Interactions(kUser, instance));
    return out;
  }
  // Dereferences the result unchecked, so call it for an instance that exists.
  std::vector<NodeRun> Runs(const std::string& instance = "wfi_1") { return *svc_.NodeRuns(kUser, instance); }
  std::vector<Event> Events(const std::string& instance = "wfi_1") {
    return *svc_.Events(kUser, instance, 0, 500);
  }
  std::map<std::string, std::string> InteractionStatus(const std::string& instance = "wfi_1") {
    std::map<std::string, std::string> out;
    auto all = svc_.Interactions(kUser, instance);
    EXPECT_TRUE(all);
    if (all) {
      for (const auto& in : *all) out[in.interaction_id] = in.status;
    }
    return out;
  }

  // The clock, the contracts and the writer are declared before svc_, so they are built before the
  // service that is given them and destroyed after it.
  base::FakeClock clock_{T0()};
  workflow::testing::ScriptedVideoContracts video_;
  SwitchableWriter writer_;
  Service svc_;
  // Needs no real directory, because SwitchableWriter ignores the path. It has to be non-empty,
  // since an empty path makes a save skip the write.
  const std::filesystem::path state_ = "/state/not/written/by/the/switchable/writer.json";
};

using workflow::testing::Code;

}  // namespace workflow::runtimev1::testing
