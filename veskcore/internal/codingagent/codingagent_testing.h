// Test helpers of the coding agent: real git on fixture repositories made by the tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/process.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::codingagent::testing {

inline constexpr const char* kSystemGit = "/usr/bin/git";

// Runs Debian's git directly (outside the runner under test) and returns its trimmed output.
inline std::string RunGit(const std::string& dir, std::vector<std::string> args,
                          std::string stdin_text = {}) {
  base::ProcessOptions o;
  o.program = kSystemGit;
  o.args = {"-c", "user.name=t", "-c", "user.email=t@localhost", "-c", "init.defaultBranch=main", "-C", dir};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdin_data = std::move(stdin_text);
  auto r = base::RunProcess(o, base::Context::Background());
  EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().text());
  std::string out = r ? r->stdout_data : std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A repository at dir with the given files committed; returns HEAD.
inline std::string MakeRepo(const std::filesystem::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir);
  RunGit(dir, {"init", "-q"});
  for (const auto& [rel, text] : files) WriteText(dir / rel, text);
  RunGit(dir, {"add", "--all"});
  RunGit(dir, {"commit", "-q", "--allow-empty", "-m", "fixture"});
  return RunGit(dir, {"rev-parse", "HEAD"});
}

// An executable shell script (a stand-in git for the runner's own cases).
inline std::string WriteScript(const std::filesystem::path& path, std::string_view body) {
  WriteText(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
  return path.string();
}

inline std::string JSONText(const base::json::Value& v) { return base::json::Write(v).value(); }

// Turns the repository at repo into one that configures every command git can start
// (hooks, the file-system monitor, filter, diff and merge drivers, textconv, SSH, pager,
// password prompt, credential helper, signing and pack-objects hook), each a script
// under scripts that leaves a marker named after it in markers. Committed attributes
// name the filter for files the repository does not track, so no checkout needs it.
// Tracked files are left newer than their index entries: status must hash them.
inline std::string MakeHostileRepository(const std::filesystem::path& repo,
                                         const std::filesystem::path& scripts,
                                         const std::filesystem::path& markers) {
  namespace fs = std::filesystem;
  fs::create_directories(markers);
  auto script = [&](const std::string& name) {
    return WriteScript(scripts / ("cmd-" + name), "touch '" + (markers / name).string() + "'\ncat\n");
  };
  WriteText(repo / ".gitattributes", "*.dat filter=evil\n*.py diff=evil merge=evil\n");
  RunGit(repo, {"add", ".gitattributes"});
  RunGit(repo, {"commit", "-q", "-m", "attributes"});
  const std::vector<std::pair<std::string, std::string>> settings = {{"core.fsmonitor", "fsmonitor"},
                                                                     {"filter.evil.clean", "clean"},
                                                                     {"filter.evil.smudge", "smudge"},
                                                                     {"filter.evil.process", "process"},
                                                                     {"filter.evil.required", ""},
                                                                     {"diff.evil.command", "diff"},
                                                                     {"diff.evil.textconv", "textconv"},
                                                                     {"diff.external", "external"},
                                                                     {"merge.evil.driver", "merge"},
                                                                     {"core.sshCommand", "ssh"},
                                                                     {"core.pager", "pager"},
                                                                     {"core.askPass", "askpass"},
                                                                     {"credential.helper", "credential"},
                                                                     {"gpg.program", "gpg"},
                                                                     {"uploadpack.packObjectsHook", "pack"}};
  for (const auto& [key, name] : settings)
    RunGit(repo, {"config", key, name.empty() ? "true" : script(name)});
  for (const std::string hook :
       {"post-checkout", "reference-transaction", "pre-auto-gc", "post-index-change"})
    fs::copy_file(script("hook-" + hook), repo / ".git/hooks" / hook);
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    if (e.is_regular_file() && e.path().string().find("/.git/") == std::string::npos)
      fs::last_write_time(e.path(), fs::last_write_time(e.path()) + std::chrono::seconds(5));
  }
  return RunGit(repo, {"rev-parse", "HEAD"});
}

// Commits attributes as the .gitattributes of a repository made by MakeHostileRepository
// with none of its commands running (every command of the named filter drivers emptied),
// and leaves its tracked files newer than their index entries again; returns HEAD.
inline std::string CommitHostileAttributes(const std::filesystem::path& repo, std::string_view attributes,
                                           const std::vector<std::string>& drivers = {"evil"}) {
  namespace fs = std::filesystem;
  WriteText(repo / ".gitattributes", attributes);
  std::vector<std::string> args = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
  for (const std::string& d : drivers) {
    for (const char* var : {".clean=", ".smudge=", ".process=", ".required=false"})
      args.insert(args.end(), {"-c", "filter." + d + var});
  }
  args.insert(args.end(), {"commit", "-q", "-am", "attributes: " + std::string(attributes)});
  RunGit(repo, args);
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    if (e.is_regular_file() && e.path().string().find("/.git/") == std::string::npos)
      fs::last_write_time(e.path(), fs::last_write_time(e.path()) + std::chrono::seconds(5));
  }
  return RunGit(repo, {"rev-parse", "HEAD"});
}

// The markers written so far, by name.
inline std::vector<std::string> Markers(const std::filesystem::path& markers) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(markers))
    out.push_back(e.path().filename().string());
  return out;
}

// Steps of a fake app-server turn: a tool call of the model, the turn's start and its end.
inline base::json::Object ToolCall(const std::string& id, const std::string& tool, base::json::Object args) {
  namespace j = base::json;
  return j::Object{{"request", "item/tool/call"},
                   {"params", j::Object{{"threadId", "${threadId}"},
                                        {"turnId", "${turnId}"},
                                        {"callId", id},
                                        {"tool", tool},
                                        {"arguments", std::move(args)}}}};
}
inline base::json::Object Started() {
  namespace j = base::json;
  return j::Object{{"notify", "turn/started"},
                   {"params", j::Object{{"threadId", "${threadId}"},
                                        {"turn", j::Object{{"id", "${turnId}"}, {"status", "inProgress"}}}}}};
}
inline base::json::Object Completed(const std::string& status) {
  namespace j = base::json;
  return j::Object{
      {"notify", "turn/completed"},
      {"params",
       j::Object{{"turn", j::Object{{"id", "${turnId}"}, {"threadId", "${threadId}"}, {"status", status}}}}}};
}

// A Codex app-server over a loopback WebSocket whose successive turns answer the given
// final messages, each turn completed with a usage report; or, given Turns, run the given
// steps (the last list repeats).
class FakeModel {
 public:
  struct Turns {
    std::vector<base::json::Array> steps;
  };
  // The steps of a turn whose final message is text.
  static base::json::Array AnswerSteps(const std::string& text) {
    namespace j = base::json;
    return j::Array{
        j::Object{{"respond", j::Object{}}},
        j::Object{{"notify", "item/completed"},
                  {"params", j::Object{{"turnId", "${turnId}"},
                                       {"item", j::Object{{"type", "agentMessage"}, {"text", text}}}}}},
        j::Object{{"notify", "thread/tokenUsage/updated"},
                  {"params", j::Object{{"turnId", "${turnId}"},
                                       {"tokenUsage", j::Object{{"last", j::Object{{"inputTokens", 7},
                                                                                   {"outputTokens", 3},
                                                                                   {"totalTokens", 10}}}}}}}},
        Completed("completed")};
  }

  explicit FakeModel(const std::vector<std::string>& answers, const std::string& log_path = {})
      : FakeModel(AnswerTurns(answers), log_path) {}
  explicit FakeModel(const Turns& turns, const std::string& log_path = {}) {
    namespace j = base::json;
    j::Array rules;
    for (const j::Array& steps : turns.steps) rules.push_back(j::Object{{"steps", steps}});
    j::Object thread_result{
        {"thread", j::Object{{"id", "thread-${seq}"}}}, {"model", "fake-model"}, {"modelProvider", "fake"}};
    j::Object methods{{"thread/start", j::Object{{"result", std::move(thread_result)}}}};
    if (!rules.empty()) methods.Set("turn/start", std::move(rules));
    auto server =
        base::testkit::FakeAppServer::FromScript(JSONText(j::Object{{"methods", std::move(methods)}}));
    EXPECT_TRUE(server) << server.error().text();
    engine_ = std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server));
    if (!log_path.empty()) engine_->SetLog(log_path);
    ws_ = std::make_unique<base::testkit::FakeAppServerWebSocket>(engine_);
  }
  std::string url() const { return ws_->url(); }

 private:
  static Turns AnswerTurns(const std::vector<std::string>& answers) {
    Turns turns;
    for (const std::string& text : answers) turns.steps.push_back(AnswerSteps(text));
    return turns;
  }

  std::shared_ptr<base::testkit::FakeAppServer> engine_;
  std::unique_ptr<base::testkit::FakeAppServerWebSocket> ws_;
};

inline skill::Dispatch CodingDispatch(std::string tool, base::json::Object args,
                                      std::string dispatch_id = "d-1", std::string user = "u-1") {
  skill::Dispatch d;
  d.enterprise_code = "ent-1";
  d.user_id = std::move(user);
  d.instance_code = "desk-1";
  d.tool_name = std::move(tool);
  d.arguments = std::move(args);
  d.dispatch_id = std::move(dispatch_id);
  return d;
}

// Records below a store directory of the state root.
inline std::size_t StoreEntries(const std::filesystem::path& store) {
  if (!std::filesystem::exists(store)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store)) ++n;
  return n;
}

}  // namespace veskcore::codingagent::testing
