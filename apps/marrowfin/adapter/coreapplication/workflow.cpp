/*
 * Fills in a skill's arguments just before it is dispatched, choosing by skill name which grant
 * has to be bound. Exploration first has its reasoning provider settled and then falls through to
 * the web grant binding, which authoring shares. Replay skills split on the candidate's platform,
 * and a skill name matched by no branch succeeds with its arguments as they came.
 */
#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

// Any level may be absent, and a missing object or platform yields "", which the replay branch
// treats as not web. Blanks are trimmed, so " web " still matches "web".
std::string candidatePlatform(const json::Object& arguments) {
  const auto* candidate = arguments.FindObject("candidate_definition");
  const auto* binding = candidate ? candidate->FindObject("application_binding") : nullptr;
  const auto* platform = binding ? binding->FindString("platform") : nullptr;
  return platform ? base::TrimSpace(*platform) : std::string();
}

base::Status Service::PrepareWorkflowArguments(const std::string& skill, json::Object& arguments,
                                               const std::string& enterprise_code, const std::string& user_id,
                                               const std::string& workflow_instance_id,
                                               const application::Provider& provider) {
  if (skill == "software_robot_codex_explore_system") {
    // A direct dispatch has no provider binding: an all-blank pin would name no
    // provider and fail the exploration's provider check, so none is written.
    const bool bound = !base::TrimSpace(provider.provider_id).empty() ||
                       !base::TrimSpace(provider.provider_type).empty() ||
                       !base::TrimSpace(provider.adapter_ref).empty();
    if (!bound) {
      // Erasing also drops a pin that arrived with the arguments, so an unbound dispatch carries
      // none.
      arguments.Erase("_reasoning_provider");
    } else {
      arguments.Set("_reasoning_provider",
                    json::Object{{"provider_id", provider.provider_id},
                                 {"provider_type", provider.provider_type},
                                 {"adapter_ref", provider.adapter_ref},
                                 {"execution_target_ref", provider.execution_target_ref}});
    }
  }
  if (skill == "software_robot_codex_author" || skill == "software_robot_codex_explore_system") {
    return bindSoftwareRobotWebGrant(skill, arguments, enterprise_code, user_id, workflow_instance_id);
  }
  if (skill == "software_robot_replay_test" || skill == "software_robot_replay_acceptance") {
    if (candidatePlatform(arguments) == "web") {
      return bindSoftwareRobotWebGrant(skill, arguments, enterprise_code, user_id, workflow_instance_id);
    }
    const auto* grant = arguments.FindString("replay_grant_id");
    const auto* recording = arguments.FindString("recording_id");
    // A missing id is passed on as an empty string. When binding fails, the arguments stay as they
    // were, because nothing is written before the check below.
    auto target = bindSoftwareRobotReplayGrant(grant ? *grant : "", recording ? *recording : "",
                                               enterprise_code, user_id, workflow_instance_id);
    if (!target) return base::Fail(target.error());
    arguments.Set("native_window", target->native_window);
    arguments.Set("expected_process_id", target->expected_process_id);
    arguments.Set("authorization_receipt", target->authorization_receipt);
    // The grant id has now been exchanged for a window, a process id and a receipt, so the skill
    // receives those in its place.
    arguments.Erase("replay_grant_id");
    return base::Ok();
  }
  if (skill == "software_robot_execute") {
    return bindSoftwareRobotRunGrant(arguments, enterprise_code, user_id, workflow_instance_id);
  }
  return base::Ok();
}

}  // namespace apps::marrowfin::adapter::coreapplication
