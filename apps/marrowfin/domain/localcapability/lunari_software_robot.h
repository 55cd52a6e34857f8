// The robot tool dispatcher of the software-robot application: fourteen tools selected
// by exact name, each reaching the definition store, the robot runtime, the recording
// store and the model-driven authoring services it needs (any of them may be absent).
// The tools trust the grant values that the application's grant binding wrote into the
// arguments; they check no grant of their own.
//   auto [result, handled] = ExecuteWithAuthoringServices(ctx, dispatch, store, runtime, recordings,
//   authoring); if (!handled) ...   // not a robot tool
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "apps/marrowfin/domain/localcapability/runtime_adapter.h"
#include "base/error.h"
#include "base/json/record.h"

namespace apps::marrowfin::domain::softwarerobotstore {
class Store;
}
namespace apps::marrowfin::domain::softwarerobotrecording {
class Store;
}

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kDefinitionRefPrefix = "software-robot://";
inline constexpr std::string_view kDefinitionRefInvalid = "software_robot_definition_ref_invalid";

// The model-driven authoring services (a later module supplies them).
class SoftwareRobotAuthoringAdapter {
 public:
  virtual ~SoftwareRobotAuthoringAdapter() = default;
  virtual veskcore::skill::Result Author(const base::Context& ctx,
                                         const veskcore::skill::Dispatch& dispatch) = 0;
  virtual veskcore::skill::Result Repair(const base::Context& ctx,
                                         const veskcore::skill::Dispatch& dispatch) = 0;
};
class softwareRobotExplorationAdapter {
 public:
  virtual ~softwareRobotExplorationAdapter() = default;
  virtual veskcore::skill::Result Explore(const base::Context& ctx,
                                          const veskcore::skill::Dispatch& dispatch) = 0;
};

// The tool's result, and whether the name is a robot tool at all.
std::pair<veskcore::skill::Result, bool> ExecuteWithAuthoringServices(
    const base::Context& ctx, const veskcore::skill::Dispatch& dispatch,
    softwarerobotstore::Store* definitions, SoftwareRobotRuntimeAdapter* runtime,
    softwarerobotrecording::Store* recordings, SoftwareRobotAuthoringAdapter* authoring);

// "software-robot://" + robot id + "@" + version.
std::string definitionRef(std::string_view robot_id, int64_t version);
struct DefinitionRef {
  std::string robot_id;
  int64_t version = 0;
};
// The prefix is optional; the robot id is everything before the last "@"; the version a
// positive base-10 integer. Else kDefinitionRefInvalid.
[[nodiscard]] base::Result<DefinitionRef> parseDefinitionRef(std::string_view text);
// An integer argument: integers exactly, other numbers truncated toward zero, out-of-range
// values at the nearest 64-bit limit; anything but a number 0.
int64_t int64Value(const base::json::Value* value);

// A value read into a record through its JSON form ("value_required" when absent).
template <class T>
[[nodiscard]] base::Status transcode(const base::json::Value* value, T& out) {
  if (!value) return base::Fail("value_required");
  return base::json::FromValue(*value, out);
}
[[nodiscard]] base::Result<software_robot::Definition> decodeDefinition(const base::json::Value* value);

}  // namespace apps::marrowfin::domain::localcapability
