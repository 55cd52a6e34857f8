/*
 * These helpers read loosely typed JSON arguments into plain values, with a fixed fallback instead
 * of an error, build failed results, and settle which dispatch a run uses.
 */
#include "apps/marrowfin/domain/software_robot_authoring/tool_arguments.h"

#include <cmath>
#include <limits>

#include "base/crypto.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;

veskcore::skill::Result failedToolResult(std::string_view code, std::string_view message) {
  return veskcore::skill::Result{.status = "failed",
                                 .result = std::nullopt,
                                 .error_code = std::string(code),
                                 .error_message = std::string(message.empty() ? code : message)};
}

bool argumentIsTrue(const json::Object& args, std::string_view key) {
  const json::Value* v = args.Find(key);
  return v && v->IsBool() && v->AsBool();
}

std::string trimmedArgument(const json::Object& args, std::string_view key) {
  const std::string* s = args.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

int64_t truncatedInteger(const json::Value* v) {
  if (!v || !v->IsNumber()) return 0;
  const json::Number& n = v->AsNumber();
  if (n.IsIntegerLiteral()) {
    // A literal that yields no int64_t falls through to the double path and saturates there.
    if (auto i = n.AsInt64()) return *i;
  }
  const double d = std::trunc(n.AsDouble());
  if (!std::isfinite(d)) return 0;
  // The bound sits just under 2^63 (about 9.223e18), so the cast below can't overflow; 9.21e18
  // written as a double therefore already gives the maximum.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The returned reference points at either `dispatch` or the value inside `own`, so both must
// outlive its use.
const veskcore::skill::Dispatch& withRunDispatchID(const veskcore::skill::Dispatch& dispatch,
                                                   std::optional<veskcore::skill::Dispatch>& own) {
  if (!base::TrimSpace(dispatch.dispatch_id).empty()) return dispatch;
  auto id = base::RandomHex(16);
  // Without random bytes the run keeps its blank id.
  if (!id) return dispatch;
  own = dispatch;
  own->dispatch_id = "run-" + *id;
  return *own;
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
