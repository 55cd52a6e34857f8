// The outcome of running one tool dispatch: the result record and the status of the run.
// A failed status may still carry a result (a failed result the caller answers with);
// a blank result protocol means there is none.
//   DispatchOutcome out = server.ExecuteDispatch(d);
//   if (!out.status) log(out.status.error());
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::adapter {

struct DispatchOutcome {
  tool::ToolResult result;
  base::Status status;
};

// Runs a tool dispatch. The server's executor is one; tests of callers install fakes.
class DispatchExecutor {
 public:
  virtual ~DispatchExecutor() = default;
  virtual DispatchOutcome Execute(const base::Context& ctx, const tool::ToolDispatch& d) = 0;
  // The same for a dispatch the caller gives up the arguments of: a tool that answers
  // with all of them may take them over instead of copying them (they are then its
  // result's "arguments", and d's are left empty); every other member of d is left as it
  // was. Runs as Execute unless the executor says otherwise.
  virtual DispatchOutcome ExecuteTakingArguments(const base::Context& ctx, tool::ToolDispatch& d) {
    return Execute(ctx, d);
  }
};

// Holds the executor Server::ExecuteDispatch uses. A callable assigned to it becomes an
// executor: it may return a DispatchOutcome or a {result, status} pair.
class DispatchExecutorSlot {
 public:
  DispatchExecutorSlot& operator=(std::shared_ptr<DispatchExecutor> executor) {
    executor_ = std::move(executor);
    return *this;
  }
  template <class F>
  requires std::invocable<F&, const base::Context&, const tool::ToolDispatch&> DispatchExecutorSlot&
  operator=(F fn) {
    executor_ = std::make_shared<FunctionExecutor<F>>(std::move(fn));
    return *this;
  }
  DispatchExecutor* get() const { return executor_.get(); }
  explicit operator bool() const { return executor_ != nullptr; }

 private:
  template <class F>
  class FunctionExecutor final : public DispatchExecutor {
   public:
    explicit FunctionExecutor(F fn) : fn_(std::move(fn)) {}
    DispatchOutcome Execute(const base::Context& ctx, const tool::ToolDispatch& d) override {
      auto out = fn_(ctx, d);
      if constexpr (std::is_same_v<decltype(out), DispatchOutcome>) {
        return out;
      } else {
        return DispatchOutcome{std::move(out.first), std::move(out.second)};
      }
    }

   private:
    F fn_;
  };

  std::shared_ptr<DispatchExecutor> executor_;
};

}  // namespace veskcore::adapter
