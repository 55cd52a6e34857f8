#include "legacy/workflow/pipelines.h"

#include <json/reader.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

#include "legacy/skills/skill_helpers.h"
#include "legacy/workflow/file_store.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::workflow {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutputsDir = "./data/skill_runtime/outputs";
constexpr const char* kCursorDir = "./data/workflow_pipeline_cursor";

// A sanitised name that cannot step out of its folder.
std::string PathName(const Json::Value& source, const char* member, const char* def) {
  std::string name = skills::SanitizeIdentifier(GetStringField(source, member, def));
  if (name == "." || name == "..") name = "_" + name;
  return name;
}

// Judged on the text: the normalised path lies strictly below the folder.
bool StrictlyBelow(const std::string& folder, const std::string& path) {
  const std::string base = fs::path(folder).lexically_normal().string() + "/";
  const std::string p = fs::path(path).lexically_normal().string();
  return p.size() > base.size() && p.compare(0, base.size(), base) == 0;
}

}  // namespace

std::string PipelineSourcePath(const Json::Value& source) {
  return std::string(kOutputsDir) + "/" + PathName(source, "skill_code", "") + "/" +
         PathName(source, "job_id", "") + "/" + PathName(source, "output_name", "messages") + ".jsonl";
}

std::string PipelineCursorPath(const std::string& schedule_job_id, const Json::Value& source) {
  Json::Value job(Json::objectValue);
  job["id"] = schedule_job_id;
  return std::string(kCursorDir) + "/" + PathName(job, "id", "") + "__" + PathName(source, "skill_code", "") +
         "__" + PathName(source, "job_id", "") + "__" + PathName(source, "output_name", "messages") + ".json";
}

bool ReadPipelineBatches(const fs::path& root, const std::string& schedule_job_id, const Json::Value& source,
                         Json::Value& batches, Json::Value& source_meta, std::string& error,
                         int64_t now_epoch_ms) {
  batches = Json::Value(Json::arrayValue);
  source_meta = Json::Value(Json::objectValue);
  if (schedule_job_id.empty()) {
    error = "schedule_job_id_required";
    return false;
  }
  const std::string source_path = PipelineSourcePath(source),
                    cursor_path = PipelineCursorPath(schedule_job_id, source);
  source_meta["source_path"] = source_path;
  source_meta["cursor_path"] = cursor_path;
  source_meta["message_count"] = 0;
  source_meta["group_count"] = 0;
  if (!StrictlyBelow(kOutputsDir, source_path) || !StrictlyBelow(kCursorDir, cursor_path)) {
    source_meta["last_offset"] = source_meta["next_offset"] = "0";
    source_meta["empty_reason"] = "source_file_missing";
    return true;
  }
  const fs::path cursor_file = root / cursor_path;
  std::lock_guard<std::mutex> cursor_lock(StateFileLock(cursor_file));
  int64_t offset = 0;
  {
    std::ifstream in(cursor_file, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Json::Reader reader;
      Json::Value c;
      if (xmbs::ParseJsonDocument(reader, text, c, false) && IsObjectOrNull(c))
        offset = std::max<int64_t>(0, ReadTime64(c["offset"]));
    }
  }
  std::ifstream in(root / source_path, std::ios::binary);
  if (!in) {
    source_meta["last_offset"] = source_meta["next_offset"] = Time64Text(offset);
    source_meta["empty_reason"] = "source_file_missing";
    return true;
  }
  in.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(in.tellg());
  const int64_t start = size < offset ? 0 : offset;
  std::string chunk(static_cast<size_t>(std::min<int64_t>(size - start, kPipelineReadLimit)), '\0');
  in.seekg(start);
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  // Only whole lines: an unfinished last line is read by the run that sees its end. A
  // full chunk without any line end is one over-long line, passed over so that it
  // cannot hold the stream up.
  size_t whole = chunk.rfind('\n');
  whole = whole == std::string::npos ? (chunk.size() == kPipelineReadLimit ? chunk.size() : 0) : whole + 1;
  const int64_t next = start + static_cast<int64_t>(whole);

  std::map<std::string, Json::Value> groups;
  int total = 0;
  Json::Reader reader;
  for (size_t at = 0; at < whole;) {
    size_t end = chunk.find('\n', at);
    if (end == std::string::npos || end > whole) end = whole;
    const std::string line = chunk.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line == "\r") continue;
    Json::Value message;
    if (!xmbs::ParseJsonDocument(reader, line, message, false) || !IsObjectOrNull(message)) continue;
    Json::Value& group = groups[GetStringField(message, "group", "unknown")];
    if (group.isNull()) group = Json::Value(Json::arrayValue);
    group.append(std::move(message));
    ++total;
  }
  std::error_code ec;
  fs::create_directories(cursor_file.parent_path(), ec);
  Json::Value c(Json::objectValue);
  c["source_path"] = source_path;
  c["offset"] = Time64Text(next);
  c["updated_at_ms"] = Time64Text(now_epoch_ms);
  (void)ReplaceStateFile(cursor_file, xmbs::JsonToCompactText(c));
  for (auto& [name, messages] : groups) {
    Json::Value b(Json::objectValue);
    b["group"] = name;
    b["message_count"] = static_cast<int>(messages.size());
    b["messages"] = std::move(messages);
    batches.append(std::move(b));
  }
  source_meta["message_count"] = total;
  source_meta["group_count"] = static_cast<int>(batches.size());
  source_meta["last_offset"] = Time64Text(start);
  source_meta["next_offset"] = Time64Text(next);
  return true;
}

bool CWorkflowEngineModule::PreparePipelineInput(const RuntimePtr&, const TaskState& step,
                                                 Json::Value& params, Json::Value& output,
                                                 std::string& error) {
  params = step.resolved_parameters.isObject() ? step.resolved_parameters : Json::Value(Json::objectValue);
  output = Json::Value();
  const Json::Value source = params["source"];
  if (!IsObjectOrNull(source) || GetStringField(params, "schedule_task_type", "") != "skill_pipeline")
    return true;
  const std::string job = GetStringField(params, "schedule_job_id", "");
  Json::Value batches, meta;
  if (!ReadPipelineBatches(config_.root, job, source, batches, meta, error, EpochNow())) return false;
  params["source_meta"] = meta;
  params["batches"] = batches;
  params["message_count"] = meta["message_count"].isInt() ? meta["message_count"].asInt() : 0;
  params["group_count"] = meta["group_count"].isInt() ? meta["group_count"].asInt() : 0;
  if (batches.empty()) {
    output = Json::Value(Json::objectValue);
    output["status"] = "success";
    output["message"] = "pipeline_no_new_messages";
    output["data"]["schedule_job_id"] = job;
    output["data"]["source_meta"] = meta;
  }
  return true;
}

}  // namespace legacy::workflow
