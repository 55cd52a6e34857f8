// The in-process call of a skill or an application tool and its answer, built by the
// dispatch executor from a tool dispatch and handed to the skill runtime or application.
//   skill::Dispatch call{.protocol_version = "...", .task_id = d.task_id, .arguments = d.arguments};
//   skill::Result r{.status = "success"};
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"

namespace veskcore::skill {

// One call with its identity, confirmation state and arguments. Fields listed without
// j::kOmitEmpty, such as task_id and tool_name, are written even when empty, while the others
// disappear from the JSON at their default value.
struct Dispatch {
  std::string protocol_version;
  int64_t tenant_id = 0;
  std::string user_id;
  std::string enterprise_code;
  std::string instance_code;
  std::string session_generation;
  std::string authorization_epoch;
  std::string permission_action;
  // False is left out of the JSON for both flags, so the text does not tell an unset flag from an
  // explicit false.
  bool requires_confirmation = false;
  bool confirmed = false;
  std::string side_effect_level;
  std::string task_id;
  std::string domain_code;
  std::string task_code;
  std::string tool_name;
  std::string executor_type;
  // No value and an empty object stay distinct on the wire: the first is written as null, the
  // second as {}.
  std::optional<base::json::Object> arguments;
  std::string dispatch_id;
  std::string invocation_id;
  std::string application_code;
  std::string execution_checkpoint_ref;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Dispatch;
    // The order of this list is the order of the keys in the JSON. A new member needs an entry
    // here too: without one the codec skips it while operator== still compares it, so a decoded
    // copy could differ from its source.
    return j::Fields(
        j::Field("protocol_version", &R::protocol_version),
        j::Field("tenant_id", &R::tenant_id, j::kOmitEmpty), j::Field("user_id", &R::user_id, j::kOmitEmpty),
        j::Field("enterprise_code", &R::enterprise_code, j::kOmitEmpty),
        j::Field("instance_code", &R::instance_code, j::kOmitEmpty),
        j::Field("session_generation", &R::session_generation, j::kOmitEmpty),
        j::Field("authorization_epoch", &R::authorization_epoch, j::kOmitEmpty),
        j::Field("permission_action", &R::permission_action, j::kOmitEmpty),
        j::Field("requires_confirmation", &R::requires_confirmation, j::kOmitEmpty),
        j::Field("confirmed", &R::confirmed, j::kOmitEmpty),
        j::Field("side_effect_level", &R::side_effect_level, j::kOmitEmpty), j::Field("task_id", &R::task_id),
        j::Field("domain_code", &R::domain_code), j::Field("task_code", &R::task_code),
        j::Field("tool_name", &R::tool_name), j::Field("executor_type", &R::executor_type),
        j::Field("arguments", &R::arguments), j::Field("dispatch_id", &R::dispatch_id, j::kOmitEmpty),
        j::Field("invocation_id", &R::invocation_id, j::kOmitEmpty),
        j::Field("application_code", &R::application_code, j::kOmitEmpty),
        j::Field("execution_checkpoint_ref", &R::execution_checkpoint_ref, j::kOmitEmpty));
  }
  bool operator==(const Dispatch&) const = default;
};
// Pairs with the BASE_JSON_RECORD_CODEC_DEFINE line for the same record in dispatch_json.cpp.
BASE_JSON_RECORD_CODEC(Dispatch);

// The answer to a Dispatch. Only status is written unconditionally, so a bare success encodes as
// {"status":"success"}.
struct Result {
  std::string status;
  // Unlike Dispatch::arguments, an absent value and an empty object both vanish from the JSON, so
  // a reader of the text cannot tell them apart.
  std::optional<base::json::Object> result;
  std::string error_code;
  std::string error_message;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Result;
    return j::Fields(j::Field("status", &R::status), j::Field("result", &R::result, j::kOmitEmpty),
                     j::Field("error_code", &R::error_code, j::kOmitEmpty),
                     j::Field("error_message", &R::error_message, j::kOmitEmpty));
  }
  // Stricter than the JSON: an absent result and an empty one compare unequal although they encode
  // to the same text.
  bool operator==(const Result&) const = default;
};
BASE_JSON_RECORD_CODEC(Result);

}  // namespace veskcore::skill
