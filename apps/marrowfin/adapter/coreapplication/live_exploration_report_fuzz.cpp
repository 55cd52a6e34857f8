// Fuzzes the stored exploration report and the live action body as the exploration route
// reads them: nothing may crash, every candidate's robot id must satisfy the robot id
// rule, and a candidate that builds must come back sealed as a verified web definition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "software_robot/model.h"

namespace core = apps::marrowfin::adapter::coreapplication;

namespace {

bool robotIDShape(std::string_view id) {
  // ^[a-z][a-z0-9]*(?:[._-][a-z0-9]+)*$
  if (id.empty() || id[0] < 'a' || id[0] > 'z') return false;
  bool after_sep = false;
  for (char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      after_sep = false;
    } else if (c == '.' || c == '_' || c == '-') {
      if (after_sep) return false;
      after_sep = true;
    } else {
      return false;
    }
  }
  return !after_sep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)software_robot::DecodeRecord<core::materializeExplorationRequest>(text);
  auto report = software_robot::DecodeRecord<core::storedExplorationReport>(text);
  if (!report) return 0;
  core::liveExplorationSession session;
  session.TargetOrigin = report->TargetOrigin;
  session.SiteName = core::extractMeaningfulSiteName(report->States, report->TargetOrigin);
  session.States = report->States;
  session.Edges = report->Edges;
  int64_t n = 0;
  for (const auto& candidate : report->Candidates) {
    if (++n > 8) break;
    const std::string id = core::sanitizeLiveRobotIdentifier(session.TargetOrigin, candidate.CapabilityID,
                                                             candidate.Category, n);
    if (!robotIDShape(id)) std::abort();
    auto def = core::buildDefinitionFromLiveCandidate(session, n, candidate);
    if (def && (def->robot_id != id || def->content_hash.rfind("sha256:", 0) != 0 ||
                def->application_binding.platform != "web"))
      std::abort();
  }
  return 0;
}
