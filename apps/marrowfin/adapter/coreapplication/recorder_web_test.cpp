// The web recorder with real chromium on the business web app's recorder page: start
// refusals and start URL rules, fills and clicks stored as receipts with screenshots, a
// blocked save, stops with and without actions, a seal the store refuses, the grant's
// expiry, and the one-recording rule across native and web.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/recorder_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_recorder.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/writer.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace web = apps::marrowfin::domain::webautomation;
using testing::CodeOf;
using testing::DataOf;
using testing::RecorderRig;
using testing::StoreRefusal;

// The three routes are tied together by one recording id: the start answers with it, the events
// route takes it in the query string, and the stop takes it in the JSON body.
constexpr char kWebStart[] = "/orvanta/v1/software-robot/web-recordings/start";
constexpr char kWebEvents[] = "/orvanta/v1/software-robot/web-recordings/events";
constexpr char kWebStop[] = "/orvanta/v1/software-robot/web-recordings/stop";
// The page server appends the request path straight to this folder. The path brings its own
// leading slash, so the value must end without one.
const std::string kAppDir =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/webautomation/testdata/app";
const std::string kBrowser =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/localcapability/testdata/chromium-headless.sh";

TEST(RecorderWebRules, StartURLNormalisation) {
  struct Case {
    std::string in, origin, ref, start;  // origin "" for a refusal
  };
  // The port stays in the reference, an IPv6 host keeps its brackets, and a URL without a path
  // gets no slash added. The refused rows cover a foreign scheme, user information with and
  // without a password, a missing host even when a port is given, a port that is no number, a
  // space in the host, a missing scheme and empty input.
  const Case cases[] = {
      {" HTTPS://Erp.Example.TEST:8443/app?q=1 ", "https://Erp.Example.TEST:8443",
       "managed-app://web/erp.example.test:8443", "https://Erp.Example.TEST:8443/app?q=1"},
      {"http://127.0.0.1:9/recorder.html", "http://127.0.0.1:9", "managed-app://web/127.0.0.1:9",
       "http://127.0.0.1:9/recorder.html"},
      {"http://[::1]:8080", "http://[::1]:8080", "managed-app://web/[::1]:8080", "http://[::1]:8080"},
      {"ftp://erp.example.test/", "", "", ""},
      {"https://user:pw@erp.example.test/", "", "", ""},
      {"https://user@erp.example.test/", "", "", ""},
      {"https:///path", "", "", ""},
      {"https://:443/", "", "", ""},
      {"https://erp.example.test:x/", "", "", ""},
      {"https://erp example.test/", "", "", ""},
      {"erp.example.test/app", "", "", ""},
      {"mailto:a@b.c", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeWebRecordingStartURL(c.in);
    // A refused result holds no value, so the loop must move on before the lines below dereference
    // it.
    if (c.origin.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), "software_robot_web_start_url_invalid");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->origin, c.origin) << c.in;
    EXPECT_EQ(got->managed_app_ref, c.ref) << c.in;
    EXPECT_EQ(got->start_url, c.start) << c.in;
  }
}

// Two clients meet on one browser: the service under test, reached through r_, and user_, which
// plays the person at the page. A test therefore starts a recording, attaches with the id it got,
// acts on the page, and only then polls or stops.
class RecorderWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "headless chromium (Debian chromium) is required";
    ASSERT_TRUE(r_.core.ok()) << r_.core.boot.json;
    pages_ = std::make_unique<base::http::Server>([](base::http::Request& rq, base::http::Response& rs) {
      auto body = rq.path.find("..") == std::string::npos ? base::ReadFile(kAppDir + rq.path)
                                                          : base::Result<std::string>();
      if (!body) {
        rs.status = 404;
        return;
      }
      rs.headers.Add("Content-Type", "text/html; charset=utf-8");
      rs.body = std::move(*body);
    });
    ASSERT_TRUE(pages_->Listen("127.0.0.1:0"));
    // Port 0 lets the system choose a free port, so the address is known only after Listen. Later
    // checks compare against this origin and never against a fixed port.
    origin_ = "http://" + pages_->address();
    r_.setBrowser(kBrowser);
  }
  void TearDown() override {
    // TearDown also runs when a fatal failure ended SetUp early, and some tests never attach, so
    // user_ can be null here.
    if (user_) (void)user_->Detach();
  }

  // An empty url stands for the recorder page. Consent is fixed to true, which is why the consent
  // refusals post their own bodies; allow_commit decides whether a save click may go through.
  RecorderRig::Answer start(bool allow_commit, const std::string& url = "") {
    return r_.post(kWebStart, json::Object{{"start_url", url.empty() ? origin_ + "/recorder.html" : url},
                                           {"control_authorized", true},
                                           {"allow_scoped_commit", allow_commit}});
  }
  // The user's own hands on the recorder's browser: a second DevTools client on its page.
  void attach(const std::string& id) {
    // One test attaches to several recordings in turn, so the session on the previous browser is
    // let go before user_ is replaced.
    if (user_) (void)user_->Detach();
    // The runtime directory, built from the configured folder and the recording id, is what leads
    // this session to the recorder's browser. The id must come from a start that succeeded, and
    // the configured folder must still resolve to the place the start used.
    web::Config cfg{.BrowserExecutable = kBrowser,
                    .RuntimeDirectory =
                        std::filesystem::absolute(std::filesystem::path(r_.svc().currentConfig().RuntimeDir) /
                                                  "software_robot" / "recordings" / id)
                            .string(),
                    .StartURL = origin_ + "/recorder.html",
                    .TargetGrantID = "user",
                    .AllowedOrigin = origin_,
                    .SideEffectPolicy = "stop_before_commit"};
    auto s = web::Session::Start(ctx_, cfg);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    user_ = std::move(*s);
  }
  // The click is made of real input events at the centre of the element: a button at x 10 with
  // width 80 is hit at x 50. The rectangle and the events both use viewport coordinates, so the
  // element has to be in view. The selector is pasted into a single-quoted script string and must
  // hold no single quote.
  void clickAt(const std::string& selector) {
    auto v =
        user_->Evaluate(ctx_, "(function(){var r=document.querySelector('" + selector +
                                  "').getBoundingClientRect();return [r.x+r.width/2,r.y+r.height/2];})()");
    ASSERT_TRUE(v.has_value() && v->has_value()) << selector;
    const auto& xy = (*v)->AsArray();
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      ASSERT_TRUE(user_
                      ->Call(ctx_, "Input.dispatchMouseEvent",
                             json::Object{{"type", type},
                                          {"x", xy[0].AsNumber().AsDouble()},
                                          {"y", xy[1].AsNumber().AsDouble()},
                                          {"button", "left"},
                                          {"clickCount", 1}})
                      .has_value());
    }
  }
  // The inserted text goes to whatever element has the focus, so focusing comes first. The blur
  // ends the edit, which is when a browser reports a changed field; without it the page could
  // still treat the entry as unfinished.
  void type(const std::string& selector, const std::string& text) {
    ASSERT_TRUE(
        user_->Evaluate(ctx_, "document.querySelector('" + selector + "').focus(); true").has_value());
    ASSERT_TRUE(user_->Call(ctx_, "Input.insertText", json::Object{{"text", text}}).has_value());
    ASSERT_TRUE(user_->Evaluate(ctx_, "document.activeElement.blur(); true").has_value());
  }
  // The id is sent with a leading space on purpose: the stops that succeed also show that the
  // route trims it. The poll in the long test does the same with a trailing "%20".
  RecorderRig::Answer stop(const std::string& id) {
    return r_.serve("POST", kWebStop, json::Write(json::Object{{"recording_id", " " + id}}).value());
  }

  // Members are destroyed in reverse order, so the user's session goes first, then the page
  // server, and the rig with the service and the core last.
  RecorderRig r_;
  std::unique_ptr<base::http::Server> pages_;
  std::string origin_;
  // The two minutes start when the fixture is built and are shared by all the calls that pass
  // ctx_, so a test with several recordings spends them together.
  base::Context ctx_ = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  std::unique_ptr<web::Session> user_;
};

TEST_F(RecorderWeb, StartRefusals) {
  struct Refusal {
    std::string name, body;
    int status, code;
    std::string msg;
  };
  const std::string consent = "software_robot_web_recording_authorization_required";
  const std::string bad_url = "software_robot_web_start_url_invalid";
  const std::string big(65536, ' ');  // valid JSON white space, past the limit
  // An oversized body gets the same answer as missing consent, 400 with 4001. The text "true"
  // counts as no consent as well: only a JSON boolean will do. The URL rows do give consent, so
  // what they meet is the URL check with 4002.
  const Refusal refusals[] = {
      {"over the limit", R"({"start_url":")" + origin_ + R"(/","control_authorized":true})" + big, 400, 4001,
       consent},
      {"not authorised", R"({"start_url":")" + origin_ + R"(/","control_authorized":false})", 400, 4001,
       consent},
      {"authorised as text", R"({"start_url":")" + origin_ + R"(/","control_authorized":"true"})", 400, 4001,
       consent},
      {"ftp", R"({"start_url":"ftp://127.0.0.1/","control_authorized":true})", 400, 4002, bad_url},
      {"user information", R"({"start_url":"http://u@127.0.0.1/","control_authorized":true})", 400, 4002,
       bad_url},
      {"no host", R"({"start_url":"http:///recorder.html","control_authorized":true})", 400, 4002, bad_url},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto a = r_.serve("POST", kWebStart, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(CodeOf(a.body), std::make_pair(int64_t{c.code}, c.msg));
  }

  // A native recording is active: no browser is started.
  auto native =
      r_.post("/orvanta/v1/software-robot/recordings/start",
              json::Object{{"native_window", 1001}, {"process_id", 4242}, {"control_authorized", true}});
  ASSERT_EQ(native.status, 200) << native.text;
  auto busy = start(false);
  EXPECT_EQ(CodeOf(busy.body),
            std::make_pair(int64_t{4093}, std::string("software_robot_recording_already_active")));
  // Browser folders lie under "software_robot", while recordings are stored under "data". The
  // missing folder therefore shows that the refused start never got as far as preparing a browser,
  // although a native recording is already stored.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(r_.rig->cfg.RuntimeDir) / "software_robot"));
  // The id belongs to a recording that is active, but a native one. The web route answers as if
  // nothing were active instead of handing out its events.
  auto foreign = r_.serve(
      "GET", std::string(kWebEvents) + "?recording_id=" + *DataOf(native.body).FindString("recording_id"));
  EXPECT_EQ(CodeOf(foreign.body),
            std::make_pair(int64_t{4041}, std::string("software_robot_recording_not_active")));

  // A browser that cannot start: 503/5032 with the driver's error, nothing left behind.
  ASSERT_EQ(
      r_.serve("POST", "/orvanta/v1/software-robot/recordings/stop",
               json::Write(json::Object{{"recording_id", *DataOf(native.body).FindString("recording_id")}})
                   .value())
          .status,
      422);
  r_.setBrowser("/nonexistent/chromium");
  auto unstarted = start(false);
  EXPECT_EQ(unstarted.status, 503) << unstarted.text;
  EXPECT_EQ(CodeOf(unstarted.body).first, 5032);
  // A start that fails halfway must leave neither a recording nor a grant. A leftover recording
  // would also turn the next start's 5031 into 4093.
  EXPECT_FALSE(r_.svc().hasActiveRecording());
  EXPECT_EQ(r_.svc().grantCounts().web, 0u);

  // A blank browser setting is told apart from a wrong one: blank answers 5031 before any launch,
  // a path that cannot be run answers 5032.
  r_.setBrowser(" ");
  EXPECT_EQ(CodeOf(start(false).body),
            std::make_pair(int64_t{5031}, std::string("software_robot_web_recording_not_ready")));
  // The browser setting is still blank here, yet the answer is 4091, so the identity is checked
  // before the browser.
  r_.setUser(" ");
  EXPECT_EQ(CodeOf(start(false).body),
            std::make_pair(int64_t{4091}, std::string("software_robot_recording_identity_not_bound")));
}

// The parts below share one service and one clock and build on each other. Each recording has to
// be over before the next can start, and the grant counts depend on what the earlier parts left
// behind, so their order matters.
TEST_F(RecorderWeb, RecordsReceiptsBlocksSavesAndKeepsTheGrant) {
  // An upper-case scheme is accepted and written back in lower case.
  auto started = start(false, "HTTP://" + pages_->address() + "/recorder.html");
  ASSERT_EQ(started.status, 200) << started.text;
  const json::Object& data = DataOf(started.body);
  const std::string id = *data.FindString("recording_id");
  EXPECT_TRUE(id.starts_with("software-robot-web-recording-")) << id;
  EXPECT_EQ(*data.FindObject("target"),
            (json::Object{{"origin", origin_},
                          {"start_url", origin_ + "/recorder.html"},
                          {"managed_app_ref", "managed-app://web/" + pages_->address()}}));
  EXPECT_EQ(*data.FindString("started_at"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(*data.FindString("expires_at"), "2026-01-01T00:30:00Z");
  // The raw text is searched, so a grant name in any field would fail this. The count on the next
  // line shows that a grant does exist.
  EXPECT_EQ(started.text.find("lunari-web-"), std::string::npos) << "the start names no grant";
  EXPECT_EQ(r_.svc().grantCounts().web, 1u);

  // One recording at a time, native or web.
  auto native =
      r_.post("/orvanta/v1/software-robot/recordings/start",
              json::Object{{"native_window", 1001}, {"process_id", 4242}, {"control_authorized", true}});
  EXPECT_EQ(CodeOf(native.body),
            std::make_pair(int64_t{4093}, std::string("software_robot_recording_already_active")));

  attach(id);
  type("#name", "Ada Lovelace");
  clickAt("#refresh");
  auto polled = r_.serve("GET", std::string(kWebEvents) + "?recording_id=" + id + "%20");
  ASSERT_EQ(polled.status, 200) << polled.text;
  const json::Array& events = *DataOf(polled.body).FindArray("events");
  // The text is inserted in one call and finished by the blur, so the fill makes one event and the
  // refresh click the other.
  ASSERT_EQ(events.size(), 2u) << polled.text;
  const json::Object& fill = events[0].AsObject();
  EXPECT_EQ(*fill.FindString("type"), "set_value");
  EXPECT_EQ(*fill.FindObject("arguments"),
            (json::Object{{"parameter_name", "Customer_name"}, {"side_effect", false}}));
  EXPECT_EQ(*fill.FindString("screenshot_ref"),
            "local://software-robot-recordings/" + id + "/screenshots/000001-0.png");
  EXPECT_EQ(polled.text.find("Ada"), std::string::npos) << "a typed value is not recorded";
  EXPECT_EQ(*events[1].AsObject().FindNumber("source_sequence")->AsInt64(), 2);
  // Screenshot names carry the event's sequence in six digits: the second event, sequence 2, has
  // "000002-0.png".
  const auto png = base::ReadFile((r_.sessionDir(id) / "screenshots" / "000002-0.png").string());
  ASSERT_TRUE(png.has_value());
  // A PNG file starts with one byte that is no letter, followed by the letters PNG, so the
  // comparison skips index 0.
  EXPECT_EQ(png->substr(1, 3), "PNG");

  // The stop ten minutes on: the grant runs 30 minutes from the stop, not the start.
  r_.rig->clock.Advance(std::chrono::minutes(10));
  auto stopped = stop(id);
  ASSERT_EQ(stopped.status, 200) << stopped.text;
  const json::Object& sdata = DataOf(stopped.body);
  // Nothing happened since the poll, so the stop has no further events to hand out, while
  // event_count still covers the whole recording.
  EXPECT_EQ(*sdata.FindArray("events"), json::Array{});
  EXPECT_EQ(*sdata.FindNumber("event_count")->AsInt64(), 2);
  EXPECT_EQ(*sdata.FindString("managed_app_ref"), "managed-app://web/" + pages_->address());
  const std::string grant = *sdata.FindString("replay_grant_id");
  EXPECT_TRUE(grant.starts_with("lunari-web-replay-")) << grant;
  auto session = r_.svc().recordings()->Read(id, "ent", "u1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->status, "stopped");
  EXPECT_EQ(*sdata.FindString("content_hash"), session->content_hash);
  EXPECT_FALSE(user_->IsAlive(ctx_)) << "the stop closes the browser";

  // The review shows the web steps with their screenshots.
  auto review = r_.serve("GET", "/orvanta/v1/software-robot/recordings/review?recording_id=" + id);
  ASSERT_EQ(review.status, 200) << review.text;
  EXPECT_TRUE(DataOf(review.body)
                  .FindArray("steps")
                  ->front()
                  .AsObject()
                  .FindString("screenshot_data_url")
                  ->starts_with("data:image/png;base64,"));

  // Turns the outcome into a text so that success and refusal compare alike. Both calls use the
  // same instance, so the later refusal can only come from the time that has passed.
  const auto replay = [&](const std::string& instance) {
    json::Object args{
        {"replay_grant_id", grant},
        {"candidate_definition", json::Object{{"application_binding", json::Object{{"platform", "web"}}}}}};
    auto st =
        r_.svc().PrepareWorkflowArguments("software_robot_replay_test", args, "ent", "u1", instance, {});
    return st ? std::string("ok") : st.error().text();
  };
  // Counted from the start, the stop came at minute 10 and this is minute 40, exactly thirty
  // minutes after the stop, and the grant still holds. One second more ends it. A grant counted
  // from the start would have ended at minute 30.
  r_.rig->clock.Advance(std::chrono::minutes(30));
  EXPECT_EQ(replay("wf-A"), "ok");
  r_.rig->clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(replay("wf-A"), "software_robot_web_grant_invalid");

  // A save click without the commit permission is held in the page; the poll aborts the
  // recording, closes its browser and drops its grant.
  // (The first recording's grant has expired: the next filing drops it.)
  const size_t grants = 0;
  auto second = start(false);
  ASSERT_EQ(second.status, 200) << second.text;
  const std::string blocked_id = *DataOf(second.body).FindString("recording_id");
  EXPECT_EQ(r_.svc().grantCounts().web, grants + 1);
  attach(blocked_id);
  clickAt("#save");
  auto blocked = r_.serve("GET", std::string(kWebEvents) + "?recording_id=" + blocked_id);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(CodeOf(blocked.body),
            std::make_pair(int64_t{4095}, std::string("software_robot_web_commit_not_authorized")));
  EXPECT_FALSE(r_.svc().hasActiveRecording());
  EXPECT_EQ(r_.svc().grantCounts().web, grants);
  EXPECT_FALSE(user_->IsAlive(ctx_));
  auto aborted = r_.svc().recordings()->Read(blocked_id, "ent", "u1");
  ASSERT_TRUE(aborted.has_value());
  EXPECT_EQ(aborted->status, "aborted");
  // An aborted recording stays in the store, and its last redaction names the cause as "aborted:"
  // followed by the error code.
  EXPECT_EQ(aborted->bundle.redactions.back().rule, "aborted:software_robot_web_commit_not_authorized");

  // Stop without an action: 422, the grant dropped.
  auto third = start(true);
  ASSERT_EQ(third.status, 200) << third.text;
  const std::string empty_id = *DataOf(third.body).FindString("recording_id");
  // Nobody attached to this browser, so the page was only loaded. Loading alone does not count as
  // an action, whatever the commit permission says.
  auto empty = stop(empty_id);
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(CodeOf(empty.body),
            std::make_pair(int64_t{4221}, std::string("software_robot_recording_event_required")));
  EXPECT_EQ(r_.svc().grantCounts().web, grants);

  // A seal the store refuses drops the grant too: no grant for evidence never sealed.
  auto fourth = start(false);
  ASSERT_EQ(fourth.status, 200) << fourth.text;
  const std::string unsealed = *DataOf(fourth.body).FindString("recording_id");
  attach(unsealed);
  clickAt("#refresh");
  // This poll has to come before the store is blocked. It files the click, so the stop gets past
  // the 422 for an empty recording and reaches the seal.
  ASSERT_EQ(r_.serve("GET", std::string(kWebEvents) + "?recording_id=" + unsealed).status, 200);
  StoreRefusal refusal(r_.sessionDir(unsealed));
  auto refused = stop(unsealed);
  EXPECT_EQ(refused.status, 500) << refused.text;
  EXPECT_EQ(CodeOf(refused.body).first, 5003);
  EXPECT_EQ(r_.svc().grantCounts().web, grants);
  EXPECT_FALSE(r_.svc().hasActiveRecording());
}

// Also with the runtime folder given relative, as its default is: the browser's profile
// folder is made absolute for the driver.
TEST_F(RecorderWeb, InvalidationClosesTheBrowserAndDropsTheGrant) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(r_.rig->dir.path());
  r_.setRuntimeDir("relative-runtime");
  auto started = start(true);
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // so a failing one cannot leave later tests in the wrong folder.
  std::filesystem::current_path(before);
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_TRUE(
      std::filesystem::exists(r_.rig->dir.path() / "relative-runtime" / "software_robot" / "recordings"));
  // With the old directory restored, the relative name would resolve elsewhere. The absolute form
  // points at the same folder, so attach and the store find what the start made.
  r_.setRuntimeDir((r_.rig->dir.path() / "relative-runtime").string());
  const std::string id = *DataOf(started.body).FindString("recording_id");
  attach(id);
  // Shows that the browser was running, so that the check after the invalidation proves that it
  // was closed.
  ASSERT_TRUE(user_->IsAlive(ctx_));
  r_.svc().InvalidateAuthorization(base::Context::Background());
  EXPECT_FALSE(user_->IsAlive(ctx_));
  EXPECT_FALSE(r_.svc().hasActiveRecording());
  EXPECT_EQ(r_.svc().grantCounts().web, 0u);
  auto session = r_.svc().recordings()->Read(id, "ent", "u1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->status, "aborted");
  EXPECT_EQ(session->bundle.redactions.back().rule, "aborted:authorization_invalidated");
  // The recording had no action, yet the stop answers 4041 and not 4221: an invalidated recording
  // is no longer there to be stopped.
  EXPECT_EQ(CodeOf(stop(id).body),
            std::make_pair(int64_t{4041}, std::string("software_robot_recording_not_active")));
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
