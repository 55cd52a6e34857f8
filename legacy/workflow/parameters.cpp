#include "legacy/workflow/parameters.h"

#include <mutex>

#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/records.h"

namespace legacy::workflow {

namespace {

bool IsReferenceIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "${" + text without "}" + "}" as the whole string; the inner text, else none.
std::optional<std::string_view> WholePlaceholder(std::string_view s) {
  if (s.size() < 4 || s.substr(0, 2) != "${" || s.back() != '}') return std::nullopt;
  std::string_view inner = s.substr(2, s.size() - 3);
  if (inner.find('}') != std::string_view::npos) return std::nullopt;
  return inner;
}

std::string ResolveInText(const std::string& s, const std::shared_ptr<WorkflowRuntime>& runtime) {
  std::string out;
  size_t pos = 0, scan = 0;
  while (scan < s.size()) {
    const size_t open = s.find("${", scan);
    if (open == std::string::npos) break;
    const size_t close = s.find('}', open + 2);
    if (close == std::string::npos) break;  // no later match can close either
    if (close == open + 2) {                // "${}" holds no reference: look further on
      scan = open + 1;
      continue;
    }
    out.append(s, pos, open - pos);
    const std::string reference = s.substr(open + 2, close - open - 2);
    Json::Value v;
    if (!ResolveOutputReference(runtime, reference, v))
      out.append(s, open, close + 1 - open);
    else if (v.isString())
      out += v.asString();
    else
      out += JsonToSingleLine(v);
    pos = scan = close + 1;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace

std::optional<OutputReference> ParseOutputReference(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsReferenceIdChar(text[i])) ++i;
  if (i == 0) return std::nullopt;
  constexpr std::string_view kOutput = ".output";
  if (text.substr(i, kOutput.size()) != kOutput) return std::nullopt;
  OutputReference r{std::string(text.substr(0, i)), {}};
  std::string_view rest = text.substr(i + kOutput.size());
  if (rest.empty()) return r;
  // "." then one or more characters other than line ends, to the end.
  if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  r.path = std::string(rest);
  return r;
}

bool ResolveOutputReference(const std::shared_ptr<WorkflowRuntime>& runtime, const std::string& reference,
                            Json::Value& value) {
  if (!runtime) return false;
  const std::optional<OutputReference> ref = ParseOutputReference(reference);
  if (!ref) return false;
  std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
  const auto it = runtime->tasks.find(ref->step_id);
  if (it == runtime->tasks.end()) return false;
  const TaskState& step = it->second;
  if (step.status == "failed" && step.task.on_fail_strategy == "ignore_and_continue") {
    value = Json::Value();
    return true;
  }
  if (step.status != "success") return false;
  const Json::Value* current = &step.output;
  size_t start = 0;
  const std::string& path = ref->path;
  while (start <= path.size() && !path.empty()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    if (dot > start) {
      if (!current->isObject()) return false;
      const Json::Value* next = current->find(path.data() + start, path.data() + dot);
      if (next == nullptr) return false;
      current = next;
    }
    start = dot + 1;
  }
  value = *current;
  return true;
}

Json::Value ResolveParameterValue(const Json::Value& value, const std::shared_ptr<WorkflowRuntime>& runtime) {
  switch (value.type()) {
    case Json::nullValue:
    case Json::objectValue: {
      Json::Value out(Json::objectValue);
      for (const std::string& name : value.getMemberNames())
        out[name] = ResolveParameterValue(value[name], runtime);
      return out;
    }
    case Json::arrayValue: {
      Json::Value out(Json::arrayValue);
      for (const Json::Value& item : value) out.append(ResolveParameterValue(item, runtime));
      return out;
    }
    case Json::stringValue: {
      const std::string s = value.asString();
      if (const auto inner = WholePlaceholder(s)) {
        Json::Value resolved;
        if (ResolveOutputReference(runtime, std::string(*inner), resolved)) return resolved;
        return value;
      }
      return Json::Value(ResolveInText(s, runtime));
    }
    default:
      return value;
  }
}

}  // namespace legacy::workflow
