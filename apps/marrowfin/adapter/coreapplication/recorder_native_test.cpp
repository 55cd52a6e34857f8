// The native recorder against the real tessicore on a fixture desktop: the window list,
// start refusals and managed references, actions recorded as events with real window
// captures, a store that refuses a write, a native stop that fails once, the replay
// grant bound by one workflow instance, and the review of the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/recorder_testing.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/file.h"
#include "base/json/writer.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using testing::CodeOf;
using testing::DataOf;
using testing::RecorderRig;
using testing::StoreRefusal;

constexpr char kStart[] = "/orvanta/v1/software-robot/recordings/start";
constexpr char kEvents[] = "/orvanta/v1/software-robot/recordings/events";
constexpr char kStop[] = "/orvanta/v1/software-robot/recordings/stop";
constexpr char kReview[] = "/orvanta/v1/software-robot/recordings/review";

// Consent is fixed to true here, so the cases without it have to write their request bodies out as
// raw text.
json::Object startBody(uint64_t window, uint32_t pid) {
  return json::Object{{"native_window", window}, {"process_id", pid}, {"control_authorized", true}};
}

std::string stopText(const std::string& id) {
  return json::Write(json::Object{{"recording_id", id}}).value();
}

// "type@automation_id" of each event, with "(value)" or "(parameter)" and "+shot".
std::string eventsText(const json::Object& data) {
  // Events are joined with a trailing space after each one, so every non-empty expected string
  // ends in a space. A click on save, for example, prints as "1:invoke@saveButton+shot ".
  std::string out;
  const json::Array* events = data.FindArray("events");
  // A missing list prints differently from an empty one, which gives "". A test that expects ""
  // therefore also proves that the key is there.
  if (!events) return "<none>";
  for (const auto& v : *events) {
    const json::Object& e = v.AsObject();
    // Sequence and type are dereferenced without a check, so an event has to carry both. The
    // target hint and the arguments are optional.
    out += std::to_string(e.FindNumber("sequence")->AsInt64().value_or(0)) + ":" + *e.FindString("type");
    if (const auto* hint = e.FindObject("target_hint")) out += "@" + *hint->FindString("automation_id");
    if (const auto* args = e.FindObject("arguments")) {
      if (const auto* value = args->FindString("value")) out += "(" + *value + ")";
      if (args->FindBool("parameter_required") == std::optional<bool>(true)) out += "(parameter)";
      // A typed text is either stored as a value or turned into a parameter. An event with both
      // gets a marker that no expected string contains, so the comparison fails and a secret
      // stored next to its flag shows up.
      if (args->Find("value") && args->FindBool("parameter_required")) out += "(both!)";
      // This tells that the array is present, not how many screenshots it names.
      if (args->FindArray("screenshot_refs")) out += "+shot";
    }
    out += " ";
  }
  return out;
}

// A failed start is reported with EXPECT, because ASSERT needs a function that returns void. The
// caller gets an empty id and has to check it before going on.
std::string startRecording(RecorderRig& r, uint64_t window, uint32_t pid) {
  auto a = r.post(kStart, startBody(window, pid));
  EXPECT_EQ(a.status, 200) << a.text;
  const auto* id = DataOf(a.body).FindString("recording_id");
  return id ? *id : std::string();
}

TEST(RecorderNative, WindowListAndStartAnswers) {
  RecorderRig r;
  ASSERT_TRUE(r.core.ok()) << r.core.boot.json;

  auto listed = r.serve("GET", "/orvanta/v1/software-robot/windows");
  ASSERT_EQ(listed.status, 200) << listed.text;
  std::string handles;
  for (const auto& w : *DataOf(listed.body).FindArray("windows")) {
    handles += std::to_string(w.AsObject().FindNumber("native_window")->AsInt64().value_or(0)) + " ";
  }
  // In the core's order, less the blank-titled window and the window of our own core.
  EXPECT_EQ(handles, "1040 1003 1001 1030 ");

  // The core's window list fails: both routes that read it answer 503/5032.
  r.bridge->refuseNext("list_windows", "software_robot_native_bridge_failed");
  EXPECT_EQ(CodeOf(r.serve("GET", "/orvanta/v1/software-robot/windows").body),
            std::make_pair(int64_t{5032}, std::string("software_robot_native_bridge_failed")));
  // One armed refusal is spent by one call, so the start route needs its own.
  r.bridge->refuseNext("list_windows", "software_robot_native_bridge_failed");
  EXPECT_EQ(CodeOf(r.post(kStart, startBody(1001, 4242)).body),
            std::make_pair(int64_t{5032}, std::string("software_robot_native_bridge_failed")));

  struct Refusal {
    std::string name, body;
    int status, code;
    std::string msg;
  };
  const std::string consent = "software_robot_recording_explicit_authorization_required";
  // Two groups of answers. A body that is empty, lacks consent or has no usable window number gets
  // 400/4001, with the consent message even where consent was given. A well-formed request that
  // does not match the listed windows gets 409/4092; in the last row 5151 is the process of window
  // 1003, not of 1001.
  const Refusal refusals[] = {
      {"empty body", "", 400, 4001, consent},
      {"not authorised", R"({"native_window":1001,"process_id":4242,"control_authorized":false})", 400, 4001,
       consent},
      {"no window", R"({"native_window":0,"process_id":4242,"control_authorized":true})", 400, 4001, consent},
      {"window as text", R"({"native_window":"1001","process_id":4242,"control_authorized":true})", 400, 4001,
       consent},
      {"our own core", R"({"native_window":1020,"process_id":7300,"control_authorized":true})", 409, 4092,
       "software_robot_target_window_changed"},
      {"not listed", R"({"native_window":1099,"process_id":4242,"control_authorized":true})", 409, 4092,
       "software_robot_target_window_changed"},
      {"other process", R"({"native_window":1001,"process_id":5151,"control_authorized":true})", 409, 4092,
       "software_robot_target_window_changed"},
  };
  // None of these rows may leave a session behind, or the starts after the loop would answer 4093.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto a = r.serve("POST", kStart, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(CodeOf(a.body), std::make_pair(int64_t{c.code}, c.msg));
  }

  // Each window the core lists may be recorded, a blank title included; a stop without
  // any action aborts the session and frees the recorder at once.
  struct Window {
    uint64_t handle;
    uint32_t pid;
    std::string title, ref;
  };
  // The title comes back as the core gave it, blanks included. The last row shows a ref built from
  // the process id: 7500 becomes process-7500.
  const Window windows[] = {{1010, 4242, "   ", "managed-app://windows/erp"},
                            {1030, 7400, "Tool", "managed-app://windows/app"},
                            {1040, 7500, "Dot", "managed-app://windows/process-7500"}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.ref);
    auto started = r.post(kStart, startBody(w.handle, w.pid));
    ASSERT_EQ(started.status, 200) << started.text;
    const json::Object& data = DataOf(started.body);
    const std::string id = *data.FindString("recording_id");
    EXPECT_TRUE(id.starts_with("software-robot-recording-")) << id;
    // The prefix has 25 characters, so a whole id has 57.
    EXPECT_EQ(id.size(), std::string_view("software-robot-recording-").size() + 32);
    // The target is compared as a whole object, so an extra key fails here just as a wrong value
    // does.
    EXPECT_EQ(*data.FindObject("target"),
              (json::Object{{"title", w.title}, {"process_id", w.pid}, {"managed_app_ref", w.ref}}));
    // The time comes from the rig's clock, which nothing in this test advances, so all three
    // sessions carry the same start.
    EXPECT_EQ(*data.FindString("started_at"), "2026-01-01T00:00:00Z");
    // The second start names another window than the one being recorded: the limit is one
    // recording for the recorder, not one for each window.
    auto again = r.post(kStart, startBody(1001, 4242));
    EXPECT_EQ(CodeOf(again.body),
              std::make_pair(int64_t{4093}, std::string("software_robot_recording_already_active")));
    auto stopped = r.serve("POST", kStop, stopText(id));
    EXPECT_EQ(stopped.status, 422) << stopped.text;
    EXPECT_EQ(CodeOf(stopped.body),
              std::make_pair(int64_t{4221}, std::string("software_robot_recording_event_required")));
    // The stop answered an error, yet the session stays readable in the store under its enterprise
    // and user.
    auto session = r.svc().recordings()->Read(id, "ent", "u1");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->status, "aborted");
    // The reason for an abort is the last entry of the redactions, written as "aborted:" and a
    // cause.
    EXPECT_EQ(session->bundle.redactions.back().rule, "aborted:no_actions");
    EXPECT_EQ(session->managed_app_ref, w.ref);
  }

  // A native start the core refuses leaves its session aborted; the next start works.
  r.bridge->refuseNext("recording_start", "software_robot_recording_start_failed");
  auto refused = r.post(kStart, startBody(1001, 4242));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(CodeOf(refused.body),
            std::make_pair(int64_t{5033}, std::string("software_robot_recording_start_failed")));
  int aborted_by_core = 0;
  // The refused answer is not relied on for an id, so the session is looked up by walking the
  // folder that holds all sessions, where each folder name serves as the recording id. The three
  // sessions of the loop above are aborted too, but with the cause no_actions, so the rule has to
  // be compared as well as the status.
  for (const auto& entry : fs::directory_iterator(r.sessionDir(""))) {
    auto s = r.svc().recordings()->Read(entry.path().filename().string(), "ent", "u1");
    if (s && s->status == "aborted" && s->bundle.redactions.back().rule == "aborted:native_start_failed")
      ++aborted_by_core;
  }
  EXPECT_EQ(aborted_by_core, 1);
  EXPECT_FALSE(r.svc().hasActiveRecording());
  const std::string id = startRecording(r, 1001, 4242);
  EXPECT_FALSE(id.empty());
}

TEST(RecorderNative, RecordsLosesNothingStopsAndGrantsReplays) {
  RecorderRig r;
  ASSERT_TRUE(r.core.ok()) << r.core.boot.json;
  const std::string id = startRecording(r, 1001, 4242);
  ASSERT_FALSE(id.empty());

  // No id, a foreign id and the right id with one more character all get the same answer: the id
  // has to match in full, and a common prefix is not enough.
  for (const std::string& query : std::vector<std::string>{"", "?recording_id=software-robot-recording-other",
                                                           "?recording_id=" + id + "x"}) {
    auto a = r.serve("GET", kEvents + query);
    EXPECT_EQ(CodeOf(a.body),
              std::make_pair(int64_t{4041}, std::string("software_robot_recording_not_active")))
        << query;
  }
  // The events route trims the decoded id, so the blanks on both sides do no harm here. The stop
  // route further down takes the id literally.
  const std::string padded = std::string(kEvents) + "?recording_id=%20" + id + "%20";
  auto none = r.serve("GET", padded);
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(eventsText(DataOf(none.body)), "");

  // A click and a password typed in: the secret is a parameter, never a value.
  ASSERT_EQ(r.core.act(R"({"cmd":"click","element":"save"})"), R"({"ok":true})");
  ASSERT_EQ(r.core.act(R"({"cmd":"focus","element":"pin"})"), R"({"ok":true})");
  ASSERT_EQ(r.core.act(R"({"cmd":"type","text":"12"})"), R"({"ok":true})");
  auto first = r.serve("GET", padded);
  ASSERT_EQ(first.status, 200) << first.text;
  // Two actions give three events, since the click on save also changes the status text to
  // "Saved", and that change is recorded as a set_value of its own. The typed "12" appears
  // nowhere.
  EXPECT_EQ(eventsText(DataOf(first.body)),
            "1:invoke@saveButton+shot 2:set_value@status(Saved)+shot 3:set_value@pin(parameter)+shot ");
  EXPECT_EQ(*DataOf(first.body).FindNumber("event_count")->AsInt64(), 3);
  // The file name starts with the sequence of its event, padded to six digits: event 1 is 000001.
  const auto png = base::ReadFile((r.sessionDir(id) / "screenshots" / "000001-00.png").string());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->substr(0, 4), "\x89PNG");

  // The store refuses a write: the drained actions wait and are stored on the next poll.
  ASSERT_EQ(r.core.act(R"({"cmd":"click","element":"rowA"})"), R"({"ok":true})");
  ASSERT_EQ(r.core.act(R"({"cmd":"focus","element":"customer"})"), R"({"ok":true})");
  ASSERT_EQ(r.core.act(R"({"cmd":"type","text":"hi"})"), R"({"ok":true})");
  {
    // The refusal lasts as long as this object, so the closing brace has to come before the next
    // poll.
    StoreRefusal refusal(r.sessionDir(id));
    auto refused = r.serve("GET", padded);
    EXPECT_EQ(refused.status, 500) << refused.text;
    EXPECT_EQ(CodeOf(refused.body).first, 5002);
  }
  auto resumed = r.serve("GET", padded);
  ASSERT_EQ(resumed.status, 200) << resumed.text;
  // Numbering goes on from 3 with no gap and no repeat, although the first attempt to store these
  // two failed. A poll returns the new events, not those already delivered.
  EXPECT_EQ(eventsText(DataOf(resumed.body)), "4:select@rowA+shot 5:set_value@customer(hi)+shot ");

  // A drain the core fails leaves the recording as it was.
  r.bridge->refuseNext("recording_drain", "software_robot_native_bridge_failed");
  // The code tells which step failed, not the message: the same bridge message gave 5032 for the
  // window list and gives 5034 for a drain.
  EXPECT_EQ(CodeOf(r.serve("GET", padded).body),
            std::make_pair(int64_t{5034}, std::string("software_robot_native_bridge_failed")));
  EXPECT_EQ(r.svc().activeRecordingID(), id);

  // Stop: the padded id is not the recording's; a core that fails the stop keeps it
  // active; after a store refusal the stop goes on from the actions it holds.
  auto padded_stop = r.serve("POST", kStop, stopText(" " + id + " "));
  EXPECT_EQ(CodeOf(padded_stop.body),
            std::make_pair(int64_t{4041}, std::string("software_robot_recording_not_active")));
  r.bridge->refuseNext("recording_stop", "software_robot_native_bridge_unreachable:closed");
  auto core_failed = r.serve("POST", kStop, stopText(id));
  EXPECT_EQ(core_failed.status, 503);
  EXPECT_EQ(CodeOf(core_failed.body),
            std::make_pair(int64_t{5035}, std::string("software_robot_native_bridge_unreachable:closed")));
  EXPECT_EQ(r.svc().activeRecordingID(), id);
  // This click comes after the failed stop. It turns up later as events 6 and 7, which proves that
  // the core was still capturing.
  ASSERT_EQ(r.core.act(R"({"cmd":"click","element":"save"})"), R"({"ok":true})");
  // Counted after the failed stop, so the difference below covers just the two stop requests that
  // follow.
  const int stops_before = r.bridge->calls("recording_stop");
  {
    StoreRefusal refusal(r.sessionDir(id));
    auto refused = r.serve("POST", kStop, stopText(id));
    EXPECT_EQ(refused.status, 500) << refused.text;
    EXPECT_EQ(CodeOf(refused.body).first, 5002);
    // The native capture has ended by now, but the recording must stay active, or the actions it
    // still holds could not be stored by a second stop.
    EXPECT_EQ(r.svc().activeRecordingID(), id);
  }
  auto stopped = r.serve("POST", kStop, stopText(id));
  ASSERT_EQ(stopped.status, 200) << stopped.text;
  // Two stop requests made one native call. The second one must not ask the core again, since the
  // capture there has already ended.
  EXPECT_EQ(r.bridge->calls("recording_stop"), stops_before + 1);
  const json::Object& data = DataOf(stopped.body);
  EXPECT_EQ(eventsText(data), "6:invoke@saveButton+shot 7:set_value@status(Saved)+shot ");
  // The event list holds what came after the last poll, while the count covers the whole
  // recording: 3 + 2 + 2 = 7.
  EXPECT_EQ(*data.FindNumber("event_count")->AsInt64(), 7);
  EXPECT_EQ(*data.FindString("evidence_bundle_ref"),
            "local://software-robot-recordings/" + id + "/session.json");
  auto session = r.svc().recordings()->Read(id, "ent", "u1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->status, "stopped");
  EXPECT_EQ(*data.FindString("content_hash"), session->content_hash);
  EXPECT_EQ(session->bundle.events->size(), 7u);
  // The clock still stands at 00:00:00, so the grant lasts 30 minutes from the stop.
  EXPECT_EQ(*data.FindString("replay_grant_expires_at"), "2026-01-01T00:30:00Z");
  const std::string grant = *data.FindString("replay_grant_id");
  ASSERT_TRUE(grant.starts_with("software-robot-replay-")) << grant;
  EXPECT_FALSE(r.svc().hasActiveRecording());

  // The workflow argument preparation binds the grant for native replays.
  const auto prepare = [&](const std::string& recording, const std::string& user, const std::string& instance,
                           json::Object* out = nullptr) {
    // The grant id is padded on purpose; the rows that answer "ok" prove that it is trimmed.
    json::Object args{{"replay_grant_id", " " + grant + " "},
                      {"recording_id", recording},
                      {"candidate_definition",
                       json::Object{{"application_binding", json::Object{{"platform", "windows"}}}}}};
    auto st = r.svc().PrepareWorkflowArguments("software_robot_replay_test", args, "ent", user, instance, {});
    // The call rewrites the arguments in place, so they are copied out after it, whatever the
    // result was.
    if (out) *out = args;
    return st ? std::string("ok") : st.error().text();
  };
  struct Bind {
    std::string name, recording, user, instance, want;
  };
  // All rows share one grant and run in order. The first three are refused and must not use it up;
  // wf-A then binds it and may come back, and from then on wf-B is refused with an error of its
  // own.
  const Bind binds[] = {
      {"no instance", id, "u1", "", "software_robot_replay_grant_invalid"},
      {"other recording", id + "x", "u1", "wf-A", "software_robot_replay_grant_invalid"},
      {"other user", id, "u2", "wf-A", "software_robot_replay_grant_invalid"},
      {"instance A", id, "u1", "wf-A", "ok"},
      {"instance A again", id, "u1", "wf-A", "ok"},
      {"instance B", id, "u1", "wf-B", "software_robot_replay_grant_already_bound"},
  };
  for (const auto& b : binds) EXPECT_EQ(prepare(b.recording, b.user, b.instance), b.want) << b.name;
  json::Object bound;
  ASSERT_EQ(prepare(id, "u1", "wf-A", &bound), "ok");
  // The grant id is taken out of the arguments and replaced by the window, the process and a
  // receipt, all of them from the recording.
  EXPECT_EQ(bound.Find("replay_grant_id"), nullptr);
  EXPECT_EQ(bound.FindNumber("native_window")->AsInt64(), 1001);
  EXPECT_EQ(bound.FindNumber("expected_process_id")->AsInt64(), 4242);
  EXPECT_TRUE(bound.FindString("authorization_receipt")->starts_with("software-robot-replay-consent:"));
  // Both prefixes are cut off, 30 characters of the receipt and 22 of the grant id, so what is
  // left must be the same unique part.
  EXPECT_EQ(bound.FindString("authorization_receipt")->substr(30), grant.substr(22));
  r.rig->clock.Advance(std::chrono::minutes(30));
  // At 00:30:00 exactly the grant still holds; one second later it is gone, even for the instance
  // it is bound to.
  EXPECT_EQ(prepare(id, "u1", "wf-A"), "ok");
  r.rig->clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(prepare(id, "u1", "wf-A"), "software_robot_replay_grant_invalid");
}

TEST(RecorderNative, ReviewShowsScreenshotsAndAppliesEdits) {
  RecorderRig r;
  ASSERT_TRUE(r.core.ok()) << r.core.boot.json;
  // A window the core cannot capture: its events are stored without screenshots.
  const std::string bare = startRecording(r, 1003, 5151);
  ASSERT_EQ(r.core.act(R"({"cmd":"click","element":"post"})"), R"({"ok":true})");
  auto polled = r.serve("GET", std::string(kEvents) + "?recording_id=" + bare);
  ASSERT_EQ(polled.status, 200) << polled.text;
  EXPECT_EQ(eventsText(DataOf(polled.body)), "1:invoke@postButton ");
  // Steps cannot be edited while the recording runs. The message is the one another user gets
  // further down, but the code is 4091 here and 4041 there.
  auto still_recording =
      r.serve("PUT", kReview, R"({"recording_id":")" + bare + R"(","steps":[{"source_sequence":1}]})");
  EXPECT_EQ(CodeOf(still_recording.body),
            std::make_pair(int64_t{4091}, std::string("software_robot_recording_scope_mismatch")));
  ASSERT_EQ(r.serve("POST", kStop, stopText(bare)).status, 200);
  auto bare_review = r.serve("GET", std::string(kReview) + "?recording_id=" + bare);
  ASSERT_EQ(bare_review.status, 200) << bare_review.text;
  // A step without a screenshot leaves the key out altogether.
  EXPECT_EQ(DataOf(bare_review.body).FindArray("steps")->front().AsObject().Find("screenshot_ref"), nullptr);

  const std::string id = startRecording(r, 1001, 4242);
  ASSERT_EQ(r.core.act(R"({"cmd":"click","element":"save"})"), R"({"ok":true})");
  ASSERT_EQ(r.core.act(R"({"cmd":"click","element":"rowA"})"), R"({"ok":true})");
  ASSERT_EQ(r.serve("POST", kStop, stopText(id)).status, 200);

  auto review = r.serve("GET", std::string(kReview) + "?recording_id=%20" + id);
  ASSERT_EQ(review.status, 200) << review.text;
  const json::Object& data = DataOf(review.body);
  EXPECT_EQ(*data.FindString("status"), "stopped");
  EXPECT_EQ(*data.FindString("managed_app_ref"), "managed-app://windows/erp");
  const json::Array& steps = *data.FindArray("steps");
  // Two clicks give three steps: the invoke and the status change from save are 1 and 2, and the
  // selection of rowA is 3. The edits below rely on these numbers.
  ASSERT_EQ(steps.size(), 3u);
  const json::Object& step = steps[0].AsObject();
  EXPECT_EQ(*step.FindString("screenshot_ref"),
            "local://software-robot-recordings/" + id + "/screenshots/000001-00.png");
  const std::string url = *step.FindString("screenshot_data_url");
  // The picture travels inside the answer, so the failure text is cut to 40 characters to keep it
  // readable.
  EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGgo")) << url.substr(0, 40);
  EXPECT_EQ(*step.FindNumber("source_sequence")->AsInt64(), 1);

  struct Put {
    std::string name, body;
    int status, code;
    std::string msg;
  };
  const std::string step_invalid = "software_robot_recording_step_edit_invalid";
  // A body without a readable id is 400/4001; a readable one with a bad edit is 409/4091.
  // Sequences 1 to 3 exist, so 9 is unknown, and a name may have 120 characters, so 121 is one too
  // many. None of these may change the recording, because the edit after the loop still needs
  // steps 1 and 3.
  const Put refusals[] = {
      {"no id", R"({"steps":[{"source_sequence":1}]})", 400, 4001, "software_robot_recording_review_invalid"},
      {"not JSON", "{", 400, 4001, "software_robot_recording_review_invalid"},
      {"empty steps", R"({"recording_id":")" + id + R"(","steps":[]})", 409, 4091, step_invalid},
      {"repeated",
       R"({"recording_id":")" + id + R"(","steps":[{"source_sequence":1},{"source_sequence":1}]})", 409, 4091,
       step_invalid},
      {"unknown", R"({"recording_id":")" + id + R"(","steps":[{"source_sequence":9}]})", 409, 4091,
       step_invalid},
      {"name of 121",
       R"({"recording_id":")" + id + R"(","steps":[{"source_sequence":1,"display_name":")" +
           std::string(121, 'n') + R"("}]})",
       409, 4091, "software_robot_recording_step_name_too_long"},
  };
  for (const auto& c : refusals) {
    auto a = r.serve("PUT", kReview, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.text;
    EXPECT_EQ(CodeOf(a.body), std::make_pair(int64_t{c.code}, c.msg)) << c.name;
  }
  // The id in the body counts and is trimmed; the one in the query plays no part. The list of
  // steps is the new recording: 3 comes first, 1 second, and 2 is dropped because it is not named.
  auto edited = r.serve("PUT", std::string(kReview) + "?recording_id=ignored",
                        R"({"recording_id":" )" + id +
                            R"( ","steps":[{"source_sequence":3,"display_name":" 选择 A "},)" +
                            R"({"source_sequence":1,"display_name":")" + std::string(120, 'n') + R"("}]})");
  ASSERT_EQ(edited.status, 200) << edited.text;
  const json::Array& after = *DataOf(edited.body).FindArray("steps");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(*after[0].AsObject().FindString("type"), "select");
  EXPECT_EQ(*after[0].AsObject().FindObject("target_hint")->FindString("display_name"), "选择 A");
  // Steps are numbered anew in their new order, so the old step 1 is now 2. Its screenshot keeps
  // the file name with 000001, so a file name must not be worked out from the current sequence.
  EXPECT_EQ(*after[1].AsObject().FindNumber("sequence")->AsInt64(), 2);
  EXPECT_EQ(*after[1].AsObject().FindString("screenshot_ref"),
            "local://software-robot-recordings/" + id + "/screenshots/000001-00.png");
  // The hash follows the edited content; a hash remembered from before an edit no longer matches.
  EXPECT_NE(*DataOf(edited.body).FindString("content_hash"), *data.FindString("content_hash"));

  // Another user sees none of it; the other answers of the route.
  r.setUser("u2");
  auto foreign = r.serve("GET", std::string(kReview) + "?recording_id=" + id);
  EXPECT_EQ(CodeOf(foreign.body),
            std::make_pair(int64_t{4041}, std::string("software_robot_recording_scope_mismatch")));
  EXPECT_EQ(CodeOf(r.serve("GET", kReview).body),
            std::make_pair(int64_t{4001}, std::string("software_robot_recording_id_required")));
  EXPECT_EQ(CodeOf(r.serve("DELETE", kReview).body),
            std::make_pair(int64_t{405}, std::string("method_not_allowed")));
  // The same request without a valid token answers 401 and not 405, so the token is checked before
  // the method.
  EXPECT_EQ(CodeOf(r.serve("DELETE", kReview, "", false).body),
            std::make_pair(int64_t{401}, std::string("desktop_token_invalid")));
}

TEST(RecorderNative, InvalidationEndsTheRecordingAndItsGrants) {
  RecorderRig r;
  ASSERT_TRUE(r.core.ok()) << r.core.boot.json;
  const std::string done = startRecording(r, 1001, 4242);
  ASSERT_EQ(r.core.act(R"({"cmd":"click","element":"rowA"})"), R"({"ok":true})");
  ASSERT_EQ(r.serve("POST", kStop, stopText(done)).status, 200);
  const std::string id = startRecording(r, 1001, 4242);
  // The stopped recording has a grant and the running one has none yet, hence one.
  EXPECT_EQ(r.svc().grantCounts().replay, 1u);
  r.svc().InvalidateAuthorization(base::Context::Background());
  EXPECT_FALSE(r.svc().hasActiveRecording());
  // Invalidation drops the grant of the finished recording too, not just the running capture.
  EXPECT_EQ(r.svc().grantCounts().replay, 0u);
  auto session = r.svc().recordings()->Read(id, "ent", "u1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->bundle.redactions.back().rule, "aborted:authorization_invalidated");
  // The core's capture was stopped: a new recording starts there at once.
  EXPECT_FALSE(startRecording(r, 1001, 4242).empty());
}

TEST(RecorderNative, ConcurrentStartsLeaveOneRecording) {
  RecorderRig r;
  ASSERT_TRUE(r.core.ok()) << r.core.boot.json;
  // The -1 stands for no answer: it is neither 0 nor 4093, so a start that wrote nothing would
  // break the counts below.
  std::vector<int64_t> codes(6, -1);
  {
    // The threads join when this block closes, so all codes are written before they are counted.
    // Each thread writes its own element, which needs no lock.
    std::vector<std::jthread> starts;
    for (size_t i = 0; i < codes.size(); ++i) {
      // The index is captured by value, because the loop changes it while the threads run.
      starts.emplace_back([&, i] { codes[i] = CodeOf(r.post(kStart, startBody(1001, 4242)).body).first; });
    }
  }
  // Code 0 is a successful start; one success and five refusals account for all six.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 4093), 5);
  // The core holds exactly one capture: the one the recorder knows.
  const std::string id = r.svc().activeRecordingID();
  ASSERT_EQ(r.core.act(R"({"cmd":"click","element":"rowA"})"), R"({"ok":true})");
  auto stopped = r.serve("POST", kStop, stopText(id));
  ASSERT_EQ(stopped.status, 200) << stopped.text;
  // The single event, numbered 1, shows that the losing starts left nothing behind in the winner's
  // recording.
  EXPECT_EQ(eventsText(DataOf(stopped.body)), "1:select@rowA+shot ");
}

TEST(RecorderNative, AnUnusableStoreAnswersEveryRouteThatNeedsIt) {
  base::testkit::TempDir dir("recorder-nostore");
  // A file where the runtime folder should be: the recording store cannot open.
  const std::string runtime = dir.File("not-a-dir");
  ASSERT_TRUE(base::WriteFile(runtime, "x").has_value());
  HostResources host;
  // The requests must pass the token check, or they would end in 401 before reaching the store.
  host.Authorized = [](const base::http::Request& rq) { return rq.headers.Get("X-Desktop-Token") == "tok"; };
  // The service is built directly, without the rig, and has to come up even though its store
  // cannot open; the failure shows in the answers of the routes.
  auto svc = New(Config{.EnterpriseCode = "ent",
                        .UserID = "u1",
                        .RuntimeDir = runtime,
                        .SoftwareRobotBrowser = "/usr/bin/chromium"},
                 host);
  struct Case {
    std::string method, path, body, want;
  };
  const std::string store = "software_robot_recording_store_unavailable";
  // Some of these requests are incomplete, such as the events poll without an id, which answers
  // 4041 when the store works. Getting 5031 here shows that the store is checked first. The web
  // recording route shares the code but has its own message, although a browser is configured.
  const Case cases[] = {
      {"GET", "/orvanta/v1/software-robot/windows", "", store},
      {"POST", kStart, R"({"native_window":1001,"process_id":4242,"control_authorized":true})", store},
      {"GET", kEvents, "", store},
      {"POST", kStop, R"({"recording_id":"x"})", store},
      {"PUT", kReview, "", store},
      {"POST", "/orvanta/v1/software-robot/web-recordings/start", R"({"control_authorized":true})",
       "software_robot_web_recording_not_ready"},
  };
  for (const auto& c : cases) {
    base::http::Request rq;
    rq.method = c.method;
    rq.path = c.path;
    rq.body = c.body;
    rq.headers.Set("X-Desktop-Token", "tok");
    base::http::Response rs;
    svc->ServeHTTP(rs, rq);
    EXPECT_EQ(rs.status, 503) << c.path;
    EXPECT_EQ(CodeOf(testing::ObjectOf(rs.body)), std::make_pair(int64_t{5031}, c.want)) << c.path;
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
