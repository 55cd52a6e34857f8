/*
 * Works on its own copy of a re-execution result, resets five optional members and returns the
 * rest unchanged.
 */
#include "workflow/noderecovery/reexecution.h"

namespace workflow::noderecovery {

ReexecutionResult CompactReexecutionReceipt(ReexecutionResult result) {
  result.nodes.reset();
  result.outer_nodes.reset();
  result.blockers.reset();
  result.effects.reset();
  result.execution_result.reset();
  return result;
}

}  // namespace workflow::noderecovery
