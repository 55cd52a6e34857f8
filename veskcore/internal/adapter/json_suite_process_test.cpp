// The public JSON parsing suite through each listener of the real tessiadapter that reads
// a peer's JSON: invoke, /mcp, the framed socket and the capability-resolve route. Each
// document goes in as an argument of a valid request (a "y_" one comes back as it was
// read, an "n_" one is refused as unreadable, an "i_" one either, as base/json reads it)
// and, where the listener reads a whole body, as the whole body, answered as the route's
// rules say for what the document is. No document ends or stalls the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_suite_testing.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/string_member.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/socketipc/frame/frame.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::adapter {
namespace {
namespace json_suite {

namespace json = base::json;
namespace suite = base::json::suite;
using testing::AdapterProcess;

constexpr const char* kToken = "suite-token";

// Mismatches of one listener, told together at the end (the first few in full).
class Findings {
 public:
  void Add(const suite::Document& d, std::string_view how, std::string what) {
    if (++count_ <= 12) text_ += d.Path() + " (" + std::string(how) + "): " + what.substr(0, 300) + "\n";
  }
  void Report(std::string_view listener, size_t requests) const {
    std::printf("[ suite    ] %.*s: %zu requests, %zu mismatches\n", static_cast<int>(listener.size()),
                listener.data(), requests, count_);
    if (count_) ADD_FAILURE() << count_ << " of " << requests << " answers were not as expected:\n" << text_;
  }

 private:
  size_t count_ = 0;
  std::string text_;
};

bool ReadsFirst(std::string_view text) { return bool(json::ReadFirst(text)); }

std::unique_ptr<AdapterProcess> StartAdapter() {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

testing::HttpAnswer Post(const AdapterProcess& p, const std::string& path, std::string_view body) {
  return testing::RawHttp(p.http_addr, "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Vesk-Token: " + kToken +
                                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                           std::string(body));
}

// The reply frame's body to one framed request; empty when none came.
std::string Frame(const AdapterProcess& p, std::string_view body) {
  const std::string frame = socketipc::EncodeFrame(socketipc::kDefaultPacketType, std::string(body));
  int fd = testing::ConnectTCP(p.socket_addr);
  if (fd < 0) return {};
  testing::SendAll(fd, frame);
  socketipc::FdReader in(fd);
  auto reply = socketipc::DecodeFrame(in);
  ::close(fd);
  return reply ? reply->payload : std::string();
}

// An echo dispatch whose arguments' "data" is the document, as text.
std::string EchoDispatch(std::string_view doc) {
  return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","tenant_id":1,"task_id":"suite-1",)"
         R"("domain_code":"desktop.local","task_code":"desktop.echo","tool_name":"desktop.echo",)"
         R"("executor_type":"local_desktop","arguments":{"data":)" +
         std::string(doc) + "}}";
}

// An "n_" document that closes one object too many: inside a request its extra "}" ends
// the request early, and a listener that reads the first value of its body (invoke) reads
// that request, with what the document held up to there.
inline constexpr std::string_view kEndsTheRequestEarly[] = {
    "test_parsing/n_structure_object_followed_by_closing_object.json",
};

// What a listener does with a request carrying the document as an argument: read it, with
// the value the library reads from the document, or refuse it. A "y_" document is read,
// an "n_" one refused (but those of the list above by a reader of the first value), an
// "i_" one as the library reads it, which the library's own suite test holds to the suite
// and to python3.
struct Embedded {
  bool reads = false;
  json::Value value;
};
Embedded AsArgument(const suite::Document& d, const std::string& request, bool first_only) {
  const bool reads = first_only ? ReadsFirst(request) : bool(json::Read(request));
  const bool early = std::find(std::begin(kEndsTheRequestEarly), std::end(kEndsTheRequestEarly), d.Path()) !=
                     std::end(kEndsTheRequestEarly);
  if (d.verdict == suite::Verdict::kAccept) {
    EXPECT_TRUE(reads) << d.Path();
  }
  if (d.verdict == suite::Verdict::kRefuse) {
    EXPECT_EQ(reads, first_only && early) << d.Path();
  }
  auto v = json::ReadFirst(d.text);
  if (!reads || !v) return {};
  return {true, std::move(v->value)};
}

// The echoed "data" in a tool result (the "result" member of `holder`), or why there is none.
std::string EchoMismatch(const json::Value* tool_result, const json::Value& want) {
  const json::Object* r = tool_result ? tool_result->IfObject() : nullptr;
  const json::Object* result = r ? r->FindObject("result") : nullptr;
  const json::Object* arguments = result ? result->FindObject("arguments") : nullptr;
  const json::Value* data = arguments ? arguments->Find("data") : nullptr;
  if (!data) return "no echoed data";
  if (*data == want) return "";
  return "echoed " + json::Write(*data).value_or("?") + ", read " + json::Write(want).value_or("?");
}

// The answer body as a JSON object, or null.
std::optional<json::Object> AnswerObject(std::string_view text) {
  auto v = json::Read(text);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(v->AsObject());
}

class JsonSuiteProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = suite::Load();
    if (docs_.empty()) GTEST_SKIP() << suite::kAbsent;
    adapter_ = StartAdapter();
    ASSERT_TRUE(adapter_);
  }
  // The process answers after every document.
  void TearDown() override {
    if (adapter_) {
      EXPECT_EQ(testing::Http(adapter_->http_addr, "GET", "/orvanta/v1/ready").status, 200);
    }
  }

  std::vector<suite::Document> docs_;
  std::unique_ptr<AdapterProcess> adapter_;
};

TEST_F(JsonSuiteProcess, InvokeReadsEachDocumentAsAnArgumentAndAsTheBody) {
  Findings f;
  for (const auto& d : docs_) {
    const std::string request = EchoDispatch(d.text);
    const Embedded want = AsArgument(d, request, true);  // invoke reads the first value of its body
    auto a = Post(*adapter_, "/orvanta/v1/skills/invoke", request);
    auto o = AnswerObject(a.body);
    if (want.reads) {
      if (a.status != 200 || !o) {
        f.Add(d, "argument", std::to_string(a.status) + " " + a.body);
      } else if (auto m = EchoMismatch(o->Find("data"), want.value); !m.empty()) {
        f.Add(d, "argument", m);
      }
    } else if (a.status != 400 || a.body != "{\"code\":400,\"msg\":\"invalid_json\"}\n") {
      f.Add(d, "argument", std::to_string(a.status) + " " + a.body);
    }
    // As the body: the first value is decoded into a dispatch, which an empty one fails
    // to validate (code 5001); anything that does not decode is invalid JSON. A reader
    // of the first value takes the n_ documents of the list whose first value is one.
    tool::ToolDispatch dispatch;
    json::DecodeOptions first_value;
    first_value.read.first_value_only = true;
    const bool decodes = bool(json::DecodeInto(d.text, dispatch, first_value));
    if (d.verdict == suite::Verdict::kRefuse && decodes) {
      EXPECT_TRUE(suite::WholeFirstValue(d.Path())) << d.Path();
    }
    auto b = Post(*adapter_, "/orvanta/v1/skills/invoke", d.text);
    if (b.status != (decodes ? 200 : 400)) f.Add(d, "body", std::to_string(b.status) + " " + b.body);
  }
  f.Report("invoke", 2 * docs_.size());
}

// Through "tessi_dispatch" the document comes back from the echo; as the whole body it is
// answered by the endpoint's rules: a body beginning with "[" is a batch (-32600 unless it
// is a list of requests), anything else one request (-32700 unless it is one).
TEST_F(JsonSuiteProcess, McpReadsEachDocumentAsAnArgumentAndAsTheBody) {
  Findings f;
  for (const auto& d : docs_) {
    const std::string call =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tessi_dispatch","arguments":)"
        R"({"tool_name":"desktop.echo","executor_type":"local_desktop","background":false,"arguments":{"data":)" +
        d.text + "}}}}";
    const Embedded want = AsArgument(d, call, false);
    auto a = Post(*adapter_, "/mcp", call);
    auto o = AnswerObject(a.body);
    if (want.reads) {
      const json::Object* result = o ? o->FindObject("result") : nullptr;
      const json::Value* structured = result ? result->Find("structuredContent") : nullptr;
      if (a.status != 200 || !structured) {
        f.Add(d, "argument", std::to_string(a.status) + " " + a.body);
      } else if (auto m = EchoMismatch(structured, want.value); !m.empty()) {
        f.Add(d, "argument", m);
      }
    } else if (a.status != 400 ||
               a.body != "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n") {
      f.Add(d, "argument", std::to_string(a.status) + " " + a.body);
    }

    // The endpoint's reading of a whole body, from what the document is.
    const std::string trimmed = base::TrimSpace(d.text);
    auto v = json::Read(d.text);
    auto is_request = [](const json::Value& e) {
      const json::Object* r = e.IfObject();
      if (!r) return false;
      for (const char* member : {"jsonrpc", "method"}) {
        const json::Value* m = r->Find(member);
        if (m && !m->IsNull() && !m->IsString()) return false;
      }
      return true;
    };
    int status = 400;
    int code = -32700;
    if (!trimmed.empty() && trimmed.front() == '[') {
      code = -32600;
      if (v && v->IsArray() && !v->AsArray().empty() &&
          std::all_of(v->AsArray().begin(), v->AsArray().end(), is_request)) {
        const bool any_id = std::any_of(v->AsArray().begin(), v->AsArray().end(),
                                        [](const json::Value& e) { return e.AsObject().Contains("id"); });
        status = any_id ? 200 : 202;
      }
    } else if (v && (v->IsNull() || is_request(*v))) {
      status = v->IsObject() && v->AsObject().Contains("id") ? 200 : 202;
    }
    auto b = Post(*adapter_, "/mcp", d.text);
    if (b.status != status) {
      f.Add(d, "body", "want " + std::to_string(status) + ", got " + std::to_string(b.status) + " " + b.body);
    } else if (status == 400 && b.body.find("\"code\":" + std::to_string(code)) == std::string::npos) {
      f.Add(d, "body", "want " + std::to_string(code) + ", got " + b.body);
    }
  }
  f.Report("mcp", 2 * docs_.size());
}

// The socket reads exactly one value: an unreadable one is answered "invalid_json" with
// the reader's error; a readable object (or null) is a request, and the suite's have no
// command.
TEST_F(JsonSuiteProcess, SocketReadsEachDocumentAsAnArgumentAndAsTheBody) {
  Findings f;
  auto refused_as_unreadable = [](const json::Object& r) {
    const std::string message = json::TrimmedString(r, "message");
    return json::TrimmedString(r, "cmd") == "invalid_json" && json::TrimmedString(r, "status") == "failed" &&
           (message.starts_with(json::kSyntaxError) || message.starts_with(json::kTooDeep) ||
            message.starts_with(json::kTrailingValue));
  };
  for (const auto& d : docs_) {
    const std::string request = R"({"cmd":"run_dispatch","dispatch":)" + EchoDispatch(d.text) + "}";
    const Embedded want = AsArgument(d, request, false);
    const std::string reply = Frame(*adapter_, request);
    auto o = AnswerObject(reply);
    if (!o) {
      f.Add(d, "argument", "no reply: " + reply);
    } else if (want.reads) {
      if (json::TrimmedString(*o, "status") != "success") {
        f.Add(d, "argument", reply);
      } else if (auto m = EchoMismatch(o->Find("payload"), want.value); !m.empty()) {
        f.Add(d, "argument", m);
      }
    } else if (!refused_as_unreadable(*o)) {
      f.Add(d, "argument", reply);
    }

    auto v = json::Read(d.text);
    const bool readable_request = v && (v->IsNull() || v->IsObject());
    const std::string whole = Frame(*adapter_, d.text);
    auto w = AnswerObject(whole);
    if (!w) {
      f.Add(d, "body", "no reply: " + whole);
    } else if (readable_request
                   ? json::TrimmedString(*w, "cmd") != "unknown_command"
                   : (v ? json::TrimmedString(*w, "cmd") != "invalid_json" : !refused_as_unreadable(*w))) {
      f.Add(d, "body", whole);
    }
  }
  f.Report("socket", 2 * docs_.size());
}

// One of the other routes that read a body: its request's free-form "context" carries the
// document; an empty request (a readable object as the body) is the resolver's to refuse.
TEST_F(JsonSuiteProcess, CapabilityResolveReadsEachDocumentAsAnArgumentAndAsTheBody) {
  Findings f;
  for (const auto& d : docs_) {
    const std::string request =
        R"({"application_id":"app","capability_code":"cap","context":{"data":)" + d.text + "}}";
    const Embedded want = AsArgument(d, request, false);
    auto a = Post(*adapter_, "/orvanta/v1/capabilities/resolve", request);
    const bool invalid = a.status == 400 && a.body == "{\"code\":400,\"msg\":\"invalid_json\"}\n";
    if (want.reads ? (a.status == 0 || invalid) : !invalid)
      f.Add(d, "argument", std::to_string(a.status) + " " + a.body);

    auto v = json::Read(d.text);
    const bool readable_request = v && (v->IsNull() || v->IsObject());
    auto b = Post(*adapter_, "/orvanta/v1/capabilities/resolve", d.text);
    const bool body_invalid = b.status == 400 && b.body == "{\"code\":400,\"msg\":\"invalid_json\"}\n";
    if (readable_request ? (b.status == 0 || body_invalid) : !body_invalid)
      f.Add(d, "body", std::to_string(b.status) + " " + b.body);
  }
  f.Report("capability resolve", 2 * docs_.size());
}

}  // namespace json_suite
}  // namespace
}  // namespace veskcore::adapter
