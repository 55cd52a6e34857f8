// Reading a robot tool's arguments and answering its failures, shared by the authoring
// and repair runs.
//   if (!argumentIsTrue(args, "approved")) return failedToolResult(kNotAuthorized);
//   const std::string model = trimmedArgument(args, "model");   // "" when not text
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace apps::marrowfin::domain::software_robot_authoring {

// A "failed" result; the message repeats the code when none is given.
veskcore::skill::Result failedToolResult(std::string_view code, std::string_view message = {});

// The member is the JSON boolean true (the text "true" is not).
bool argumentIsTrue(const base::json::Object& args, std::string_view key);

// The member's text, trimmed; "" when absent or not text.
std::string trimmedArgument(const base::json::Object& args, std::string_view key);

// An integer literal unchanged, another number truncated toward zero (saturating),
// anything else (or absent) 0.
int64_t truncatedInteger(const base::json::Value* value);

// The dispatch of a run. A call sent without an idempotency key has no dispatch id: it
// gets a fresh random one in a copy kept in `own`, so two such runs never share a
// recording or a working directory; a given id is kept as it is.
const veskcore::skill::Dispatch& withRunDispatchID(const veskcore::skill::Dispatch& dispatch,
                                                   std::optional<veskcore::skill::Dispatch>& own);

}  // namespace apps::marrowfin::domain::software_robot_authoring
