// JSON Schemas of the coding agent's artifacts: the product specification, the
// implementation plan, the task plan and the consistency report, and the stored result
// record that carries one of them. Built in code and handed out as compact JSON text
// (keys in ascending byte order, "required" sorted), identical bytes on every call.
//   std::string s = application::CodingArtifactContentSchema(application::kCodingTaskPlanKind);
//   if (s.empty()) return base::Fail("coding_artifact_schema_unsupported");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/json/value.h"

namespace application {

inline constexpr std::string_view kCodingProductSpecKind = "coding.product_spec.v2";
inline constexpr std::string_view kCodingImplementationPlanKind = "coding.implementation_plan.v2";
inline constexpr std::string_view kCodingTaskPlanKind = "coding.task_plan.v2";
inline constexpr std::string_view kCodingConsistencyReportKind = "coding.consistency_report.v1";

// Stage names a consistency report uses for the three planning artifacts.
inline constexpr std::string_view kCodingStageSpecification = "specification";
inline constexpr std::string_view kCodingStageImplementationPlan = "implementation_plan";
inline constexpr std::string_view kCodingStageTaskPlan = "task_plan";

// Limits of every text and list in the content schemas.
inline constexpr int kCodingTextMaxLength = 8000;
inline constexpr int kCodingListMaxItems = 100;

// The identifier rule of the coding artifacts: ^[A-Za-z][A-Za-z0-9_.-]{0,79}$ (ASCII
// only, 1 to 80 characters). The value is matched as given, without trimming.
bool MatchesCodingID(std::string_view id);

// The content schema of a kind as JSON text; empty for any identifier but the four
// kinds, compared byte for byte.
std::string CodingArtifactContentSchema(std::string_view kind);
// The schema of the stored result record of a kind. For an unknown kind its "schema"
// still names that identifier and its "content" is null.
std::string CodingArtifactResultSchema(std::string_view kind);
std::string CodingConsistencyContentSchema();

// The text shape: a string of 1 to 8000 characters.
base::json::Value CodingTextSchema();

// A closed object schema: every given property required (sorted), no other allowed.
base::json::Object codingObject(base::json::Object properties);

// The reference to one stored artifact revision.
struct CodingArtifactRef {
  std::string schema;
  std::string artifact_id;
  int64_t revision = 0;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = CodingArtifactRef;
    return j::Fields(j::Field("schema", &R::schema), j::Field("artifact_id", &R::artifact_id),
                     j::Field("revision", &R::revision));
  }
};
BASE_JSON_RECORD_CODEC(CodingArtifactRef);

}  // namespace application
