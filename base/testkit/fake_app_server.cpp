/*
 * Plays a scripted server that speaks JSON lines. FromScript turns the script into rules per
 * method; Serve reads lines and hands each request to a worker thread, where Run picks the rule
 * for this call, fills its placeholders and plays its steps. AnswerCloud sends one request through
 * the same Run without a connection and folds the notifications into a single answer. Call counts
 * and connection state are shared under mu, while write_mu keeps output lines whole. The remaining
 * code starts the server as a child process and reads back the log it writes.
 */
#include "base/testkit/fake_app_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_root.h"

extern char** environ;

namespace base::testkit {
namespace {

namespace j = base::json;

// How long a step waits for the client (a tool answer, an interrupt) before giving up.
constexpr auto kClientWait = std::chrono::seconds(60);

// Returns the source text of v, so line must be the very text v was parsed from. Ids keep their
// spelling this way: 7, 7.0 and "7" stay three different ids.
std::string RawOf(const j::Value& v, std::string_view line) {
  return std::string(line.substr(v.source_begin(), v.source_end() - v.source_begin()));
}

std::string Compact(const j::Value& v) {
  auto s = j::WriteAsIs(v);
  return s ? *s : std::string("null");
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that contains from is not replaced
  // again and the loop ends. from must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Fills "${name}" placeholders inside every string of a value.
j::Value Fill(const j::Value& v, const std::map<std::string, std::string>& vars) {
  if (const std::string* s = v.IfString()) {
    std::string out = *s;
    // Names are filled in map order, so an inserted value can itself be filled by a later name:
    // "${seq}" inside message is replaced, as "message" sorts before "seq". Unknown placeholders
    // stay as they are.
    for (const auto& [k, val] : vars) ReplaceAll(out, "${" + k + "}", val);
    return out;
  }
  if (const j::Array* a = v.IfArray()) {
    j::Array out;
    for (const auto& item : *a) out.push_back(Fill(item, vars));
    return out;
  }
  if (const j::Object* o = v.IfObject()) {
    j::Object out;
    // Only values are filled; a placeholder in a key is kept as text.
    for (const auto& m : *o) out.AppendUnique(m.key, Fill(m.value, vars));
    return out;
  }
  return v;
}

// The member at a dotted path ("a.b.0.c"), or null.
const j::Value* AtPath(const j::Value& root, std::string_view path) {
  const j::Value* cur = &root;
  // An empty path gives the root itself. A step that finds nothing sets cur to null, which ends
  // the loop and is the result.
  while (!path.empty() && cur) {
    auto dot = path.find('.');
    std::string key(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (const j::Object* o = cur->IfObject()) {
      cur = o->Find(key);
    } else if (const j::Array* a = cur->IfArray()) {
      char* end = nullptr;
      unsigned long i = std::strtoul(key.c_str(), &end, 10);
      // The index must use up the whole key and lie inside the array: in a list of two, "1" finds
      // the second item, while "2" and "1a" give null.
      cur = (end && *end == 0 && i < a->size()) ? &(*a)[i] : nullptr;
    } else {
      cur = nullptr;
    }
  }
  return cur;
}

// The "selector" of the first object anywhere in v whose "text" equals text.
std::optional<std::string> SelectorForText(const j::Value& v, std::string_view text) {
  if (const j::Object* o = v.IfObject()) {
    const std::string* t = o->FindString("text");
    const std::string* sel = o->FindString("selector");
    // An object's own pair is tried before its members, so the outermost match on a branch wins. A
    // matching text without a selector does not stop the search.
    if (t && sel && *t == text) return *sel;
    for (const auto& m : *o) {
      if (auto found = SelectorForText(m.value, text)) return found;
    }
  } else if (const j::Array* a = v.IfArray()) {
    for (const auto& item : *a) {
      if (auto found = SelectorForText(item, text)) return found;
    }
  }
  return std::nullopt;
}

// One scripted way to answer a call. When both result and error are set, AnswerLine sends the
// error.
struct Rule {
  std::optional<j::Value> result;
  std::optional<j::Value> error;
  std::string id_as;  // "", "string", "float", "unknown"
  // Holds back only the answer Run sends by itself; a "respond" step still sends it.
  bool no_response = false;
  std::vector<j::Value> steps;
  std::optional<j::Object> message;  // how ${message} is computed
};

// Only a rule that is not an object is refused. Members not looked up here are ignored without an
// error, so a misspelt name leaves its field at the default.
Result<Rule> ParseRule(const j::Value& v) {
  const j::Object* o = v.IfObject();
  if (!o) return Fail("fake_app_server_script_invalid:rule_not_object");
  Rule r;
  if (const j::Value* x = o->Find("result")) r.result = *x;
  if (const j::Value* x = o->Find("error")) r.error = *x;
  if (const std::string* x = o->FindString("id_as")) r.id_as = *x;
  if (auto x = o->FindBool("no_response")) r.no_response = *x;
  if (const j::Array* x = o->FindArray("steps")) r.steps = *x;
  if (const j::Object* x = o->FindObject("message")) r.message = *x;
  return r;
}

}  // namespace

// The parsed script and the state of running requests. The rules are filled in by FromScript and
// only read afterwards, which is why request threads may use them without holding mu.
struct FakeAppServer::Impl {
  std::map<std::string, std::vector<Rule>> methods;
  std::optional<Rule> unknown;
  std::vector<j::Value> on_start;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<std::string, int> calls;  // per method
  int turns = 0;
  // One connection's state (guarded by mu, like the rest).
  struct Conn {
    FakeLineIO* io = nullptr;
    int server_ids = 0;
    // An entry without a line means the request was sent and its answer is still awaited.
    std::map<std::string, std::optional<std::string>> server_answers;  // raw id → raw line
    std::vector<std::string> interrupted;                              // turn ids
    bool input_ended = false;
  };

  std::mutex write_mu;  // one line per write
  std::string log_path;
  std::mutex log_mu;

  void Log(const j::Object& record) {
    if (log_path.empty()) return;
    std::string line = Compact(record) + "\n";
    std::lock_guard lock(log_mu);
    // Opening, appending and closing for each record lets another process follow the log while the
    // server is still running.
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

  const Rule* Pick(const std::string& method, int n) {
    auto it = methods.find(method);
    if (it == methods.end() || it->second.empty()) return unknown ? &*unknown : nullptr;
    const auto& list = it->second;
    // Call n counts from 1 and the last rule repeats: with two rules, calls 1, 2 and 3 take
    // indexes 0, 1 and 1.
    return &list[std::min<std::size_t>(n - 1, list.size() - 1)];
  }

  bool Write(Conn* c, std::string_view bytes) {
    // Without a connection, as on the cloud path, output is dropped and counts as written.
    if (!c) return true;
    std::lock_guard lock(write_mu);
    return c->io->WriteRaw(bytes);
  }

  // The answer line of a request.
  static std::string AnswerLine(const Rule* rule, const std::string& raw_id, const j::Value& result,
                                bool has_result) {
    // The script can spoil the id on purpose: for a request with id 7, "string" answers "7",
    // "float" answers 7.0 and "unknown" answers a fixed number whatever was asked.
    std::string id = raw_id;
    if (rule && rule->id_as == "string") {
      id.clear();
      j::AppendString(id, raw_id);
    } else if (rule && rule->id_as == "float") {
      id = raw_id + ".0";
    } else if (rule && rule->id_as == "unknown") {
      id = "987654321";
    }
    std::string line = "{\"id\":" + id;
    if (rule && rule->error) {
      line += ",\"error\":" + Compact(*rule->error);
    } else {
      line += ",\"result\":" + (has_result ? Compact(result) : std::string("{}"));
    }
    line += "}\n";
    return line;
  }

  // What the cloud path gathers while the steps run. Collect stores the final message and usage
  // here, and AnswerCloud builds its one result from them.
  struct Turn {
    std::map<std::string, std::string> vars;
    std::string final_message;
    std::optional<j::Value> usage;
    std::string turn_id;
  };

  // Runs a request: its steps, with the answer where the script puts it.
  void Run(Conn* c, const std::string& method, const std::string& raw_id, const j::Value& params,
           Turn* cloud_turn, std::string* cloud_answer) {
    int n;
    std::map<std::string, std::string> vars;
    {
      std::lock_guard lock(mu);
      // Taking the call number and the turn number under one lock gives requests that run at once
      // distinct values. A new entry starts at 0, so the first call is 1.
      n = ++calls[method];
      if (method == "turn/start") vars["turnId"] = "turn-" + std::to_string(++turns);
    }
    vars["seq"] = std::to_string(n);
    const j::Object* p = params.IfObject();
    if (p) {
      if (const std::string* t = p->FindString("threadId")) vars["threadId"] = *t;
    }
    const Rule* rule = Pick(method, n);
    // The id is stored as well as signalled, so a turn that reaches its "wait_interrupt" step
    // after the interrupt arrived still finds it.
    if (method == "turn/interrupt" && p && c) {
      std::lock_guard lock(mu);
      if (const std::string* t = p->FindString("turnId")) c->interrupted.push_back(*t);
      cv.notify_all();
    }
    // Has to come before Fill, which puts the message into the result and later into the steps.
    if (rule && rule->message) vars["message"] = ComputeMessage(*rule->message, params);
    j::Value result = rule && rule->result ? Fill(*rule->result, vars) : j::Value(j::Object{});
    // A script may name the turn itself. Its id then replaces the generated one, so that the
    // steps, "wait_interrupt" among them, use the id the client was given.
    if (method == "turn/start") {
      if (const j::Value* id = AtPath(result, "turn.id"); id && id->IsString())
        vars["turnId"] = id->AsString();
    }
    if (!rule) {
      std::string line =
          "{\"id\":" + raw_id + R"(,"error":{"code":-32601,"message":"method not found"}})" + "\n";
      if (cloud_answer) *cloud_answer = line;
      Write(c, line);
      return;
    }
    // The answer is built once, before any step runs, so a later "respond" sends the same text
    // whatever the steps do to vars.
    std::string answer = AnswerLine(rule, raw_id, result, true);
    if (cloud_answer) *cloud_answer = answer;
    if (cloud_turn) {
      cloud_turn->turn_id = vars["turnId"];
      cloud_turn->vars = vars;
    }
    bool answered = rule->no_response;
    bool has_respond = false;
    // A "respond" among these steps decides when the answer goes out; without one it is sent
    // before the first step.
    for (const auto& s : rule->steps) {
      if (s.IsObject() && s.AsObject().Contains("respond")) has_respond = true;
    }
    if (!has_respond && !answered) {
      Write(c, answer);
      answered = true;
    }
    for (const auto& step : rule->steps) {
      // A step that returns false ends this request only; other requests keep running on their own
      // threads.
      if (!RunStep(c, step, vars, answer, cloud_turn)) return;
    }
  }

  std::string ComputeMessage(const j::Object& how, const j::Value& params) {
    std::string prompt;
    if (const j::Value* t = AtPath(params, "input.0.text"); t && t->IsString()) prompt = t->AsString();
    // A fixed text wins over "echo", and "echo" over "selector_for_text".
    if (const std::string* text = how.FindString("text")) return *text;
    auto parsed = j::Read(prompt);
    // A prompt may put a label line before its JSON document.
    if (!parsed) {
      // Takes the span from the first '{' to the last '}': a prompt of Input: {"n":5} is parsed as
      // {"n":5}.
      const auto open = prompt.find('{'), close = prompt.rfind('}');
      if (open != std::string::npos && close != std::string::npos && close > open)
        parsed = j::Read(std::string_view(prompt).substr(open, close - open + 1));
    }
    if (const std::string* path = how.FindString("echo")) {
      // An empty path echoes the whole prompt, JSON or not. Otherwise a string found at the path
      // comes back without quotes and any other value as compact JSON, so path "n" in {"n":5}
      // gives 5.
      if (path->empty()) return prompt;
      if (!parsed) return {};
      const j::Value* v = AtPath(*parsed, *path);
      if (!v) return {};
      return v->IsString() ? v->AsString() : Compact(*v);
    }
    if (const std::string* text = how.FindString("selector_for_text")) {
      if (!parsed) return {};
      return SelectorForText(*parsed, *text).value_or("");
    }
    return {};
  }

  // False when the request's handling ends here (stall, close, exit).
  bool RunStep(Conn* c, const j::Value& step_value, std::map<std::string, std::string>& vars,
               const std::string& answer, Turn* cloud_turn) {
    const j::Object* step = step_value.IfObject();
    // The checks below run in order and the first member that matches decides the kind of step. A
    // step that is no object or matches none is passed over and the request goes on.
    if (!step) return true;
    if (step->Contains("respond")) {
      Write(c, answer);
      return true;
    }
    if (const std::string* method = step->FindString("notify")) {
      j::Value params = step->Find("params") ? Fill(*step->Find("params"), vars) : j::Value(j::Object{});
      // On the cloud path this is the notification's whole effect, since Write drops it there.
      if (cloud_turn) Collect(*cloud_turn, *method, params);
      Write(c, "{\"method\":" + Compact(j::Value(*method)) + ",\"params\":" + Compact(params) + "}\n");
      return true;
    }
    if (const std::string* method = step->FindString("request")) {
      // With no connection nobody could answer, so the step is skipped.
      if (!c) return true;
      j::Value params = step->Find("params") ? Fill(*step->Find("params"), vars) : j::Value(j::Object{});
      std::string id;
      {
        std::lock_guard lock(mu);
        // Generated ids count per connection from 1001. The counter moves on even when the script
        // supplies its own id.
        id = std::to_string(1000 + ++c->server_ids);
        // A script may give the id as JSON text of any type ("\"call-a\"", "7.0").
        if (const std::string* raw_id = step->FindString("id")) id = *raw_id;
        // Cleared before the request is written: a quick answer cannot be overwritten, and an old
        // answer under the same scripted id does not count for this request.
        c->server_answers[id] = std::nullopt;
      }
      Write(c, "{\"id\":" + id + ",\"method\":" + Compact(j::Value(*method)) +
                   ",\"params\":" + Compact(params) + "}\n");
      // A missing "wait" is an empty optional, which does not equal false, so a step waits unless
      // the script says "wait": false.
      if (step->FindBool("wait") == false) return true;
      std::unique_lock lock(mu);
      cv.wait_for(lock, kClientWait, [&] { return c->server_answers[id].has_value() || c->input_ended; });
      // A time-out does not stop the request: after 60 seconds without an answer the next step
      // runs. Only the end of the input ends it.
      return !c->input_ended;
    }
    if (const j::Value* raw = step->Find("raw"); raw && raw->IsString()) {
      // Sent as it stands, with no placeholders filled and no newline added, so a script can send
      // broken or joined lines.
      Write(c, raw->AsString());
      return true;
    }
    if (const j::Array* parts = step->FindArray("raw_parts")) {
      // Each part is its own write, so a line reaches the client in pieces.
      std::lock_guard lock(write_mu);
      for (const auto& part : *parts) {
        // The lock is held over the pauses, so no other request's line lands between two parts.
        // WriteRaw is called directly because Write would lock write_mu a second time and hang.
        if (c && part.IsString()) c->io->WriteRaw(part.AsString());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    }
    if (const j::Number* ms = step->FindNumber("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms->AsInt64().value_or(0)));
      return true;
    }
    if (step->Contains("wait_interrupt")) {
      if (!c) return true;
      std::string turn = vars["turnId"];
      std::unique_lock lock(mu);
      // Gives up after kClientWait as well; the following steps then run as if the interrupt had
      // come.
      cv.wait_for(lock, kClientWait, [&] {
        return c->input_ended ||
               std::find(c->interrupted.begin(), c->interrupted.end(), turn) != c->interrupted.end();
      });
      return !c->input_ended;
    }
    if (step->Contains("stall")) {
      if (!c) return false;
      std::unique_lock lock(mu);
      // There is no time limit here: only the end of the input, set by Serve, releases this
      // thread.
      cv.wait(lock, [&] { return c->input_ended; });
      return false;
    }
    if (step->Contains("close")) {
      if (c) {
        std::lock_guard lock(write_mu);
        c->io->CloseOutput();
      }
      return false;
    }
    if (const j::Object* exit = step->FindObject("exit")) {
      // An empty "exit" object means status 1 and no error text.
      int status = 1;
      if (const j::Number* s = exit->FindNumber("status"))
        status = static_cast<int>(s->AsInt64().value_or(1));
      std::string text;
      if (const std::string* t = exit->FindString("stderr")) text = *t;
      if (c) {
        std::lock_guard lock(write_mu);
        c->io->Exit(status, text);
      }
      return false;
    }
    if (const j::Object* repeat = step->FindObject("repeat")) {
      int64_t count = repeat->FindNumber("count") ? repeat->FindNumber("count")->AsInt64().value_or(0) : 0;
      const j::Array* steps = repeat->FindArray("steps");
      for (int64_t i = 0; steps && i < count; ++i) {
        // i counts from 1 and lives in the request's shared vars: an inner repeat or flood
        // overwrites it, and its last value stays visible to the steps that follow.
        vars["i"] = std::to_string(i + 1);
        for (const auto& inner : *steps) {
          // An inner step that ends the request ends it through all enclosing repeats.
          if (!RunStep(c, inner, vars, answer, cloud_turn)) return false;
        }
      }
      return true;
    }
    if (const j::Object* flood = step->FindObject("flood")) {
      std::string method =
          flood->FindString("method") ? *flood->FindString("method") : "item/agentMessage/delta";
      int64_t count = flood->FindNumber("count") ? flood->FindNumber("count")->AsInt64().value_or(0) : 0;
      const j::Value* raw_params = flood->Find("params");
      // Works like repeating one notification, with "${i}" filled anew each time, but Collect is
      // not called, so a flood leaves the cloud turn's message and usage alone.
      for (int64_t i = 0; i < count; ++i) {
        vars["i"] = std::to_string(i + 1);
        j::Value params = raw_params ? Fill(*raw_params, vars) : j::Value(j::Object{});
        Write(c, "{\"method\":" + Compact(j::Value(method)) + ",\"params\":" + Compact(params) + "}\n");
      }
      return true;
    }
    if (const j::Number* bytes = step->FindNumber("huge_line")) {
      std::string line = "{\"method\":\"huge\",\"params\":\"";
      // The number counts only the padding. The text around it adds 30 bytes with the newline, so
      // 100 makes a line of 130 bytes.
      line.append(bytes->AsInt64().value_or(0), 'a');
      line += "\"}\n";
      Write(c, line);
      return true;
    }
    return true;
  }

  // The cloud's view of a turn: its last agent message and usage.
  void Collect(Turn& turn, const std::string& method, const j::Value& params) {
    if (method == "item/completed") {
      const j::Value* type = AtPath(params, "item.type");
      const j::Value* text = AtPath(params, "item.text");
      if (type && type->IsString() && type->AsString() == "agentMessage" && text && text->IsString()) {
        // Each completed agent message replaces the one before, so the last one counts.
        turn.final_message = text->AsString();
      }
    } else if (method == "thread/tokenUsage/updated") {
      if (const j::Value* last = AtPath(params, "tokenUsage.last")) turn.usage = *last;
    } else if (method == "turn/completed") {
      // A missing or empty usage object leaves the figures from an earlier token usage update in
      // place.
      if (const j::Value* usage = AtPath(params, "usage");
          usage && usage->IsObject() && !usage->AsObject().empty()) {
        turn.usage = *usage;
      }
    }
  }
};

FakeAppServer::FakeAppServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
FakeAppServer::~FakeAppServer() = default;

Result<std::unique_ptr<FakeAppServer>> FakeAppServer::FromScript(std::string_view json) {
  auto v = j::Read(json);
  if (!v) return Fail("fake_app_server_script_invalid", v.error());
  const j::Object* o = v->IfObject();
  if (!o) return Fail("fake_app_server_script_invalid:not_object");
  auto impl = std::make_unique<Impl>();
  if (const j::Object* methods = o->FindObject("methods")) {
    for (const auto& m : *methods) {
      std::vector<Rule> rules;
      // A method takes either a single rule or a list with one rule per call. One bad rule fails
      // the whole script.
      if (const j::Array* list = m.value.IfArray()) {
        for (const auto& r : *list) {
          auto rule = ParseRule(r);
          if (!rule) return Fail(rule.error());
          rules.push_back(std::move(*rule));
        }
      } else {
        auto rule = ParseRule(m.value);
        if (!rule) return Fail(rule.error());
        rules.push_back(std::move(*rule));
      }
      impl->methods[m.key.str()] = std::move(rules);
    }
  }
  if (const j::Value* u = o->Find("unknown")) {
    auto rule = ParseRule(*u);
    if (!rule) return Fail(rule.error());
    impl->unknown = std::move(*rule);
  }
  if (const j::Array* s = o->FindArray("on_start")) impl->on_start = *s;
  // The methods every client calls answer sensibly unless the script says otherwise;
  // a scripted rule without result or error gets the default result.
  auto defaults = [&](const char* method, const char* result) {
    // Creates the entry when the script has none, so these methods do not fall through to the
    // unknown rule.
    auto& rules = impl->methods[method];
    if (rules.empty()) rules.emplace_back();
    for (Rule& r : rules) {
      // The placeholders stay in the stored result and are filled on each call: the first
      // thread/start answers with "thread-1", the second with "thread-2".
      if (!r.result && !r.error) r.result = *j::Read(result);
    }
  };
  defaults("initialize", R"({"userAgent":"fake_app_server"})");
  defaults("thread/start",
           R"({"thread":{"id":"thread-${seq}"},"model":"fake-model","modelProvider":"fake"})");
  defaults("turn/interrupt", "{}");
  defaults("turn/start", R"({"turn":{"id":"${turnId}"}})");
  return std::unique_ptr<FakeAppServer>(new FakeAppServer(std::move(impl)));
}

// Log looks at the path without a lock, so set it before serving starts.
void FakeAppServer::SetLog(std::string path) {
  log_path_ = path;
  impl_->log_path = std::move(path);
}

void FakeAppServer::LogStart(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::vector<std::string>& env) {
  j::Array a, e;
  for (const auto& s : argv) a.push_back(s);
  for (const auto& s : env) e.push_back(s);
  // The "kind" member tells this record from the received lines when FakeAppServerLog::Read sorts
  // them.
  impl_->Log(j::Object{{"kind", "start"}, {"argv", std::move(a)}, {"cwd", cwd}, {"env", std::move(e)}});
}

void FakeAppServer::Serve(FakeLineIO& io) {
  Impl& s = *impl_;
  Impl::Conn conn{.io = &io};
  std::map<std::string, std::string> vars;
  for (const auto& step : s.on_start) {
    // These steps run on the calling thread before any line is read, and one that returns false
    // ends the whole connection.
    if (!s.RunStep(&conn, step, vars, {}, nullptr)) return;
  }
  // Requests run concurrently (a turn may wait for an interrupt that comes later), on
  // pooled threads: a job goes to an idle worker reserved for it, or to a new one.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  bool done = false;
  std::list<std::thread> workers;
  auto worker = [&] {
    std::unique_lock lock(pool_mu);
    for (;;) {
      // The queue is looked at before done, so requests read before the input ended are still run.
      if (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
        continue;
      }
      if (done) return;
      ++idle;  // taken back by the submitter that hands this worker a job
      pool_cv.wait(lock, [&] { return !jobs.empty() || done; });
    }
  };
  auto submit = [&](std::function<void()> job) {
    std::lock_guard lock(pool_mu);
    jobs.push_back(std::move(job));
    if (idle > 0) {
      // The count drops here, under the lock, rather than when the worker wakes. With one idle
      // worker, two quick requests therefore wake that one and start a second thread, instead of
      // both counting on the same worker.
      --idle;
      pool_cv.notify_one();
    } else {
      workers.emplace_back(worker);
    }
  };
  while (auto line = io.ReadLine()) {
    s.Log(j::Object{{"kind", "received"}, {"line", *line}});
    auto v = j::Read(*line);
    // A line that is not a JSON object is already logged by now and gets no answer.
    if (!v || !v->IsObject()) continue;
    const j::Object& msg = v->AsObject();
    const j::Value* id = msg.Find("id");
    const std::string* method = msg.FindString("method");
    // An id with a method is a request; an id alone answers a request of ours. A method alone is a
    // notification, which is only logged.
    if (id && method) {
      std::string raw_id = RawOf(*id, *line);
      j::Value params = msg.Find("params") ? *msg.Find("params") : j::Value();
      std::string m = *method;
      // The job gets copies of the id, method and parameters because line and v are gone on the
      // next pass. conn may be held by reference, as all workers are joined before Serve returns.
      submit([&s, &conn, m, raw_id, params] { s.Run(&conn, m, raw_id, params, nullptr, nullptr); });
    } else if (id) {
      std::lock_guard lock(s.mu);
      // The raw text of the id is the key, so the client must send it back in the same spelling: a
      // request with id 7.0 is not answered by 7.
      conn.server_answers[RawOf(*id, *line)] = *line;
      s.cv.notify_all();
    }
  }
  {
    std::lock_guard lock(s.mu);
    // Must happen before the joins below: it releases the steps that wait for the client, and a
    // stalled request would otherwise block its worker for good.
    conn.input_ended = true;
    s.cv.notify_all();
  }
  {
    std::lock_guard lock(pool_mu);
    done = true;
    pool_cv.notify_all();
  }
  for (auto& w : workers) w.join();
}

std::string FakeAppServer::AnswerCloud(std::string_view body) {
  Impl& s = *impl_;
  s.Log(j::Object{{"kind", "received"}, {"line", std::string(body)}});
  auto v = j::Read(body);
  if (!v || !v->IsObject()) return R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})";
  const j::Object& msg = v->AsObject();
  std::string raw_id = msg.Find("id") ? RawOf(*msg.Find("id"), body) : "null";
  std::string method = msg.FindString("method") ? *msg.FindString("method") : "";
  j::Value params = msg.Find("params") ? *msg.Find("params") : j::Value();
  Impl::Turn turn;
  std::string answer;
  // Runs all steps on this thread before returning, so pauses in the script delay the cloud's
  // answer.
  s.Run(nullptr, method, raw_id, params, &turn, &answer);
  auto parsed = j::Read(answer);
  j::Object out{{"jsonrpc", "2.0"}};
  // Built with the id of the request itself, so "id_as" has no effect on this path.
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":" + raw_id;
  if (parsed && parsed->IsObject()) {
    if (const j::Value* e = parsed->AsObject().Find("error")) return text + ",\"error\":" + Compact(*e) + "}";
  }
  if (method != "turn/start") {
    const j::Value* r = parsed && parsed->IsObject() ? parsed->AsObject().Find("result") : nullptr;
    return text + ",\"result\":" + (r ? Compact(*r) : std::string("null")) + "}";
  }
  // A final message that is JSON goes back as that value, other text as a string.
  j::Value structured = turn.final_message;
  // Only objects and arrays are unpacked: {"a":1} goes back as an object, while a message of 5
  // stays the string "5".
  if (auto asJson = j::Read(turn.final_message); asJson && (asJson->IsObject() || asJson->IsArray())) {
    structured = std::move(*asJson);
  }
  j::Object result{{"turn", j::Object{{"id", turn.turn_id}}},
                   {"structuredOutput", std::move(structured)},
                   {"usage", turn.usage.value_or(j::Value(j::Object{}))}};
  return text + ",\"result\":" + Compact(result) + "}";
}

void ServeCloudCodexRpc(FakeCloud& cloud, std::shared_ptr<FakeAppServer> server) {
  // The handler holds its own shared pointer, so the server lives at least as long as the handler.
  // Requests with another method or path are left unanswered here.
  cloud.OnMatch([server](const LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.method != "POST" || rq.path != kCloudCodexRpcPath) return std::nullopt;
    return Answer::Json(200, server->AnswerCloud(rq.body));
  });
}

// --- log ---

FakeAppServerLog FakeAppServerLog::Read(const std::string& path) {
  FakeAppServerLog out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto v = j::Read(line);
    // Skips what does not parse, such as a last record that is still being written. A log that
    // does not exist yet gives an empty result.
    if (!v || !v->IsObject()) continue;
    const j::Object& o = v->AsObject();
    const std::string* kind = o.FindString("kind");
    if (!kind) continue;
    if (*kind == "start") {
      // Several start records add up in argv and env, while cwd keeps the latest.
      if (const j::Array* a = o.FindArray("argv")) {
        for (const auto& s : *a) out.argv.push_back(s.IsString() ? s.AsString() : "");
      }
      if (const j::Array* a = o.FindArray("env")) {
        for (const auto& s : *a) out.env.push_back(s.IsString() ? s.AsString() : "");
      }
      if (const std::string* c = o.FindString("cwd")) out.cwd = *c;
    } else if (*kind == "received") {
      if (const std::string* l = o.FindString("line")) out.received.push_back(*l);
    }
  }
  return out;
}

std::vector<j::Object> FakeAppServerLog::Requests(std::string_view method) const {
  std::vector<j::Object> out;
  for (const auto& line : received) {
    auto v = j::Read(line);
    if (!v || !v->IsObject()) continue;
    const std::string* m = v->AsObject().FindString("method");
    // Only the method is compared, so notifications of that name are returned too, in the order
    // received.
    if (m && *m == method) out.push_back(v->AsObject());
  }
  return out;
}

bool WaitForLogged(const std::string& log_path, std::string_view needle, std::size_t n,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t count = 0;
    for (const auto& line : FakeAppServerLog::Read(log_path).received) {
      // Counts matching lines, not occurrences: a line that holds the needle twice counts once.
      // The whole log is read again on each pass.
      if (line.find(needle) != std::string::npos) ++count;
    }
    if (count >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// --- child process ---

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& dir) {
  int in[2], out[2];
  // The flag matters most for the write end of in: a child that inherited it would keep its own
  // input open and not see the end after CloseStdin.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "PipedChild: pipe: %s\n", std::strerror(errno));
    std::abort();
  }
  // Errors go to a file instead of a pipe, so the child cannot block on a full pipe that nobody
  // reads, and Stderr can look at any time until the destructor removes it.
  std::string tmpl = TempRoot() + "/tessiva-child-stderr-XXXXXX";
  int err = ::mkstemp(tmpl.data());
  // mkstemp has replaced the X's in tmpl by now, so the path must be copied after the call.
  stderr_path_ = tmpl;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // When no file could be made, the child keeps writing to this process's standard error.
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // env is the complete environment; nothing is inherited unless the caller passes it, as
  // StartFakeAppServer does.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (err >= 0) ::close(err);
  if (rc != 0) {
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    std::fprintf(stderr, "PipedChild: cannot start %s: %s\n", program.c_str(), std::strerror(rc));
    std::abort();
  }
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  // A child that is gone must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

PipedChild::~PipedChild() {
  // The kill comes first, since Wait has no time limit and would otherwise last until the child
  // chose to end.
  Kill();
  if (!reaped_) (void)Wait();
  CloseStdin();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
}

void PipedChild::CloseStdin() {
  std::lock_guard lock(mu_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // The -1 makes a second call harmless; without it the destructor could close a number that has
  // since been given to another file.
  stdin_fd_ = -1;
}

void PipedChild::Kill() {
  // Signals the whole group, and only before the child is reaped, as its id may belong to another
  // process afterwards.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

int PipedChild::Wait() {
  int status = 0;
  // Waits again when a signal handler interrupts the call.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGTERM, 15, gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string PipedChild::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FakeAppServerProgram() {
  std::error_code ec;
  // The program is looked for beside the running binary's directory: /b/tests/some_test leads to
  // /b/bin/fake_app_server.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "fake_app_server").string();
}

std::unique_ptr<PipedChild> StartFakeAppServer(const std::string& dir, std::string_view script,
                                               const std::string& log_path,
                                               const std::vector<std::string>& extra_env) {
  std::string script_path = (std::filesystem::path(dir) / "script.json").string();
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the child starts and opens it.
  std::ofstream(script_path, std::ios::trunc) << script;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kFakeAppServerScriptEnv) + "=" + script_path);
  env.push_back(std::string(kFakeAppServerLogEnv) + "=" + log_path);
  for (const auto& e : extra_env) env.push_back(e);
  return std::make_unique<PipedChild>(FakeAppServerProgram(),
                                      std::vector<std::string>{"app-server", "--stdio"}, env, dir);
}

}  // namespace base::testkit
