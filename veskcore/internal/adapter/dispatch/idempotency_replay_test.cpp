// A replay answered from a record's own bytes is the answer the record read whole gives,
// byte for byte, for records in their own form and records of any other shape; the
// fingerprint hashed as the dispatch is written is the dispatch's fingerprint.
#include "veskcore/internal/adapter/dispatch/idempotency_replay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/record_view.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/success_result.h"
#include "veskcore/internal/adapter/dispatch/invoke.h"

namespace veskcore::adapter {
namespace {
namespace idempotency_replay_test {

namespace json = base::json;

constexpr std::string_view kEcho =
    R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"t-1","domain_code":"desktop.local",)"
    R"("task_code":"desktop.echo","tool_name":"desktop.echo","executor_type":"local_desktop",)"
    R"("idempotency_key":" K-1 ","arguments":{"text":"hi","rows":[{"sku":"A-100","qty":3,"price":9.99}]}})";
constexpr std::string_view kKey = "K-1";

tool::ToolDispatch DispatchOf(std::string_view text) {
  return json::Decode<tool::ToolDispatch>(text).value();
}

// The fingerprint, hashed as the form is written, is the hash of the form held whole.
TEST(IdempotencyReplay, TheFingerprintIsTheHashOfTheFormWithoutTheKey) {
  std::string many = R"({"task_id":"t","arguments":{"data":[)";
  for (int i = 0; i < 5000; ++i) {
    many += std::string(i ? "," : "") + R"({"sku":"A-100","qty":3,"price":9.99})";
  }
  many += "]}}";
  for (std::string_view text : {
           kEcho,
           std::string_view(many),
           std::string_view(R"({"task_id":"t","arguments":{"b":1,"a":"<x>","c":{"z":[],"\u2028":null}},)"
                            R"("invocation_policy":{"background":false},"idempotency_key":"K"})"),
           std::string_view(R"({"task_id":"t","arguments":null})"),
           std::string_view("{}"),
       }) {
    SCOPED_TRACE(text.substr(0, 200));
    const tool::ToolDispatch d = DispatchOf(text);
    auto fingerprint = dispatchFingerprint(d);
    ASSERT_TRUE(fingerprint) << fingerprint.error().text();
    EXPECT_EQ(*fingerprint, "sha256:" + base::Sha256Hex(json::EncodeWithout(d, "idempotency_key").value()));
  }
  // A dispatch that cannot be written has no fingerprint, for the writer's reason.
  tool::ToolDispatch bad = DispatchOf(kEcho);
  bad.arguments->Set("n", json::Value(json::Number(std::nan(""))));
  auto fingerprint = dispatchFingerprint(bad);
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().text(), json::EncodeWithout(bad, "idempotency_key").error().text());
}

// What the route answered from the record read whole: the replay, the conflict, or
// nothing (the dispatch runs again).
struct Answer {
  int status = 0;
  std::string body;
};
Answer ReadWholeAnswer(const Config& cfg, const std::string& fingerprint) {
  auto rec = loadIdempotency(cfg, kKey);
  if (!rec) return {};
  if (rec->fingerprint != fingerprint) {
    return {409, "{\"code\":409,\"msg\":\"idempotency_key_payload_conflict\"}\n"};
  }
  const std::string data = json::Encode(rec->result).value();
  return {200, EnvelopeText(rec->code, "idempotent_replay", &data) + "\n"};
}

// The text with its first `from` replaced by `to`.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(IdempotencyReplay, AReplayIsTheAnswerOfTheRecordReadWhole) {
  base::testkit::TempDir dir("idempotency-replay");
  Config cfg;
  cfg.RuntimeDir = dir.path().string();
  auto server = NewServer(cfg);
  const tool::ToolDispatch d = DispatchOf(kEcho);
  const std::string fingerprint = dispatchFingerprint(d).value();
  const std::string path = idempotencyPath(cfg, kKey).string();
  // The file of a record stored for the dispatch with this result.
  const auto stored = [&](int64_t code, const tool::ToolResult& result) {
    EXPECT_TRUE(storeIdempotency(cfg, code, "m <1>", std::string(kKey), fingerprint, result));
    return base::ReadFile(path).value();
  };
  const auto with = [&](json::Object result) { return successResult(d, std::move(result)); };
  const std::string echo =
      stored(0, with(json::Object{{"echo", "hi"}, {"arguments", json::Value(*d.arguments)}}));

  struct Case {
    std::string name;
    std::string file;
    bool from_its_bytes;  // answered without reading the record whole
  };
  tool::ToolResult failed = with({});
  failed.status = "failed";
  failed.error_code = "desktop_dispatch_failed";
  failed.error_message = "boom \u2028 <&>";
  const std::vector<Case> cases = {
      {"the echo's record", echo, true},
      {"strings the writer escapes and text it leaves as it is",
       stored(0, with(json::Object{{"s", "<&>\n\t\x01\u2028 é中😀 \xef\xbf\xbd"}, {"", json::Object{}}})),
       true},
      {"numbers built in memory in their shortest form",
       stored(0, with(json::Object{{"d", 0.1}, {"i", 42}, {"e", 1e-7}, {"neg", -1.5}})), true},
      {"a failed run's record", stored(5001, failed), true},
      // Values that read back as something else are answered as they read back.
      {"an integer a double cannot hold",
       stored(0, with(json::Object{{"id", json::Value(int64_t{1} << 62)}})), false},
      {"a string that is not UTF-8", stored(0, with(json::Object{{"s", std::string("a\xff")}})), false},
      {"a line feed after the record", echo + "\n", false},
      {"a member of no field", Replaced(echo, "{\"schema\"", "{\"extra\":1,\"schema\""), false},
      {"a result member of no field", Replaced(echo, "\"status\":", "\"other\":[1],\"status\":"), false},
      {"a number in another spelling", Replaced(echo, "9.99", "9.990"), false},
      {"keys out of order", Replaced(echo, R"("price":9.99,"qty":3)", R"("qty":3,"price":9.99)"), false},
      {"a key twice", Replaced(echo, R"("price":9.99,)", R"("price":1,"price":9.99,)"), false},
      {"a field of the result written empty",
       Replaced(echo, "\"domain_code\":", "\"permission_action\":\"\",\"domain_code\":"), false},
      {"another dispatch's fingerprint", Replaced(echo, fingerprint, "sha256:other"), true},
      {"another dispatch's fingerprint, read whole", Replaced(echo + " ", fingerprint, "sha256:other"),
       false},
      // Records that do not load: the dispatch runs again.
      {"another schema", Replaced(echo, std::string(kIdempotencySchema), "veskcore.other.v1"), false},
      {"another key", Replaced(echo, "\"key\":\"K-1\"", "\"key\":\"K-2\""), false},
      {"a code with a fraction", Replaced(echo, "\"code\":0", "\"code\":0.5"), false},
      {"not JSON", "{\"schema\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.file.substr(0, 300));
    ASSERT_TRUE(base::WriteFile(path, c.file));
    EXPECT_EQ(readStoredReplay(cfg, kKey).has_value(), c.from_its_bytes);
    const Answer want = ReadWholeAnswer(cfg, fingerprint);
    base::http::Request rq;
    rq.method = "POST";
    rq.body = std::string(kEcho);
    base::http::Response rs;
    handleInvoke(*server, rq, rs);
    if (want.status == 0) {
      EXPECT_EQ(rs.status, 200) << rs.body;
      auto answer = json::Read(rs.body);
      ASSERT_TRUE(answer && answer->IsObject()) << rs.body;
      EXPECT_EQ(json::Write(*answer->AsObject().Find("msg")).value(), "\"ok\"") << "the dispatch runs again";
      continue;
    }
    EXPECT_EQ(rs.status, want.status);
    EXPECT_EQ(rs.body, want.body);
    EXPECT_EQ(rs.headers.Get("Content-Type"), "application/json");
  }
}

// A large run is answered in a string made at its answer's size, and its replay is that
// answer's data again, from the record's own bytes.
TEST(IdempotencyReplay, ALargeRunIsAnsweredAtItsSizeAndReplayedAsIt) {
  base::testkit::TempDir dir("idempotency-large");
  Config cfg;
  cfg.RuntimeDir = dir.path().string();
  auto server = NewServer(cfg);
  std::string body = std::string(kEcho.substr(0, kEcho.find("\"arguments\""))) + R"("arguments":{"rows":[)";
  for (int i = 0; body.size() < (size_t{2} << 20); ++i) {
    body += std::string(i ? "," : "") + R"({"sku":"A-)" + std::to_string(i) +
            R"(","qty":3,"price":9.99,"n":"<é>"})";
  }
  body += "]}}";
  const auto invoke = [&] {
    base::http::Request rq;
    rq.method = "POST";
    rq.body = body;
    base::http::Response rs;
    handleInvoke(*server, rq, rs);
    return rs;
  };
  const base::http::Response first = invoke();
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
  auto rec = loadIdempotency(cfg, kKey);
  ASSERT_TRUE(rec);
  const std::string data = json::Encode(rec->result).value();
  EXPECT_EQ(first.body, EnvelopeText(0, "ok", &data) + "\n");
  EXPECT_LT(first.body.capacity(), first.body.size() + 64);
  ASSERT_TRUE(readStoredReplay(cfg, kKey));
  const base::http::Response replay = invoke();
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, EnvelopeText(0, "idempotent_replay", &data) + "\n");
}

}  // namespace idempotency_replay_test
}  // namespace
}  // namespace veskcore::adapter
