#include "legacy/shell/cloud_requests.h"

#include <mutex>
#include <shared_mutex>

namespace legacy::shell {
namespace {
std::shared_mutex g_mu;  // guards g_requests; held shared for a call, so a change waits for it
ShellCloudRequests* g_requests = nullptr;
}  // namespace

void SetShellCloudRequests(ShellCloudRequests* requests) {
  std::unique_lock l(g_mu);
  g_requests = requests;
}

bool WithShellCloudRequests(const std::function<void(ShellCloudRequests&)>& fn) {
  std::shared_lock l(g_mu);
  if (g_requests == nullptr) return false;
  fn(*g_requests);
  return true;
}

}  // namespace legacy::shell
