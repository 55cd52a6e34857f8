#include "veskcore/internal/adapter/core/state_paths.h"

#include <filesystem>
#include <initializer_list>

#include "base/text.h"

namespace veskcore::adapter {
namespace {

bool SafeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte does not start one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n > 1 && !base::IsValidUTF8(s.substr(i, n))) return 0;
  return n;
}

std::string JoinClean(std::string_view root, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p(root);
  for (auto part : parts) p /= std::filesystem::path(part);
  std::string out = p.lexically_normal().generic_string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string Segment(std::string_view value) {
  return cleanWorkflowRuntimePathSegment(value, kUnboundSegment);
}

}  // namespace

std::string cleanWorkflowRuntimePathSegment(std::string_view value, std::string_view fallback) {
  std::string trimmed = base::TrimSpace(value);
  if (trimmed.empty()) trimmed = base::TrimSpace(fallback);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x80) {
      out.push_back(SafeByte(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    std::size_t n = Utf8SequenceLength(trimmed, i);
    out.push_back('_');
    i += n == 0 ? 1 : n;
  }
  // "." and ".." would name the folder itself or its parent.
  if (out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
  return out;
}

std::string workflowV1StatePath(const Config& cfg) {
  return JoinClean(cfg.RuntimeDir,
                   {"data", "workflow_v1", Segment(cfg.EnterpriseCode), Segment(cfg.UserID) + ".json"});
}

std::string workflowRealJointAcceptanceStatePath(const Config& cfg) {
  return JoinClean(cfg.RuntimeDir,
                   {"data", "workflow_v1", "real_joint_acceptance", Segment(cfg.EnterpriseCode),
                    Segment(cfg.InstanceCode), Segment(cfg.UserID) + ".ndjson"});
}

std::string videoParentStatePath(const Config& cfg) {
  std::string root = base::TrimSpace(cfg.RuntimeDir);
  if (root.empty()) root = std::string(kDefaultRuntimeDir);
  return JoinClean(
      root, {"data", "video_production_parent", Segment(cfg.EnterpriseCode), Segment(cfg.UserID) + ".json"});
}

std::string workflowSnapshotStatePath(const Config& cfg) {
  return JoinClean(cfg.RuntimeDir, {"data", "workflow_snapshots", Segment(cfg.EnterpriseCode),
                                    Segment(cfg.UserID) + ".json"});
}

}  // namespace veskcore::adapter
