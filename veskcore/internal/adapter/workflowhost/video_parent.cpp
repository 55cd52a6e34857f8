/*
 * Answers the progress query for one production run. The handler checks the method, the store,
 * then the run id, reads the record under the caller's enterprise and user, and sends its
 * projection in the common envelope. Each refusal ends the request with a code of its own.
 */
#include "veskcore/internal/adapter/workflowhost/video_parent.h"

#include <string>

#include "base/text.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/videoparent/progress.h"

namespace veskcore::adapter {

void writeVideoProductionProgressMethodNotAllowed(base::http::Response& rs) {
  writeEnvelope(rs, 405, 405, "仅支持查询视频制作进度。");
}

void handleVideoProductionProgress(Server&, WorkflowV1Host& host, const WorkflowIdentity& id,
                                   base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET") return writeVideoProductionProgressMethodNotAllowed(rs);
  videoparent::Store* store = host.videoParents();
  // Checked before the query, so a store that did not open gives 503 even when the run id is
  // missing.
  if (host.videoParentInitErr() || !store) {
    return writeEnvelope(rs, 503, 5032, "视频制作状态暂时无法读取，请重启应用后重试。");
  }
  // Blank counts as missing: "%20%20" is trimmed to nothing and gets 4002.
  const std::string run_id = base::TrimSpace(QueryValue(rq.raw_query, "production_run_id"));
  if (run_id.empty()) return writeEnvelope(rs, 400, 4002, "缺少视频制作任务编号。");
  auto record = store->Get({.enterprise_code = id.enterprise_code, .user_id = id.user_id}, run_id);
  if (!record) {
    if (record.error().code() == videoparent::kErrNotFound) {
      return writeEnvelope(rs, 404, 4042, "没有找到这次视频制作任务。");
    }
    return writeEnvelope(rs, 500, 5002, "读取视频制作进度失败，请稍后重试。");
  }
  auto data = base::json::Encode(videoparent::ProjectProgress(*record));
  if (!data) return writeEnvelope(rs, 500, 5002, "读取视频制作进度失败，请稍后重试。");
  writeEnvelope(rs, 200, 0, kMsgOK, &*data);
}

}  // namespace veskcore::adapter
