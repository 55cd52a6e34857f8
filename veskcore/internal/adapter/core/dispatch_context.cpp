/*
 * Carries a dispatch's enterprise code and task id inside a context and later writes them out as
 * request headers. Both context builders share withDispatchValues and differ in the parent they
 * start from and in the stoppable mark, which dispatchRunContext looks for when it picks the
 * context of a run.
 */
#include "veskcore/internal/adapter/core/dispatch_context.h"

#include <string>

#include "base/text.h"

namespace veskcore::adapter {

namespace {

// Private keys: only contextFromDispatch sets these values, only the task headers read them.
const base::ContextKey<std::string> kDispatchEnterpriseCode{"enterprise_code"};
const base::ContextKey<std::string> kDispatchTaskId{"task_id"};
const base::ContextKey<bool> kDispatchStoppable{"dispatch_stoppable"};

base::Context withDispatchValues(const base::Context& parent, const tool::ToolDispatch& d) {
  base::Context ctx =
      base::Context::WithValue(parent, kDispatchEnterpriseCode, base::TrimSpace(d.enterprise_code));
  return base::Context::WithValue(ctx, kDispatchTaskId, base::TrimSpace(d.task_id));
}

}  // namespace

base::Context contextFromDispatch(const tool::ToolDispatch& d) {
  return withDispatchValues(base::Context::Background(), d);
}

base::Context stoppableContextFromDispatch(const base::Context& stop, const tool::ToolDispatch& d) {
  return base::Context::WithValue(withDispatchValues(stop, d), kDispatchStoppable, true);
}

// Without the mark ctx is dropped altogether, its cancellation and values included, and a new
// context is built from d. Passing on a merely cancellable context therefore does not make a run
// stoppable.
base::Context dispatchRunContext(const base::Context& ctx, const tool::ToolDispatch& d) {
  const bool* stoppable = ctx.Value(kDispatchStoppable);
  return stoppable && *stoppable ? ctx : contextFromDispatch(d);
}

void addServiceWorkerTaskHeaders(const base::Context& ctx, base::http::Headers& headers) {
  auto set = [&](const base::ContextKey<std::string>& key, std::string_view header) {
    // A missing or blank value leaves any header that is already set untouched.
    if (const std::string* v = ctx.Value(key); v && !base::IsBlank(*v)) {
      headers.Set(std::string(header), base::TrimSpace(*v));
    }
  };
  set(kDispatchEnterpriseCode, kTaskHeaderEnterprise);
  set(kDispatchTaskId, kTaskHeaderTaskId);
}

}  // namespace veskcore::adapter
