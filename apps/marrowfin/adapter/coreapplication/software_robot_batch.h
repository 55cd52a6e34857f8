// Batch reconcile of the robot application: the run/grant action "batch_reconcile" runs one
// installed web robot once per input row (at most 50), stores the per-row outcomes as a
// batch session file, and a later request with the same batch id carries succeeded rows over
// and runs the others again, possibly with corrected inputs or for one chosen row.
//   handleSoftwareRobotBatchReconcile(svc, ctx, request, rs);
//   auto batch = loadBatchSession(svc, "ent", "u1", "lunari-web-batch-...");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace base::http {
struct Response;
}

namespace apps::marrowfin::adapter::coreapplication {

class Service;
struct softwareRobotRunGrantRequest;

inline constexpr std::string_view kErrBatchSessionNotFound = "software_robot_batch_session_not_found";
inline constexpr std::string_view kErrBatchSessionCorrupt = "software_robot_batch_session_corrupt";
inline constexpr std::string_view kErrBatchRowsEmpty = "software_robot_batch_rows_empty";
// Rows past this many are ignored.
inline constexpr size_t kMaxBatchRows = 50;

struct softwareRobotBatchRowResult {
  int64_t RowIndex = 0;
  base::json::Object InputParameters{};
  std::string Status{}, Message{};
  bool ReusedBrowserSession = false, AdoptedFromRecord = false;
  int64_t ExtractedRowCount = 0;
  std::string ExecutionID{};
  int64_t DurationMS = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotBatchRowResult;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("row_index", &R::RowIndex), json::Field("input_parameters", &R::InputParameters),
        json::Field("status", &R::Status), json::Field("message", &R::Message),
        json::Field("reused_browser_session", &R::ReusedBrowserSession),
        json::Field("adopted_from_record", &R::AdoptedFromRecord, o),
        json::Field("extracted_row_count", &R::ExtractedRowCount),
        json::Field("execution_id", &R::ExecutionID, o), json::Field("duration_ms", &R::DurationMS));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotBatchRowResult);

struct persistedBatchSession {
  std::string BatchID{}, EnterpriseCode{}, UserID{}, RobotID{};
  int64_t RobotVersion = 0;
  std::string TargetOrigin{}, StartURL{};
  std::vector<softwareRobotBatchRowResult> Rows{};
  std::string UpdatedAt{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = persistedBatchSession;
    return json::Fields(
        json::Field("batch_id", &R::BatchID), json::Field("enterprise_code", &R::EnterpriseCode),
        json::Field("user_id", &R::UserID), json::Field("robot_id", &R::RobotID),
        json::Field("robot_version", &R::RobotVersion), json::Field("target_origin", &R::TargetOrigin),
        json::Field("start_url", &R::StartURL), json::Field("rows", &R::Rows, json::kNullWhenEmpty),
        json::Field("updated_at", &R::UpdatedAt));
  }
};
BASE_JSON_RECORD_CODEC(persistedBatchSession);

// Record forms, compiled in the codec unit.
[[nodiscard]] base::Result<std::string> encodeBatchSession(const persistedBatchSession& s);
[[nodiscard]] base::Result<persistedBatchSession> decodeBatchSession(std::string_view text);
[[nodiscard]] base::Result<base::json::Value> batchRowValue(const softwareRobotBatchRowResult& r);

// <runtime>/data/software_robot_batches/<enterprise>/<user>/<batch id>.json, each of the
// last three segments through sanitizePathSegment.
std::string batchSessionPath(const Service& svc, std::string_view enterprise_code, std::string_view user_id,
                             std::string_view batch_id);
// Folder 0700, file 0600 through "<path>.tmp" and an atomic replace; a failure leaves an
// existing file as it was.
[[nodiscard]] base::Status saveBatchSession(const Service& svc, const persistedBatchSession& s);
// kErrBatchSessionNotFound when the file cannot be read, for any reason;
// kErrBatchSessionCorrupt when it is not a batch session record.
[[nodiscard]] base::Result<persistedBatchSession> loadBatchSession(const Service& svc,
                                                                   std::string_view enterprise_code,
                                                                   std::string_view user_id,
                                                                   std::string_view batch_id);

// The action "batch_reconcile": writes exactly one envelope.
void handleSoftwareRobotBatchReconcile(Service& svc, const base::Context& ctx,
                                       const softwareRobotRunGrantRequest& req, base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
