#include "veskcore/internal/worker/shared_compute_resource_probe.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"

namespace veskcore::worker {

namespace {

constexpr int64_t kMiB = 1048576;
// What nvidia-smi may print is small; a runaway program is not held whole.
constexpr size_t kProbeOutputLimit = size_t{64} << 10;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

template <class T>
bool parseNumber(const std::string& text, T& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

std::vector<std::string> sharedComputeNvidiaSMICandidates() {
  std::vector<std::string> out{env(kManagedNvidiaSMIVariable.data())};
  const std::string root = env("SystemRoot");
  out.push_back(root.empty() ? std::string()
                             : (std::filesystem::path(root) / "System32" / "nvidia-smi.exe").string());
  const std::string pf = env("ProgramFiles");
  out.push_back(
      pf.empty() ? std::string()
                 : (std::filesystem::path(pf) / "NVIDIA Corporation" / "NVSMI" / "nvidia-smi.exe").string());
  return out;
}

const std::vector<std::string>& sharedComputeNvidiaSMIArguments() {
  static const std::vector<std::string> args{
      "--query-gpu=name,memory.total,memory.free,utilization.gpu,temperature.gpu,driver_version",
      "--format=csv,noheader,nounits"};
  return args;
}

base::Result<std::string> runSharedComputeProbe(const base::Context& ctx, const std::string& program,
                                                const std::vector<std::string>& args) {
  base::ProcessOptions o{.program = program, .args = args};
  // nvidia-smi needs nothing beyond what any program runs with.
  o.env = base::AllowedEnvironment({});
  o.stdout_capture = {.max_bytes = kProbeOutputLimit, .keep = base::KeepPart::kHead};
  o.stderr_capture = {.max_bytes = 4096, .keep = base::KeepPart::kTail};
  o.kill_grace = std::chrono::milliseconds(200);
  auto r = base::RunProcess(o, ctx);
  if (!r) return std::unexpected(r.error());
  if (r->ended_by) return std::unexpected(*r->ended_by);
  if (!r->Success()) return base::Fail(r->Describe());
  return std::move(r->stdout_data);
}

base::Result<application::SharedComputeResourceSnapshot> parseSharedComputeNvidiaSMI(
    std::string_view output, const application::SharedComputeResourceSnapshot& current) {
  std::string_view line = output.substr(0, output.find('\n'));
  // A CR LF pair ends the line the same way.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> fields;
  std::string trimmed = base::TrimSpace(line);
  for (size_t start = 0;;) {
    size_t comma = trimmed.find(',', start);
    fields.push_back(base::TrimSpace(std::string_view(trimmed).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() < 6) return base::Fail(kErrSharedComputeGPUProbeInvalid);
  int64_t total = 0, free = 0, util = 0;
  double temperature = 0;
  if (!parseNumber(fields[1], total) || !parseNumber(fields[2], free) || !parseNumber(fields[3], util) ||
      !parseNumber(fields[4], temperature)) {
    return base::Fail(kErrSharedComputeGPUProbeInvalid);
  }
  application::SharedComputeResourceSnapshot s = current;
  s.gpu_vendor = "nvidia";
  s.gpu_model = fields[0];
  s.gpu_memory_total_bytes = total * kMiB;
  s.gpu_memory_available_bytes = free * kMiB;
  s.gpu_utilization_percent = util;
  s.gpu_temperature_celsius = temperature;
  s.driver_version = fields[5];
  s.observed_at = base::Timestamp::Now(base::RealClock()).UTC();
  return s;
}

base::Result<application::SharedComputeResourceSnapshot> probeSharedComputeResources(
    const base::Context& ctx, const application::SharedComputeResourceSnapshot& current) {
  std::optional<base::Error> last;
  for (const std::string& candidate : sharedComputeNvidiaSMICandidates()) {
    const std::string path = base::TrimSpace(candidate);
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) continue;
    auto out = runSharedComputeProbe(ctx, path, sharedComputeNvidiaSMIArguments());
    if (!out) {
      last = out.error();
      continue;
    }
    auto snap = parseSharedComputeNvidiaSMI(*out, current);
    if (snap) return snap;
    last = snap.error();
  }
  if (last) return std::unexpected(*last);
  return base::Fail(kErrSharedComputeGPUProbeUnavailable);
}

}  // namespace veskcore::worker
