// The HTTP client's requests that the shell channel calls directly, on the connection's
// thread: the HTTP client (359) registers itself here, since it sits above the shell.
//   bool ran = WithShellCloudRequests([](ShellCloudRequests& r) { r.RefreshWorkflows(); });
#pragma once

#include <functional>
#include <string>

namespace legacy::shell {

class ShellCloudRequests {
 public:
  virtual ~ShellCloudRequests() = default;
  // The skill workspace, then the skill store; returns when both have run to their end.
  virtual void RefreshSkills() = 0;
  // The workflow catalogue with every definition; returns when done.
  virtual void RefreshWorkflows() = 0;
  // One skill acquisition post of body; the answer text (empty without one, every
  // secret the runtime holds masked in it) and the transport's result (0 for an answer
  // of status 200).
  virtual int AcquireSkill(const std::string& body, std::string* answer) = 0;
};

// Registers the requests (null: none). A call in progress finishes before a change.
void SetShellCloudRequests(ShellCloudRequests* requests);
// Runs fn with the registered requests, holding them for the call; false when none are.
bool WithShellCloudRequests(const std::function<void(ShellCloudRequests&)>& fn);

}  // namespace legacy::shell
