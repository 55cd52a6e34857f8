/*
 * Turns the JSON lines added to a source file since a stored offset into per-group batches and
 * puts them into a step's parameters. PreparePipelineInput calls ReadPipelineBatches, which
 * derives both paths from the job and the source, reads one chunk, parses it in slices on several
 * threads, joins the slices by group and then stores the new offset. The cursor's lock is held
 * from reading the offset to replacing it, so that two runs sharing it do not start from the same
 * offset. The threads share no entry they change: first each call owns one slice, then each owns
 * one group.
 */
#include "legacy/workflow/pipelines.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "legacy/skills/skill_helpers.h"
#include "legacy/workflow/file_store.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/run_each.h"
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
  // The check below comes after sanitising, so it judges the name that is really used: ".."
  // becomes "_..", an ordinary file name.
  std::string name = skills::SanitizeIdentifier(GetStringField(source, member, def));
  if (name == "." || name == "..") name = "_" + name;
  return name;
}

// Judged on the text: the normalised path lies strictly below the folder.
bool StrictlyBelow(const std::string& folder, const std::string& path) {
  // The added slash makes the match end at a folder boundary: "data/skill_runtime/outputs/" is no
  // prefix of "data/skill_runtime/outputs2/x".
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
  // The job id is wrapped in an object so that it goes through the same PathName rules as the
  // names from the source.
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
  // A path outside its folder is reported like a missing source: true, no batches, and neither
  // file is opened.
  if (!StrictlyBelow(kOutputsDir, source_path) || !StrictlyBelow(kCursorDir, cursor_path)) {
    source_meta["last_offset"] = source_meta["next_offset"] = "0";
    source_meta["empty_reason"] = "source_file_missing";
    return true;
  }
  const fs::path cursor_file = root / cursor_path;
  std::lock_guard<std::mutex> cursor_lock(StateFileLock(cursor_file));
  // A cursor that is missing, unreadable or no JSON object leaves this at 0, the start of the
  // stream; a negative offset is raised to 0.
  int64_t offset = 0;
  {
    std::string text;
    Json::Reader reader;
    Json::Value c;
    if (ReadStateFile(cursor_file, text) && xmbs::ParseJsonDocument(reader, text, c, false) &&
        IsObjectOrNull(c))
      offset = std::max<int64_t>(0, ReadTime64(c["offset"]));
  }
  // The return below leaves the cursor file as it is, so a source that appears later is read from
  // the same offset.
  const int fd = ::open((root / source_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    source_meta["last_offset"] = source_meta["next_offset"] = Time64Text(offset);
    source_meta["empty_reason"] = "source_file_missing";
    return true;
  }
  struct stat st {};
  const int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // A file shorter than the cursor was rewritten, so reading restarts: with offset 120 and size 8,
  // start is 0 and want is 8. At equal size want is 0. Bytes appended after the size was taken are
  // left to the next run.
  const int64_t start = size < offset ? 0 : offset;
  const int64_t want = std::min<int64_t>(size - start, kPipelineReadLimit);

  // The run's bytes in one read. Only whole lines count: an unfinished last line is read
  // by the run that sees its end.
  std::string chunk(static_cast<size_t>(std::max<int64_t>(0, want)), '\0');
  // pread may return less than asked or be interrupted by a signal, hence the loop. End of file or
  // an error stops it with what was read so far.
  size_t got = 0;
  while (got < chunk.size()) {
    const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(start) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  (void)::close(fd);
  // Cuts off the zero bytes that no read filled, so they are not taken for text.
  chunk.resize(got);
  // A full chunk without any line end is one over-long line, passed over (still read as
  // one line) so that it cannot hold the stream up.
  size_t whole = chunk.rfind('\n');
  // The number of bytes to hand on. With the last line end at index 7 it is 8; a short chunk
  // without one gives 0, which leaves the offset where the read began.
  whole = whole == std::string::npos ? (chunk.size() == kPipelineReadLimit ? chunk.size() : 0) : whole + 1;

  // Parsing is most of a run: the lines are cut into up to eight slices at line ends (one
  // per MiB), each parsed on a thread of its own into its groups, in line order.
  struct Slice {
    size_t begin = 0, end = 0;
    std::map<std::string, std::vector<Json::Value>> groups;
    int total = 0;
  };
  // Under 1 MiB the shift gives 0, raised to one slice; 6.5 MiB gives 6, and a full 16 MiB is held
  // to 8.
  const size_t parts = std::clamp<size_t>(whole >> 20, 1, 8);
  std::vector<Slice> slices;
  for (size_t at = 0, k = 0; at < whole; ++k) {
    size_t end = whole;
    if (k + 1 < parts) {
      // aim is where an even split would end this slice; at + 1 takes over when a long line has
      // already run past that point, so the slice is never empty. The search starts one byte
      // early, so a line end just before aim closes the slice exactly there. For 4 MiB in 4 parts
      // with a first line of 2.5 MiB, the first slice ends at 2.5 MiB and the second at the next
      // line end.
      const size_t aim = std::max(at + 1, whole / parts * (k + 1));
      const void* lf = aim < whole ? std::memchr(chunk.data() + aim - 1, '\n', whole - aim + 1) : nullptr;
      if (lf != nullptr) end = static_cast<size_t>(static_cast<const char*>(lf) - chunk.data()) + 1;
    }
    slices.push_back({.begin = at, .end = end});
    at = end;
  }
  auto parse = [&chunk](Slice& slice) {
    Json::Reader reader;
    // std::map does not move its elements on insertion, so this pointer stays good while further
    // groups are added.
    std::vector<Json::Value>* group = nullptr;  // the last line's, which the next most often shares
    std::string group_name;
    std::string line;  // one buffer for every line
    for (size_t at = slice.begin; at < slice.end;) {
      const void* lf = std::memchr(chunk.data() + at, '\n', slice.end - at);
      // Only an over-long line lacks its line end; it runs to the end of the slice, and at then
      // passes slice.end, which ends the loop.
      const size_t end =
          lf == nullptr ? slice.end : static_cast<size_t>(static_cast<const char*>(lf) - chunk.data());
      line.assign(chunk, at, end - at);
      at = end + 1;
      if (line.empty() || line == "\r") continue;
      Json::Value message;
      // A line that does not parse or is no object is dropped for good, since the offset still
      // moves past it.
      if (!xmbs::ParseJsonDocument(reader, line, message, false) || !IsObjectOrNull(message)) continue;
      std::string name = GetStringField(message, "group", "unknown");
      if (group == nullptr || name != group_name) {
        group = &slice.groups[name];
        group_name = std::move(name);
      }
      group->push_back(std::move(message));
      ++slice.total;
    }
  };
  // The code below reads the slices at once, so it counts on RunEach returning only when all calls
  // are done.
  RunEach(slices.size(), 1, [&](size_t i) { parse(slices[i]); });

  // Each group's messages joined in slice order, the groups on threads of their own.
  std::map<std::string, Json::Value> groups;
  int total = 0;
  for (Slice& slice : slices) {
    total += slice.total;
    // All groups are entered here on one thread, so the map keeps its shape while the threads
    // below fill its values.
    for (auto& [name, _] : slice.groups) groups.try_emplace(name, Json::arrayValue);
  }
  std::vector<std::pair<const std::string*, Json::Value*>> order;
  order.reserve(groups.size());
  for (auto& [name, messages] : groups) order.emplace_back(&name, &messages);
  RunEach(order.size(), 1, [&](size_t g) {
    Json::Value& messages = *order[g].second;
    for (Slice& slice : slices) {
      // find does not change the slice's map, and each call empties only its own group's list, so
      // the calls can share the slices.
      const auto it = slice.groups.find(*order[g].first);
      if (it == slice.groups.end()) continue;
      for (Json::Value& m : it->second) messages.append(std::move(m));
      it->second.clear();
    }
  });
  const int64_t next = start + static_cast<int64_t>(whole);

  std::error_code ec;
  fs::create_directories(cursor_file.parent_path(), ec);
  // The cursor is stored before the caller gets the batches, so a step that fails later does not
  // see these messages again. It is written even when nothing was new.
  Json::Value c(Json::objectValue);
  c["source_path"] = source_path;
  c["offset"] = Time64Text(next);
  c["updated_at_ms"] = Time64Text(now_epoch_ms);
  (void)ReplaceStateFile(cursor_file, xmbs::JsonToCompactText(c));
  for (auto& [name, messages] : groups) {
    Json::Value b(Json::objectValue);
    b["group"] = name;
    // Counted before the move below, which takes the content out of messages.
    b["message_count"] = static_cast<int>(messages.size());
    b["messages"] = std::move(messages);
    batches.append(std::move(b));
  }
  source_meta["message_count"] = total;
  source_meta["group_count"] = static_cast<int>(batches.size());
  // Where this read began, so it is 0 after a rewrite, whatever the cursor held.
  source_meta["last_offset"] = Time64Text(start);
  source_meta["next_offset"] = Time64Text(next);
  return true;
}

// Leaves output null when the step still has work, and fills it with a finished result when
// nothing new arrived. A step of another type passes through as a success with its parameters
// unchanged.
bool CWorkflowEngineModule::PreparePipelineInput(const RuntimePtr&, const TaskState& step,
                                                 Json::Value& params, Json::Value& output,
                                                 std::string& error) {
  params = step.resolved_parameters.isObject() ? step.resolved_parameters : Json::Value(Json::objectValue);
  output = Json::Value();
  // Read without adding: a step that is not a pipeline keeps its parameters as they are.
  const Json::Value source = std::as_const(params)["source"];
  if (!IsObjectOrNull(source) || GetStringField(params, "schedule_task_type", "") != "skill_pipeline")
    return true;
  const std::string job = GetStringField(params, "schedule_job_id", "");
  Json::Value batches, meta;
  if (!ReadPipelineBatches(config_.root, job, source, batches, meta, error, EpochNow())) return false;
  const bool nothing_new = batches.empty();
  params["source_meta"] = meta;
  params["batches"] = std::move(batches);  // up to a run's worth of messages: never copied
  params["message_count"] = meta["message_count"].isInt() ? meta["message_count"].asInt() : 0;
  params["group_count"] = meta["group_count"].isInt() ? meta["group_count"].asInt() : 0;
  // A missing source file has no batches either, so it too ends as success; empty_reason in
  // source_meta tells the two apart.
  if (nothing_new) {
    output = Json::Value(Json::objectValue);
    output["status"] = "success";
    output["message"] = "pipeline_no_new_messages";
    output["data"]["schedule_job_id"] = job;
    output["data"]["source_meta"] = meta;
  }
  return true;
}

}  // namespace legacy::workflow
