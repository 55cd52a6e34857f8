// The web recorder of the controlled browser session.
#include <cstdio>

#include "apps/marrowfin/domain/webautomation/page_script.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/crypto.h"
#include "base/json/text_form.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::webautomation {

namespace scripts {
extern const std::string_view k_recorder;
extern const std::string_view k_recorder_drain;
extern const std::string_view k_recorder_stop;
}  // namespace scripts

namespace {

// A missing key gives an empty string, so DrainRecording can treat an absent selector and a blank
// one alike.
std::string Member(const json::Object& o, std::string_view key) {
  const auto* v = o.Find(key);
  return v ? base::TrimSpace(json::DefaultText(*v)) : std::string();
}

// The format must hold one conversion that takes a long long, and its expansion has to fit 63
// characters, because snprintf cuts the rest. The prefix is joined outside the buffer, so its
// length doesn't matter. Sequence 7 with "/receipts/%06lld.json" gives the prefix followed by
// "/receipts/000007.json".
std::string Formatted(const char* format, const std::string& prefix, int64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<long long>(n));
  return prefix + buf;
}

// The side effect is tested first, so a select that commits becomes web_commit and not web_select.
// Of the types DrainRecording lets through, invoke and toggle fall to web_click.
std::string ToolOf(std::string_view action_type, bool side_effect) {
  if (side_effect) return "web_commit";
  if (action_type == "set_value") return "web_fill";
  if (action_type == "select") return "web_select";
  return "web_click";
}

}  // namespace

// The installer goes in twice: registered for later documents, and evaluated in the page already
// loaded, which the registration does not reach. The state hash taken afterwards is the "before"
// of the first action drained.
base::Status Session::StartRecording(const base::Context& ctx, bool allow_scoped_commit) {
  if (auto st = RequireOrigin(ctx); !st) return st;
  const std::string installer =
      WithHelpers(scripts::k_recorder) +
      ";\nwindow.__lunariRecorderCommitAuthorized = " + (allow_scoped_commit ? "true" : "false") + ";";
  auto added = Call(ctx, "Page.addScriptToEvaluateOnNewDocument", json::Object{{"source", installer}});
  if (!added) return base::Fail(added.error());
  if (auto v = Evaluate(ctx, installer); !v) return base::Fail(v.error());
  auto hash = StateHash(ctx);
  if (!hash) return base::Fail(hash.error());
  // Taken only now because Call locks mu_ itself.
  std::lock_guard lock(mu_);
  if (*added) {
    if (const auto* id = (*added)->FindString("identifier")) state_.recorder_script_id = *id;
  }
  state_.recording_state_hash = *hash;
  return base::Ok();
}

base::Status Session::StopRecording(const base::Context& ctx) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    // Emptying the id under the lock means a second stop sends no removal and just runs the stop
    // script again.
    id = std::exchange(state_.recorder_script_id, std::string());
  }
  if (!id.empty()) {
    if (auto r = Call(ctx, "Page.removeScriptToEvaluateOnNewDocument", json::Object{{"identifier", id}});
        !r) {
      return base::Fail(r.error());
    }
  }
  if (auto v = Evaluate(ctx, scripts::k_recorder_stop); !v) return base::Fail(v.error());
  return base::Ok();
}

// Receipts are built in queue order and also kept in state_. A failure comes back in status beside
// the actions built before it, so a caller has to look at both.
Session::Drained Session::DrainRecording(const base::Context& ctx) {
  Drained out;
  if (auto st = RequireOrigin(ctx); !st) {
    out.status = st;
    return out;
  }
  auto queue = Evaluate(ctx, scripts::k_recorder_drain);
  if (!queue) {
    out.status = base::Fail(queue.error());
    return out;
  }
  if (!*queue || !(*queue)->IsArray()) return out;
  const Config c = config();
  std::string prefix(TrimOrigin(c.EvidenceRefPrefix));
  // Trailing slashes are gone by now, since the formats below begin with one.
  if (prefix.empty()) prefix = std::string(kDefaultEvidenceRefPrefix);
  for (const auto& item : (*queue)->AsArray()) {
    if (!item.IsObject()) continue;
    const auto& e = item.AsObject();
    // A blocked commit ends the drain: entries queued after it get no receipt.
    if (const auto blocked = e.FindBool("blocked"); blocked && *blocked) {
      out.status = base::Fail(kErrCommitNotAuthorized);
      return out;
    }
    const std::string action_type = Member(e, "action_type"), selector = Member(e, "selector");
    if (selector.empty() || (action_type != "invoke" && action_type != "set_value" &&
                             action_type != "select" && action_type != "toggle")) {
      continue;
    }
    // Hashes the state text queued with the event, not the page as it is now, which later actions
    // may have changed.
    const std::string after = "sha256:" + base::Sha256Hex(Member(e, "state"));
    std::string before;
    {
      std::lock_guard lock(mu_);
      // Receipts form a chain: the "after" of one action is the "before" of the next. With no
      // earlier hash both ends are the same.
      before = state_.recording_state_hash.empty() ? after : state_.recording_state_hash;
      state_.recording_state_hash = after;
    }
    // Pictures are taken while draining, so one drain of several actions shows the page as it
    // stands at that time. mu_ must be free here.
    auto png = CaptureScreenshot(ctx);
    if (!png) {
      out.status = base::Fail(png.error());
      return out;
    }
    const bool side_effect = e.FindBool("side_effect").value_or(false);
    RecordedAction action;
    action.screenshot_png = std::move(*png);
    auto& r = action.receipt;
    {
      // The number is drawn and the receipt stored under one lock, so UpdateGrant cannot reset the
      // sequence or change the grant between them.
      std::lock_guard lock(mu_);
      const int64_t sequence = ++state_.sequence;
      r.receipt_ref = Formatted("/receipts/%06lld.json", prefix, sequence);
      r.sequence = sequence;
      r.tool = ToolOf(action_type, side_effect);
      r.action_type = action_type;
      r.target_hint = json::Object{{"selector", selector},
                                   {"display_name", Member(e, "display_name")},
                                   {"tag", Member(e, "tag")},
                                   {"input_type", Member(e, "input_type")}};
      r.parameter_name = Member(e, "parameter_name");
      r.before_state_hash = before;
      r.after_state_hash = after;
      r.screenshot_ref = Formatted("/screenshots/%06lld-0.png", prefix, sequence);
      r.side_effect = side_effect;
      if (side_effect) r.authorization_ref = config_.SideEffectGrantID;
      r.status = "succeeded";
      state_.receipts.push_back(r);
    }
    out.actions.push_back(std::move(action));
  }
  return out;
}

}  // namespace apps::marrowfin::domain::webautomation
