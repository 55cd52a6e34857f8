// "coding_observation_read": one evidence event of a change candidate's run, by number.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/evidence.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {

namespace json = base::json;
namespace fs = std::filesystem;
using internal::fail;
using internal::kErrObservationInputInvalid;
using internal::kErrObservationNotFound;
using internal::kErrObservationUnreadable;
using internal::kErrProjectNotConfigured;

namespace internal {

// Gives bare names, not paths. A name must pass candidateID (32 lower-case hex digits) and belong
// to a real directory, so entries such as the lock file drop out. A listing that fails part way
// yields an error, not a shortened list.
base::Result<std::vector<std::string>> candidateDirs(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Links are not followed: a candidate is a directory the agent made.
    if (candidateID(name) && it->symlink_status(ec).type() == fs::file_type::directory) names.push_back(name);
    // Leave before the loop's increment, which would overwrite ec and lose this error.
    if (ec) break;
  }
  if (ec) return base::Fail(kErrStateUnavailable);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace internal

// Finds the record that matches caller, workflow, project and dispatch, then reads one event from
// that candidate's observation folder. Execute calls it before taking the lock, so it can answer
// while another tool runs.
skill::Result Service::readObservation(const std::string& workflow, const skill::Dispatch& d) const {
  const json::Object args = d.arguments ? *d.arguments : json::Object{};
  std::string project_id, dispatch_id;
  int64_t sequence = 0;
  for (const json::Member& m : args) {
    if (m.key == "project_id" && m.value.IsString()) {
      project_id = m.value.AsString();
    } else if (m.key == "execution_dispatch_id" && m.value.IsString()) {
      dispatch_id = m.value.AsString();
    } else if (m.key == "sequence" && m.value.IsNumber() && m.value.AsNumber().AsInt64()) {
      sequence = *m.value.AsNumber().AsInt64();
    } else {
      return fail(kErrObservationInputInvalid);
    }
  }
  // A missing argument keeps its initial value and fails here: a missing sequence stays 0, and 1
  // is the lowest accepted.
  if (project_id.empty() || dispatch_id.empty() || sequence < 1) return fail(kErrObservationInputInvalid);
  if (!config_.Projects.contains(project_id)) return fail(kErrProjectNotConfigured);
  auto names = internal::candidateDirs(config_.StateRoot);
  if (!names) return fail(kErrStateUnavailable);
  for (const std::string& name : *names) {
    const std::string dir = config_.StateRoot + "/" + name;
    auto bytes = base::ReadFile(dir + "/" + std::string(kRecordFile));
    if (!bytes) continue;
    auto rec = json::Decode<Record>(*bytes);
    // The record's ID must equal its folder name. A record of another caller is passed over like
    // an unreadable one, so the answer doesn't reveal that it exists.
    if (!rec || rec->ID != name || rec->Enterprise != d.enterprise_code || rec->User != d.user_id ||
        rec->Instance != d.instance_code || rec->Workflow != workflow || rec->ProjectID != project_id ||
        rec->Dispatch != dispatch_id) {
      continue;
    }
    auto event = readEvidence(dir + "/observation", sequence);
    if (event) {
      return internal::succeed(
          json::Object{{"available", true}, {"execution_status", rec->Status}, {"event", std::move(*event)}});
    }
    // ENOENT means the run is known but has no such event: a successful answer with available
    // false. Other read errors end as kErrObservationUnreadable.
    if (event.error().SystemErrno() == ENOENT) {
      return internal::succeed(
          json::Object{{"available", false}, {"execution_status", rec->Status}, {"event", nullptr}});
    }
    return fail(kErrObservationUnreadable);
  }
  return fail(kErrObservationNotFound);
}

}  // namespace veskcore::codingagent
