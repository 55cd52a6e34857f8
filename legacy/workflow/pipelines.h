// Skill-output pipelines: a scheduled "skill_pipeline" step is fed the JSON lines another
// skill appended to ./data/skill_runtime/outputs/<skill>/<job>/<name>.jsonl since the
// last run, grouped by their "group" member. A cursor file per job and source keeps the
// byte offset handed on so far. Each run reads at most kPipelineReadLimit bytes and only
// whole lines, so a line being appended is read once, by the run that sees its end.
//   Json::Value batches, meta;  std::string err;
//   ReadPipelineBatches(".", "job-1", source, batches, meta, err, now_ms);
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace legacy::workflow {

inline constexpr size_t kPipelineReadLimit = 16u << 20;

// "./data/skill_runtime/outputs/<skill_code>/<job_id>/<output_name>.jsonl"; each name
// sanitised, never "." or "..", output_name "messages" when absent.
std::string PipelineSourcePath(const Json::Value& source);
// "./data/workflow_pipeline_cursor/<schedule job>__<skill>__<job>__<output>.json".
std::string PipelineCursorPath(const std::string& schedule_job_id, const Json::Value& source);
// The messages after the cursor as batches (one per group, in group-name order) and the
// read's meta; moves the cursor. False with "schedule_job_id_required" only.
bool ReadPipelineBatches(const std::filesystem::path& root, const std::string& schedule_job_id,
                         const Json::Value& source, Json::Value& batches, Json::Value& source_meta,
                         std::string& error, int64_t now_epoch_ms);

}  // namespace legacy::workflow
