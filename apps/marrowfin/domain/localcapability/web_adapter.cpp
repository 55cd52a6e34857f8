/*
 * Drives a browser session through the steps of a robot definition and collects what the run
 * learns about the record it touches. StartSession has to succeed first, because observing,
 * resolving, executing and verifying use the session with no null check. ResolveElement turns a
 * locator into metadata, and Execute hands that metadata either to a programmatic step or to the
 * replay of a recorded action. Members carry facts between steps: the before record, stable
 * identity and commit receipt of earlier steps become inputs of a later verify_record. A captcha
 * sets pausedForInteraction, after which StopSession leaves the browser alone so the run can be
 * resumed.
 */
#include "apps/marrowfin/domain/localcapability/web_adapter.h"

#include <set>

#include "base/json/record.h"
#include "base/json/string_member.h"
#include "base/text.h"
#include "software_robot/runtime.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {

namespace sr = software_robot;
using namespace std::chrono_literals;

namespace {

// A locator that sets one of these is looked up by the session's own element search and not only
// by CSS selector; asksForProgrammaticResolution decides what counts as set.
constexpr std::string_view kProgrammaticKeys[] = {
    "step_kind", "field_label",           "button_text",   "row_key_parameter", "placeholder",
    "menu_text", "skip_if_authenticated", "extract_table", "optional"};
constexpr auto kReadyTimeout = 15s;
constexpr auto kLoginWait = 120s;
constexpr auto kPoll = 200ms;
// The white-box wait applies after a programmatic lookup has already failed, the recorded wait to
// plain selectors. Polling every 200 ms, 1200 ms leaves room for about six more looks after the
// immediate first one, 2500 ms for about twelve.
constexpr auto kWhiteBoxSelectorWait = 1200ms;
constexpr auto kRecordedSelectorWait = 2500ms;
constexpr auto kStateWait = 8s;

using base::json::TrimmedString;
bool flagOf(const json::Object& o, std::string_view key) { return boolValue(o.Find(key)); }

json::Object mapObject(const StringMap& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}
json::Array textArray(const std::vector<std::string>& v) { return json::Array(v.begin(), v.end()); }

// True only for an entry that exists and is true. This is what separates a field the caller wants
// emptied from one the caller did not mention.
bool provided(const NormalizedCapabilityInput& in, const std::string& name) {
  auto it = in.provided_patch_fields.find(name);
  return it != in.provided_patch_fields.end() && it->second;
}
// Returns "" both for a missing field and for one set to empty, so callers ask provided() first.
std::string patchValue(const NormalizedCapabilityInput& in, const std::string& name) {
  auto it = in.patch_values.find(name);
  return it == in.patch_values.end() ? "" : it->second;
}
// Takes the first non-empty value in the map's own order, which need not be the order of the
// contract's fields.
std::string firstValue(const StringMap& m) {
  for (const auto& [k, v] : m) {
    if (!v.empty()) return v;
  }
  return "";
}

// Filling a parameter with one of these names makes Execute inspect the page for a captcha before
// a following click.
bool isPasswordName(std::string_view n) { return n == "login_password" || n == "密码" || n == "登录密码"; }

// Contract field attributes copied into a step ("allow_empty", "control_type", ...).
void addFieldAttributes(json::Object& o, const ContractFieldSpec& f) {
  o.Set("allow_empty", f.allow_empty);
  o.Set("control_type", f.control_type);
  o.Set("form_scope", f.form_scope);
  if (!f.aliases.empty()) o.Set("label_aliases", textArray(f.aliases));
}

// An empty before record is passed on as a null pointer, which marks that no earlier state of the
// record was read.
json::Array expectedFields(const CapabilityContract& c, const NormalizedCapabilityInput& in,
                           const json::Object& before) {
  json::Array out;
  for (const StringMap& m : BuildExpectedFieldsForVerification(c, in, before.empty() ? nullptr : &before)) {
    out.emplace_back(mapObject(m));
  }
  return out;
}

}  // namespace

// Order is priority here, since existsAnySelector stops at the first candidate the page contains.
// A blank selector gives an empty list, which later reads as not found without asking the page.
std::vector<std::string> candidateWebSelectors(std::string_view selector) {
  const std::string s = base::TrimSpace(selector);
  std::vector<std::string> out;
  if (s.empty()) return out;
  auto has = [&](const std::string& t) { return std::find(out.begin(), out.end(), t) != out.end(); };
  auto add = [&](std::string_view text) {
    const std::string t = base::TrimSpace(text);
    if (t.empty() || has(t)) return;
    out.push_back(t);
    // Also offers the selector without its outer wrapper, for pages where that wrapper is
    // different. "body>div>main" adds "main"; "body>div:nth-of-type(1)>main" matches only the
    // first prefix and adds "main" as well. The shortened text is not shortened again.
    for (std::string_view prefix : {"body>div:nth-of-type(1)>", "body>div>"}) {
      if (t.starts_with(prefix)) {
        const std::string rest = t.substr(prefix.size());
        if (!rest.empty() && !has(rest)) out.push_back(rest);
      }
    }
  };
  // The caller must have found the text first: std::string::replace throws out_of_range when find
  // returns npos.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string r = s;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  if (s.find("aside>ul>li:nth-of-type(4)") != std::string::npos) {
    add(replaced("aside>ul>li:nth-of-type(4)", "aside>ul>li:nth-of-type(3)"));
  }
  if (s.find("aside>ul>li:nth-of-type(3)") != std::string::npos) {
    add(replaced("aside>ul>li:nth-of-type(3)", "aside>ul>li:nth-of-type(2)"));
  }
  add(s);
  constexpr std::string_view kItem = ">ul>li:nth-of-type(";
  // For "body>div>nav>ul>li:nth-of-type(2)>ul>li:nth-of-type(5)>div" this adds the same path
  // without the final ">div", so the list item itself can match when its inner div is gone.
  if (s.find(kItem) != std::string::npos && s.ends_with(">div")) add(s.substr(0, s.size() - 4));
  const size_t last = s.rfind(kItem);
  // Needs two list levels, which holds when the first and last match differ. In the example above
  // it adds the parent item "body>div>nav>ul>li:nth-of-type(2)". With the prefix-free forms that
  // makes six candidates in all.
  if (last != std::string::npos && last > 0 && s.find(kItem) != last) add(s.substr(0, last));
  return out;
}

// Null, an empty string and false count as unset. Other values count as set, including a string of
// blanks or the number 0.
bool asksForProgrammaticResolution(const json::Object& properties) {
  for (std::string_view key : kProgrammaticKeys) {
    const json::Value* v = properties.Find(key);
    if (!v || v->IsNull()) continue;
    if (const std::string* s = v->IfString(); s && s->empty()) continue;
    if (v->IsBool() && !v->AsBool()) continue;
    return true;
  }
  return false;
}

// The runtime pointer may be null. The adapter then starts its own browser, stores no session for
// reuse, and closes or detaches it in StopSession.
webDefinitionAdapter::webDefinitionAdapter(NativeSoftwareRobotRuntime* rt, sr::Definition def,
                                           webReplayTarget tgt, std::string browser_executable,
                                           std::string runtime_dir, const base::Clock& clock)
    : runtime(rt),
      definition(std::move(def)),
      target(std::move(tgt)),
      browserExecutable(std::move(browser_executable)),
      runtimeDir(std::move(runtime_dir)),
      clock_(clock) {}

// One transition with a step kind is enough to make the whole definition white-box. The answer
// changes much else: automatic login, how states are observed, and whether a missing element may
// fall back to the page body.
bool webDefinitionAdapter::isWhiteBoxDefinition() const {
  if (const std::string* v = definition.metadata.FindString("compiler_schema_version");
      v && base::TrimSpace(*v).starts_with("whitebox.")) {
    return true;
  }
  for (const sr::Transition& t : sr::ItemsOf(definition.transitions)) {
    if (const std::string* k = t.action.arguments.FindString("step_kind"); k && !base::IsBlank(*k))
      return true;
  }
  return false;
}

// A definition that signs in by itself turns off both the automatic login and the login window,
// which would otherwise compete with its own steps.
bool webDefinitionAdapter::hasExplicitAuthSteps() const {
  for (const sr::Transition& t : sr::ItemsOf(definition.transitions)) {
    if (TrimmedString(t.action.arguments, "step_kind").starts_with("auth_")) return true;
    const std::string ref = TrimmedString(t.action.arguments, "parameter_ref");
    if (ref == "login_account" || ref == "login_password") return true;
  }
  return false;
}

// --- session set-up and login ---

base::Status webDefinitionAdapter::startOwnSession(const base::Context& ctx, bool headless) {
  const WebConfig config = webSessionConfig(target, browserExecutable, runtimeDir, headless);
  // The local shared_ptr keeps the fallback factory alive for the duration of Start.
  std::shared_ptr<WebSessionFactory> factory = runtime ? nullptr : BrowserSessionFactory();
  auto started = runtime ? runtime->webSessions().Start(ctx, config) : factory->Start(ctx, config);
  if (!started) return base::Fail(started.error());
  session = std::move(*started);
  // A browser that never became ready is closed and the pointer cleared, so the session member
  // does not keep a half-started browser.
  if (auto st = session->WaitForReady(ctx, target.TargetGrantID, kReadyTimeout); !st) {
    (void)session->Close();
    session.reset();
    return st;
  }
  return base::Ok();
}

base::Status webDefinitionAdapter::StartSession(const base::Context& ctx) {
  // A session already present is kept only when reuseExistingSession is set as well; otherwise it
  // is replaced by a pooled or a new one.
  if (!(session && reuseExistingSession)) {
    if (runtime) {
      auto acquired = AcquireWebSession(ctx, *runtime, target, runtimeDir);
      if (!acquired) return base::Fail(acquired.error());
      session = std::move(acquired->session);
      reusedPoolSession = acquired->reused;
    } else if (auto st = startOwnSession(ctx, shouldRunHeadless(params())); !st) {
      return st;
    }
  }
  // Credentials are tried first. The login window that follows opens only if the page is still not
  // signed in afterwards.
  ensureAutoLoginIfConfigured(ctx);
  // A login that did not complete is reported by the first step that needs it.
  (void)ensureInteractiveBrowserLogin(ctx);
  return base::Ok();
}

void webDefinitionAdapter::ensureAutoLoginIfConfigured(const base::Context& ctx) {
  // Recorded definitions are left out, as are definitions with login steps of their own and
  // sessions that are already signed in.
  if (!session || !isWhiteBoxDefinition() || hasExplicitAuthSteps() || session->IsAuthenticated(ctx)) return;
  const std::string account = resolveWebParameterValue(params(), "login_account", "");
  const std::string password = resolveWebParameterValue(params(), "login_password", "");
  // Both values are needed; with only one the form is not touched, and signing in is left to the
  // user.
  if (account.empty() || password.empty()) return;
  struct AutoStep {
    json::Object locator;
    const char* action;
    json::Object arguments;
    std::string value;
  } steps[] = {
      {{{"selector",
         "input[type=text], input[name*=user], input[name*=account], input[placeholder*=账号], "
         "input[placeholder*=用户]"},
        {"step_kind", "auth_fill"},
        {"step_title", "自动填写登录账号"}},
       "set_value",
       {{"step_kind", "auth_fill"}, {"step_title", "自动填写登录账号"}, {"parameter_ref", "login_account"}},
       account},
      {{{"selector", "input[type=password]"}, {"step_kind", "auth_fill"}, {"step_title", "自动填写登录密码"}},
       "set_value",
       {{"step_kind", "auth_fill"}, {"step_title", "自动填写登录密码"}, {"parameter_ref", "login_password"}},
       password},
      {{{"selector", "button[type=submit], button.el-button--primary, button"},
        {"button_text", "登录"},
        {"step_kind", "auth_submit"},
        {"step_title", "自动提交系统登录"}},
       "invoke",
       {{"step_kind", "auth_submit"}, {"step_title", "自动提交系统登录"}, {"button_text", "登录"}},
       ""},
  };
  // The outcomes are dropped on purpose: ensureInteractiveBrowserLogin asks the page afterwards
  // whether the login took. The order matters, as the submit must follow both fills. The final
  // false withholds permission to commit.
  for (const AutoStep& s : steps)
    (void)session->ExecuteProgrammaticStep(ctx, s.locator, s.action, s.arguments, s.value, false);
}

// Ok does not by itself mean signed in. It is also returned without a session, for a recorded
// definition, and for one that has its own login steps.
base::Status webDefinitionAdapter::ensureInteractiveBrowserLogin(const base::Context& ctx) {
  if (!session || !isWhiteBoxDefinition() || hasExplicitAuthSteps() || session->IsAuthenticated(ctx)) {
    return base::Ok();
  }
  // Gives a login that was just submitted about 0.9 s, three looks 300 ms apart, before a window
  // is put in front of the user.
  for (int i = 0; i < 3; ++i) {
    (void)clock_.Sleep(ctx, 300ms);
    if (session->IsAuthenticated(ctx)) return base::Ok();
  }
  if (session->IsHeadless()) {
    // The user needs a window: the rest of the run stays visible and open.
    if (!target.Parameters) target.Parameters.emplace();
    // The flags go into target before AcquireWebSession receives it, so the session it returns is
    // chosen with them set.
    for (const char* key : {"show_browser", "keep_browser_open", "reuse_browser_session"}) {
      target.Parameters->Set(key, true);
    }
    if (runtime) {
      auto acquired = AcquireWebSession(ctx, *runtime, target, runtimeDir);
      if (!acquired) return base::Fail(acquired.error());
      session = std::move(acquired->session);
      reusedPoolSession = acquired->reused;
    } else {
      (void)session->Close();
      session.reset();
      if (auto st = startOwnSession(ctx, false); !st) return st;
    }
  }
  if (!session->IsHeadless()) session->BringToFront(ctx);
  if (session->IsAuthenticated(ctx)) return base::Ok();
  session->ShowLoginPromptBanner(ctx);
  // Measured on the steady clock, so a change of the system time neither shortens nor stretches
  // the two minutes.
  const auto deadline = clock_.SteadyNow() + kLoginWait;
  // A page in the middle of the login's own navigation may miss one liveness check: the
  // window counts as gone only when two checks in a row find it so.
  bool missed = false;
  for (int checks = 1; clock_.SteadyNow() < deadline; ++checks) {
    if (auto st = ctx.Err(); !st) return st;
    if (!session->IsAlive(ctx)) {
      // The second miss in a row leaves the loop and ends in the same login-required error as the
      // timeout. One successful liveness check in between resets the count.
      if (missed) break;
      missed = true;
      if (auto st = clock_.Sleep(ctx, 400ms); !st) return st;
      continue;
    }
    missed = false;
    if (session->IsAuthenticated(ctx)) {
      session->RemoveLoginPromptBanner(ctx);
      (void)clock_.Sleep(ctx, 500ms);
      // Stores the signed-in session under its origin at once, so the login can be reused even if
      // a later step of this run fails.
      if (runtime && !target.Origin.empty()) StoreReusableWebSession(runtime, target.Origin, session);
      return base::Ok();
    }
    // Repeats the banner at every fifth check, roughly every two seconds at 400 ms a pause, so
    // that it returns if the page has dropped it.
    if (checks % 5 == 0) session->ShowLoginPromptBanner(ctx);
    if (auto st = clock_.Sleep(ctx, 400ms); !st) return st;
  }
  return base::Fail(kAuthRequiredOnLoginPage);
}

base::Status webDefinitionAdapter::StopSession(const base::Context& ctx) {
  // A paused run still needs its page: the captcha on it has to be answered in this very session.
  if (!session || pausedForInteraction) return base::Ok();
  json::Array applied;
  // Only recorded definitions have their parameters applied at the end; white-box steps bring in
  // their values one at a time. The list of what was applied is kept for the extracted data below.
  if (!isWhiteBoxDefinition() && !ctx.Done() && params() && !params()->empty()) {
    auto out = session->ApplyBusinessParameters(ctx, target.TargetGrantID, target.SideEffectGrantID,
                                                *params(), target.commitAllowed());
    if (out && out->value && out->value->IsObject()) {
      if (const json::Array* a = out->value->AsObject().FindArray("applied")) applied = *a;
    }
  }
  // Data that a step has already extracted takes precedence over this general sweep of the page.
  if (!ctx.Done() && extractedData.empty()) {
    int limit = resolvePaginationMaxPages(params());
    // When a query's filters were not applied by the page itself, matching rows may lie on later
    // pages. The limit is therefore raised to at least 20: 1 becomes 20, while 30 stays 30.
    if (hasConfiguredContract && contract.contract_kind == kKindQuery &&
        !normalizedInput.filter_values.empty() && !pageFilterApplied && limit < 20) {
      limit = 20;
    }
    auto data = session->ExtractPageDataWithPagination(ctx, limit);
    if (data && !data->empty()) {
      if (!applied.empty()) data->Set("applied_parameters", applied);
      if (pageFilterApplied) data->Set("page_filter_applied", true);
      extractedData = std::move(*data);
    }
  }
  // With a runtime and an origin the browser stays open and goes back for reuse. Otherwise it is
  // closed, or only detached when the parameters ask to keep it open.
  if (runtime && !target.Origin.empty()) {
    StoreReusableWebSession(runtime, target.Origin, session);
    return base::Ok();
  }
  if (!keepBrowserOpen(params())) return session->Close();
  (void)session->Detach();
  return base::Ok();
}

// --- observation, resolution, steps ---

json::Object webDefinitionAdapter::bindLocatorParameters(const json::Object& properties) const {
  // Works on a copy, so the definition keeps its original properties and each call binds the
  // current parameters afresh.
  json::Object out = properties;
  out.Set("allow_commit", target.commitAllowed());
  if (const std::string row = TrimmedString(properties, "row_key_parameter"); !row.empty()) {
    // The key validated through the contract wins over the raw parameter. If both are empty,
    // row_key_value is left unset.
    if (hasConfiguredContract && !normalizedInput.target_key_value.empty()) {
      out.Set("row_key_value", normalizedInput.target_key_value);
    } else if (std::string v = resolveWebParameterValue(params(), row, ""); !v.empty()) {
      out.Set("row_key_value", v);
    }
  }
  const std::string& kind = contract.contract_kind;
  if (hasConfiguredContract && (kind == kKindUpdate || kind == kKindCreate)) {
    const std::string step = TrimmedString(properties, "step_kind");
    const std::string label = TrimmedString(properties, "field_label");
    const std::string ref = TrimmedString(properties, "parameter_ref");
    // A labelled step counts as a form field even without a form step kind. Login steps are
    // excluded, because their labels are not contract fields.
    if (step == "form_patch" || step == "form_field" || (!label.empty() && !step.starts_with("auth_"))) {
      auto field = contract.ContractFieldByName(base::FirstNonBlank(ref, label));
      if (field && field->role == kRoleMutation) {
        // For an update the session is told whether the caller gave the field at all. For a
        // create, a field that is not required becomes optional, so ResolveElement does not fail
        // the run when the form lacks it.
        if (kind == kKindUpdate) {
          out.Set("step_kind", "form_patch");
          out.Set("field_provided", provided(normalizedInput, field->name));
        } else if (!field->required) {
          out.Set("optional", true);
        }
        addFieldAttributes(out, *field);
      }
    }
  }
  return out;
}

base::Result<webDefinitionAdapter::SelectorMatch> webDefinitionAdapter::existsAnySelector(
    const base::Context& ctx, std::string_view selector) {
  // Returns the candidate that matched, which may differ from the selector asked for; callers must
  // go on with that one. A failed query ends the search instead of counting as absent.
  for (const std::string& candidate : candidateWebSelectors(selector)) {
    auto found = session->Exists(ctx, candidate);
    if (!found) return base::Fail(found.error());
    if (*found) return SelectorMatch{candidate, true};
  }
  return SelectorMatch{std::string(selector), false};
}

base::Result<webDefinitionAdapter::SelectorMatch> webDefinitionAdapter::waitForSelector(
    const base::Context& ctx, std::string_view selector, std::chrono::milliseconds timeout) {
  auto first = existsAnySelector(ctx, selector);
  // The first look happens before the timeout is considered, so a zero timeout means exactly one
  // check.
  if (!first || first->found || timeout <= 0ms) return first;
  const auto deadline = clock_.SteadyNow() + timeout;
  while (clock_.SteadyNow() < deadline) {
    // The pause also ends the wait when it fails, for example because the context is over, and
    // that error is passed on instead of "not found".
    if (auto st = clock_.Sleep(ctx, kPoll); !st) return base::Fail(st.error());
    auto again = existsAnySelector(ctx, selector);
    if (!again || again->found) return again;
  }
  return SelectorMatch{std::string(selector), false};
}

// A failed query counts as no body, so callers take it as a page that is not usable at the moment.
bool webDefinitionAdapter::bodyPresent(const base::Context& ctx) {
  auto body = session->Exists(ctx, "body");
  return body && *body;
}

base::Result<sr::Observation> webDefinitionAdapter::Observe(const base::Context& ctx) {
  const bool white_box = isWhiteBoxDefinition();
  std::set<std::string> anchors;
  for (const sr::State& s : sr::ItemsOf(definition.states)) {
    // Once a state is known, a white-box run looks only at that state's anchors. Before that, the
    // anchors of all states are gathered.
    if (white_box && !currentStateID.empty() && s.state_id != currentStateID) continue;
    for (const auto& a : sr::ItemsOf(s.recognition.required_anchors)) anchors.insert(a.element_ref);
    for (const auto& a : s.recognition.optional_anchors) anchors.insert(a.element_ref);
  }
  sr::Observation observation;
  observation.present_elements.emplace();
  // For a known white-box state a page with a body is enough: its anchors are reported present
  // without being looked up one by one.
  if (white_box && !currentStateID.empty() && bodyPresent(ctx)) {
    for (const std::string& id : anchors) (*observation.present_elements)[id] = true;
    (*observation.present_elements)["page_body"] = true;
    return observation;
  }
  if (!white_box || currentStateID.empty() || currentStateID == "state_done") anchors.insert("page_body");

  // Filled on first need and then reused, so one observation asks about the login at most once,
  // however many locators carry the flag.
  std::optional<bool> authenticated;
  for (const sr::Element& element : sr::ItemsOf(definition.elements)) {
    if (!anchors.contains(element.element_id)) continue;
    bool present = element.element_id == "page_body" && bodyPresent(ctx);
    for (const sr::Locator& l : sr::ItemsOf(element.locators)) {
      if (present) break;
      const json::Object bound = bindLocatorParameters(l.properties);
      // Login controls vanish after signing in. Reporting them as present lets a state that
      // expects them still be recognised.
      if (flagOf(bound, "skip_if_authenticated")) {
        if (!authenticated) authenticated = session->IsAuthenticated(ctx);
        if (*authenticated) {
          present = true;
          break;
        }
      }
      if (asksForProgrammaticResolution(bound) && session->ResolveProgrammaticElement(ctx, bound)) {
        present = true;
        break;
      }
      const std::string selector = TrimmedString(bound, "selector");
      if ((l.type == "css" || l.type == "dom") && !selector.empty()) {
        auto match = existsAnySelector(ctx, selector);
        // An error from the page ends the whole observation, so a broken connection is not
        // mistaken for a missing element.
        if (!match) return base::Fail(match.error());
        present = match->found;
      }
    }
    if (present) (*observation.present_elements)[element.element_id] = true;
  }
  return observation;
}

base::Result<sr::ResolvedElement> webDefinitionAdapter::ResolveElement(const base::Context& ctx,
                                                                       const sr::Locator& locator) {
  sr::ResolvedElement resolved{.locator_id = locator.locator_id, .confidence = locator.confidence};
  json::Object bound = bindLocatorParameters(locator.properties);
  const bool white_box = isWhiteBoxDefinition();
  // Makes sure the metadata has a selector: its own, else the matched one, else the locator's,
  // else "body". The later step can then rely on the key being there.
  auto fixSelector = [&](json::Object o) {
    if (base::IsBlank(TrimmedString(o, "selector"))) {
      o.Set("selector", base::FirstNonBlank(TrimmedString(o, "matched_selector"),
                                            TrimmedString(bound, "selector"), "body"));
    }
    resolved.metadata = std::move(o);
    return resolved;
  };
  if (asksForProgrammaticResolution(bound)) {
    if (auto r = session->ResolveProgrammaticElement(ctx, bound)) return fixSelector(std::move(*r));
    // A missing optional control still resolves, to its own selector or to "body", so that the run
    // can go on to the step.
    if (flagOf(bound, "optional")) {
      const std::string selector = TrimmedString(bound, "selector");
      bound.Set("selector", selector.empty() ? "body" : selector);
      resolved.metadata = std::move(bound);
      return resolved;
    }
    if (white_box) {
      const std::string step = TrimmedString(bound, "step_kind");
      // When a non-login step finds nothing and the page is not signed in, the login is taken as
      // the likely cause. After a successful login wait the lookup is tried once more; otherwise
      // the run reports that login is required, not that the element is missing.
      if (!step.starts_with("auth_") && !session->IsAuthenticated(ctx)) {
        if (ensureInteractiveBrowserLogin(ctx)) {
          if (auto r = session->ResolveProgrammaticElement(ctx, bound)) return fixSelector(std::move(*r));
        }
        lastErrorCode = std::string(kAuthRequiredOnLoginPage);
        lastStepError = json::Object{
            {"error",
             "已弹出受控浏览器登录窗口，但等待登录超时或窗口已关闭。请在受控浏览器窗口中完成系统登录后重试"},
            {"error_code", std::string(kAuthRequiredOnLoginPage)}};
        return base::Fail(kAuthRequiredOnLoginPage);
      }
      const std::string button = TrimmedString(bound, "button_text"),
                        menu = TrimmedString(bound, "menu_text"), label = TrimmedString(bound, "field_label"),
                        row = TrimmedString(bound, "row_key_parameter");
      const std::string selector = TrimmedString(bound, "selector");
      // A locator that names a button, menu, label or row is not satisfied by its bare selector,
      // which could hit a different control. Only locators without such hints get the extra wait.
      const bool semantic = !button.empty() || !menu.empty() || !label.empty() || !row.empty();
      if (!semantic && !selector.empty()) {
        auto match = waitForSelector(ctx, selector, kWhiteBoxSelectorWait);
        if (match && match->found) {
          bound.Set("selector", match->selector);
          resolved.metadata = std::move(bound);
          return resolved;
        }
      }
      const std::string description = base::FirstNonBlank(button, menu, label, selector);
      lastErrorCode = std::string(kElementNotFoundCode);
      lastStepError = json::Object{{"error", "页面中未找到该步骤对应的目标控件（" + description + "）"},
                                   {"error_code", std::string(kElementNotFoundCode)},
                                   {"selector", selector}};
      return base::Fail(kWebElementNotFound);
    }
  }
  // Reached by plain selectors and by recorded definitions whose programmatic lookup failed; a
  // white-box locator with programmatic keys has already returned above.
  const std::string selector = TrimmedString(bound, "selector");
  if ((locator.type == "css" || locator.type == "dom") && !selector.empty()) {
    auto match = waitForSelector(ctx, selector, kRecordedSelectorWait);
    if (!match) return base::Fail(match.error());
    if (match->found) {
      bound.Set("selector", match->selector);
    } else if (!white_box && bodyPresent(ctx)) {
      bound.Set("selector", "body");
      bound.Set("fallback", true);
    } else {
      lastErrorCode = std::string(kElementNotFoundCode);
      return base::Fail(kWebElementNotFound);
    }
    resolved.metadata = std::move(bound);
    return resolved;
  }
  return base::Fail(kWebLocatorUnsupported);
}

base::Result<sr::ActionResult> webDefinitionAdapter::Execute(const base::Context& ctx,
                                                             const sr::RuntimeAction& action,
                                                             const sr::ResolvedElement& element) {
  const json::Object& args = action.arguments;
  const json::Object& resolved = element.metadata;
  // The action's own arguments win over what the locator says, here and for the title below.
  const std::string step_kind =
      base::FirstNonBlank(TrimmedString(args, "step_kind"), TrimmedString(resolved, "step_kind"));
  const std::string step_title =
      base::FirstNonBlank(TrimmedString(args, "step_title"), TrimmedString(resolved, "step_title"));
  const std::string parameter = TrimmedString(args, "parameter_ref");
  if (isPasswordName(parameter)) filledPassword = true;
  // Cleared first, so a step that fails early does not leave the previous step's result behind.
  lastActionResult = {};

  const bool clicks = action.type == "invoke" || action.type == "click";
  // The check runs before the click, since the click would send the form. It applies to each
  // auth_submit, and otherwise to clicks after a password fill until one check has passed.
  if (clicks && !flagOf(resolved, "skipped_authenticated") &&
      ((filledPassword && !captchaChecked) || step_kind == "auth_submit")) {
    auto inspection = session->InspectOrPrepareCaptcha(
        ctx, boolValue(params() ? params()->Find("require_captcha_interaction") : nullptr));
    // An inspection that fails counts as no captcha, and the click goes ahead.
    const bool present = inspection && flagOf(*inspection, "present");
    if (present) {
      // A code supplied with the parameters is tried first; the run pauses only if that does not
      // solve the captcha.
      if (const std::string code = params() ? TrimmedString(*params(), "captcha_code") : ""; !code.empty()) {
        auto outcome = session->InteractCaptcha(ctx, "submit_captcha", code);
        if (outcome && outcome->FindBool("resolved").value_or(false)) captchaChecked = true;
      }
      if (!captchaChecked) {
        // The pause leaves before the click has happened. The flag keeps the session open in
        // StopSession, and the challenge holds what the page showed.
        pausedForInteraction = true;
        interactionChallenge = *inspection;
        lastActionResult = {
            "waiting_human",
            json::Object{{"step_title", base::FirstNonBlank(step_title, "登录验证码人工协同")},
                         {"step_kind", "captcha_gate"},
                         {"status", "waiting_human"}}};
        return base::Fail(kAwaitingCaptchaInput);
      }
    }
    captchaChecked = true;
  }

  if (!step_kind.empty() || asksForProgrammaticResolution(resolved) || action.type == "extract_table") {
    return executeProgrammatic(ctx, action, resolved, step_kind, parameter);
  }
  return replayRecorded(ctx, action, resolved, step_title);
}

base::Result<sr::ActionResult> webDefinitionAdapter::executeProgrammatic(const base::Context& ctx,
                                                                         const sr::RuntimeAction& action,
                                                                         const json::Object& resolved,
                                                                         const std::string& step_kind,
                                                                         const std::string& parameter) {
  json::Object args = action.arguments;
  const bool auth_step = step_kind.starts_with("auth_");
  const bool value_action = action.type == "set_value" || action.type == "select";
  const std::string& kind = contract.contract_kind;
  // The contract field is looked up by parameter name first and by the visible label when the step
  // names no parameter.
  const std::string lookup = base::FirstNonBlank(parameter, TrimmedString(resolved, "field_label"));
  std::string value;
  // Under an update contract each value-setting step outside the login becomes a patch, even if
  // the definition calls it something else. Fields the caller did not give are thereby marked as
  // not provided.
  if (step_kind == "form_patch" ||
      (hasConfiguredContract && kind == kKindUpdate && value_action && !auth_step)) {
    args.Set("step_kind", "form_patch");
    args.Set("is_patch", true);
    auto field = contract.ContractFieldByName(lookup);
    if (field && field->role == kRoleMutation) {
      const bool given = provided(normalizedInput, field->name);
      // Given and value together tell three cases apart: not given means leave alone, given with
      // "" means clear, given with text means write. A field passed as "" thus yields
      // field_provided true and an empty value.
      args.Set("field_provided", given);
      addFieldAttributes(args, *field);
      if (given) value = patchValue(normalizedInput, field->name);
    } else {
      const bool given = provided(normalizedInput, parameter);
      args.Set("field_provided", given);
      if (given) value = patchValue(normalizedInput, parameter);
    }
  } else if (hasConfiguredContract && kind == kKindCreate && value_action && !auth_step) {
    auto field = contract.ContractFieldByName(lookup);
    // On a create, a mutation field takes its value only from the validated input; other
    // parameters are resolved from the raw ones or the step's default.
    if (field && field->role == kRoleMutation) {
      addFieldAttributes(args, *field);
      if (provided(normalizedInput, field->name)) value = patchValue(normalizedInput, field->name);
    } else if (!parameter.empty()) {
      value = resolveWebParameterValue(params(), parameter, TrimmedString(action.arguments, "default_value"));
    }
  } else if (!parameter.empty()) {
    value = resolveWebParameterValue(params(), parameter, TrimmedString(action.arguments, "default_value"));
    // The contract's target key or business key stands in when the step's own parameter is empty.
    if (value.empty() && hasConfiguredContract) {
      if (step_kind == "locate_unique_row") value = normalizedInput.target_key_value;
      if (step_kind == "precheck_duplicate") value = firstValue(normalizedInput.business_key);
    }
    // An empty value stops the run only when it may commit, so that no incomplete record is
    // written. Optional steps, those skipped after login and the read-back are let through.
    if (value.empty() && target.commitAllowed() && !flagOf(action.arguments, "optional") &&
        !flagOf(resolved, "optional") && !flagOf(resolved, "skip_if_authenticated") &&
        step_kind != "verify_record") {
      lastErrorCode = std::string(kParameterMissing);
      return base::Fail(base::Error(std::string(kWebParameterMissing), base::Error(parameter)));
    }
  }

  // The verification rule's id columns are preferred; without any, the contract's key columns
  // serve as ids.
  const std::vector<std::string> id_columns = contract.verification_rule.required_server_id_columns.empty()
                                                  ? contract.key_columns
                                                  : contract.verification_rule.required_server_id_columns;
  if (step_kind == "precheck_duplicate") {
    if (value.empty()) value = firstValue(normalizedInput.business_key);
    const auto column_map = contract.BusinessKeyColumnMap();
    std::string column;
    const std::string label = TrimmedString(resolved, "field_label");
    // The column to search is chosen in order: the one mapped from the parameter, the one mapped
    // from the label, the label itself, and last the first unique field, by readback column, label
    // or name.
    if (!parameter.empty() && column_map.contains(parameter)) {
      column = column_map.at(parameter);
    } else if (!label.empty()) {
      auto it = column_map.find(label);
      column = it != column_map.end() && !it->second.empty() ? it->second : label;
    } else if (auto unique = contract.UniqueKeyFields(); !unique.empty()) {
      column =
          base::FirstNonBlank(base::TrimSpace(unique[0].readback_column), unique[0].label, unique[0].name);
    }
    if (!column.empty()) args.Set("business_key_column", column);
    // Twenty pages is only the starting value here and for the other lookups; a limit above 1 from
    // the parameters replaces it further down.
    args.Set("max_pages", 20);
  } else if (step_kind == "locate_unique_row") {
    if (value.empty()) value = normalizedInput.target_key_value;
    if (auto cols = contract.TargetMatchColumns(); !cols.empty()) args.Set("key_columns", textArray(cols));
    if (!id_columns.empty()) args.Set("stable_id_columns", textArray(id_columns));
    if (!normalizedInput.target_column.empty()) args.Set("target_column", normalizedInput.target_column);
    args.Set("max_pages", 20);
  } else if (step_kind == "verify_record") {
    // Built from what earlier steps left in the members, so the read-back has to run after the
    // steps that locate and commit the record.
    args.Set("stable_identity", mapObject(stableIdentity));
    args.Set("commit_receipt", mapObject(commitReceipt));
    args.Set("business_key", mapObject(normalizedInput.business_key));
    json::Object column_map;
    for (const auto& [k, v] : contract.BusinessKeyColumnMap()) column_map.Set(k, v);
    args.Set("business_key_column_map", std::move(column_map));
    if (!id_columns.empty()) args.Set("required_server_id_columns", textArray(id_columns));
    args.Set("expected_fields", expectedFields(contract, normalizedInput, beforeRecord));
    args.Set("max_pages", 20);
  }
  // Filters are passed along only under a query contract that has some. The page may then filter
  // by itself, and page_filter_applied in the answer records that.
  if ((step_kind == "table_extract" || action.type == "extract_table") && hasConfiguredContract &&
      kind == kKindQuery && !normalizedInput.filter_values.empty()) {
    args.Set("query_filters", mapObject(normalizedInput.filter_values));
    if (auto specs = json::ToValue(contract.fields)) args.Set("query_filter_specs", *specs);
  }
  if (const std::string row = TrimmedString(resolved, "row_key_parameter"); !row.empty()) {
    args.Set("row_key_value", hasConfiguredContract && !normalizedInput.target_key_value.empty()
                                  ? normalizedInput.target_key_value
                                  : resolveWebParameterValue(params(), row, ""));
  }
  // A limit of 1 changes nothing, so the 20 pages set above stay. A limit of 5 switches pagination
  // on and lowers them to 5.
  if (const int limit = resolvePaginationMaxPages(params()); limit > 1) {
    args.Set("auto_paginate", true);
    args.Set("max_pages", limit);
  }

  const bool allow = target.commitAllowed();
  WebStepOutcome step = session->ExecuteProgrammaticStep(ctx, resolved, action.type, args, value, allow);
  // A browser that has gone gets no login window: the run ends with its code.
  if (step.error && !step.error->Is(webautomation::kErrBrowserExited) && !auth_step &&
      !session->IsAuthenticated(ctx) && ensureInteractiveBrowserLogin(ctx)) {
    // The step runs again in full with the same arguments, and only once. Login steps are
    // excluded, as they would otherwise call for the very login they perform.
    step = session->ExecuteProgrammaticStep(ctx, resolved, action.type, args, value, allow);
  }
  if (step.error) {
    lastStepError = step.output;
    if (std::string code = TrimmedString(step.output, "error_code"); !code.empty()) lastErrorCode = code;
    // If an earlier write was left pending, a failed read-back must not look like an ordinary step
    // error. The code tells the caller that the record may already exist.
    if (step_kind == "verify_record" && commitStatus == kPendingVerification) {
      lastErrorCode = std::string(kCommitTimeoutPendingVerification);
    }
    lastActionResult = {"failed", step.output};
    return base::Fail(*step.error);
  }
  const json::Object& out = step.output;
  if (flagOf(out, "page_filter_applied")) pageFilterApplied = true;
  // Only non-empty objects overwrite the members, so a later step that reports nothing does not
  // erase what an earlier one found.
  if (const json::Object* o = out.FindObject("before_record"); o && !o->empty()) beforeRecord = *o;
  if (const json::Object* o = out.FindObject("stable_identity"); o && !o->empty()) {
    stableIdentity = toStringMap(o).value_or(StringMap{});
  }
  if (const json::Object* o = out.FindObject("commit_receipt"); o && !o->empty()) {
    commitReceipt = toStringMap(o).value_or(StringMap{});
  }
  if (TrimmedString(out, "status") == kPendingVerification) commitStatus = std::string(kPendingVerification);
  // Checked after the pending status, so an output that carries both ends as succeeded.
  if (flagOf(out, "postcondition_verified")) {
    postconditionVerified = true;
    commitStatus = "succeeded";
    if (const json::Object* o = out.FindObject("verified_record")) verifiedRecord = *o;
    if (const json::Object* o = out.FindObject("after_record")) afterRecord = *o;
    if (const json::Object* o = out.FindObject("server_ids"))
      serverIDs = toStringMap(o).value_or(StringMap{});
  }
  if (const json::Object* o = out.FindObject("extracted_data"); o && !o->empty()) extractedData = *o;
  lastActionResult = {std::string(sr::kStatusSucceeded), out};
  return lastActionResult;
}

base::Result<sr::ActionResult> webDefinitionAdapter::replayRecorded(const base::Context& ctx,
                                                                    const sr::RuntimeAction& action,
                                                                    const json::Object& resolved,
                                                                    const std::string& step_title) {
  const std::string& grant = target.TargetGrantID;
  auto finish = [&](json::Object meta, const base::Status& st) -> base::Result<sr::ActionResult> {
    lastActionResult = {std::string(sr::kStatusSucceeded), std::move(meta)};
    if (!st) return base::Fail(st.error());
    return lastActionResult;
  };
  auto status = [](const auto& r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // The element was not found and "body" took its place, so the page is observed and the recorded
  // action is left out.
  if (flagOf(resolved, "fallback")) {
    return finish({{"step_title", step_title}, {"status", "observed_fallback"}},
                  status(session->Observe(ctx, grant)));
  }
  const std::string selector = TrimmedString(resolved, "selector");
  const std::string name = TrimmedString(action.arguments, "parameter_ref");
  const bool fill = action.type == "fill" || action.type == "set_value";
  if (fill || action.type == "select") {
    const std::string value =
        resolveWebParameterValue(params(), name, TrimmedString(action.arguments, "default_value"));
    // A recorded fill or select always needs a named parameter and a value, whether or not the run
    // may commit.
    if (name.empty() || value.empty()) return base::Fail(kWebParameterMissing);
    auto r = fill ? session->Fill(ctx, grant, selector, value, name)
                  : session->Select(ctx, grant, selector, value, name);
    return finish({{"step_title", step_title}, {"selector", selector}, {"parameter_ref", name}}, status(r));
  }
  if (action.type == "click" || action.type == "invoke") {
    // Actions marked as having a side effect go through Commit, which takes the separate
    // side-effect grant in addition to the target grant.
    if (flagOf(action.arguments, "side_effect")) {
      return finish({{"step_title", step_title}, {"selector", selector}, {"committed", true}},
                    status(session->Commit(ctx, grant, target.SideEffectGrantID, selector)));
    }
    base::Status st = status(session->Click(ctx, grant, selector));
    // A plain click that the session refuses as a side effect is repeated as a commit, but only if
    // the policy allows one. The refusal is recognised by its text within the message, so that
    // text has to be kept when errors are wrapped.
    if (!st && st.error().text().find(webautomation::kErrSideEffectRequiresCommitTool) != std::string::npos &&
        target.commitAllowed()) {
      st = status(session->Commit(ctx, grant, target.SideEffectGrantID, selector));
    }
    return finish({{"step_title", step_title}, {"selector", selector}, {"clicked", true}}, st);
  }
  return base::Fail(base::Error(std::string(kWebActionUnsupported), base::Error(action.type)));
}

base::Result<sr::ValidationResult> webDefinitionAdapter::Verify(const base::Context& ctx,
                                                                const sr::ValidationRule& rule) {
  if (rule.type == "state") {
    // Set before the first look, because Observe narrows a white-box observation to this state.
    // The value stays for later steps.
    if (!base::IsBlank(rule.state_ref)) currentStateID = base::TrimSpace(rule.state_ref);
    const auto deadline = clock_.SteadyNow() + kStateWait;
    while (true) {
      auto observation = Observe(ctx);
      if (!observation) return base::Fail(observation.error());
      const sr::StateMatch match = sr::RecognizeState(definition, *observation);
      // When the 8 s are over, the last match is returned as an unsuccessful result that names the
      // state actually seen; running out of time is not an error here.
      if (match.state_id == rule.state_ref || clock_.SteadyNow() >= deadline) {
        sr::ValidationResult result{.success = match.state_id == rule.state_ref};
        result.details.Set("state_id", match.state_id);
        result.details.Set("confidence", match.confidence);
        return result;
      }
      if (auto st = clock_.Sleep(ctx, kPoll); !st) return base::Fail(st.error());
    }
  }
  if (rule.type == "element_present") {
    const sr::Element* element = nullptr;
    for (const sr::Element& e : sr::ItemsOf(definition.elements)) {
      if (e.element_id == rule.element_ref) element = &e;
      if (element) break;
    }
    if (!element) return base::Fail(kWebValidationElementMissing);
    for (const sr::Locator& l : sr::ItemsOf(element->locators)) {
      const json::Object bound = bindLocatorParameters(l.properties);
      if (asksForProgrammaticResolution(bound) && session->ResolveProgrammaticElement(ctx, bound)) {
        return sr::ValidationResult{.success = true};
      }
      // The locators are tried one after another, each with its own wait of up to 2.5 s, so three
      // that never match take about 7.5 s.
      auto match = waitForSelector(ctx, TrimmedString(bound, "selector"), kRecordedSelectorWait);
      if (match && match->found) return sr::ValidationResult{.success = true};
    }
    // With no locator matched, a page that has a body still passes. The detail fallback=page_body
    // lets the caller tell this from a real match.
    if (bodyPresent(ctx))
      return sr::ValidationResult{.success = true, .details = {{"fallback", "page_body"}}};
    return sr::ValidationResult{};
  }
  return base::Fail(kWebValidationUnsupported);
}

}  // namespace apps::marrowfin::domain::localcapability
