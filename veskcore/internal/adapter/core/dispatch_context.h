// The execution context of a tool dispatch and the task headers it carries to the
// service worker: the executor runs a dispatch under contextFromDispatch(d), and the
// artifact transfers and application adapters add the headers from that context.
//   base::http::Headers h;
//   addServiceWorkerTaskHeaders(contextFromDispatch(d), h);  // X-Tessi-Enterprise, X-Tessi-Task-ID
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/http/headers.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::adapter {

inline constexpr std::string_view kTaskHeaderEnterprise = "X-Tessi-Enterprise";
inline constexpr std::string_view kTaskHeaderTaskId = "X-Tessi-Task-ID";

// The execution context of a dispatch: never ends, has no deadline, and carries the
// dispatch's enterprise code and task id (trimmed) for the task headers below.
[[nodiscard]] base::Context contextFromDispatch(const tool::ToolDispatch& d);
// As contextFromDispatch, but ended by stop: a skill run under it is ended when stop is
// cancelled (a stopped shared-compute task), where every other dispatch runs to its end.
[[nodiscard]] base::Context stoppableContextFromDispatch(const base::Context& stop,
                                                         const tool::ToolDispatch& d);
// The context a dispatch runs under: ctx itself when it came from
// stoppableContextFromDispatch, else contextFromDispatch(d).
[[nodiscard]] base::Context dispatchRunContext(const base::Context& ctx, const tool::ToolDispatch& d);
// Sets "X-Tessi-Enterprise" and "X-Tessi-Task-ID" (replacing earlier values) from the
// dispatch values of ctx, each only when it is there and not blank.
void addServiceWorkerTaskHeaders(const base::Context& ctx, base::http::Headers& headers);

}  // namespace veskcore::adapter
