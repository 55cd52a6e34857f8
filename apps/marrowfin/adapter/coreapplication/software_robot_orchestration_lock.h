// One request at a time per orchestration or batch session file: the run/grant actions
// "orchestrate" and "batch_reconcile" hold the lock of their session file for the whole
// request, so a confirmation sent twice runs its write once and two reconciles of one batch
// do not run the same rows twice. A waiting request gives up when its own context ends.
//   auto held = sessionFileLocks().Acquire(ctx, path);
//   if (!held) return answer(rs, 409, 4095, held.error().text());
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace apps::marrowfin::adapter::coreapplication {

class sessionFileLockTable {
 public:
  // Released when the last copy of the handle goes.
  using Held = std::shared_ptr<void>;
  // Waits until no other request holds key, or ctx ends (its error).
  [[nodiscard]] base::Result<Held> Acquire(const base::Context& ctx, const std::string& key);

 private:
  std::mutex mu_;               // guards held_
  std::condition_variable cv_;  // signalled on every release and context end
  std::set<std::string> held_;
};

// The process's one table: keys are session file paths, which already name the runtime
// directory, the identity and the session id.
sessionFileLockTable& sessionFileLocks();

}  // namespace apps::marrowfin::adapter::coreapplication
