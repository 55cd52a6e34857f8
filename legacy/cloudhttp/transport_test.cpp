#include "legacy/cloudhttp/transport.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "legacy/cloudhttp/cloud_test_support.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::cloudhttp {
namespace {

using testing::CloudDir;
using testing::RawPeer;
using testing::RefusedPort;

TEST(CloudTransport, StatusLine) {
  struct Case {
    const char* raw;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.0 404 Not Found\r\n", 404},
      {"HTTP/1.1 200", -1},
      {"H", -1},
      {"FTP/1.1 200 OK\r\n", -1},
      {"HTTP/1.1 abc\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseHttpStatus(c.raw), c.status);
  }
}

TEST(CloudTransport, BodyAndChunks) {
  struct Case {
    std::string raw, body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}\r\n\r\nmore", "{\"x\":1}\r\n\r\nmore"},
      {"HTTP/1.1 200 OK\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "abcd"},
      // Extensions are ignored; a cut last chunk is dropped; trailers are ignored.
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n2;x=y\r\nab\r\n3\r\ncde\r\n9\r\nfg", "abcde"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\n\r\n", "a"},
      // Without the blank after the colon the header is not recognised.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       "4\r\nabcd\r\n0\r\n\r\n"},
      // A chunk size beyond any length ends the body rather than wrapping.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\nffffffffffffffffff\r\nxx", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ExtractHttpBody(c.raw), c.body);
  }
}

TEST(CloudTransport, BasePath) {
  struct Case {
    const char *path, *base, *out;
  } cases[] = {
      {"/brivex/getServerConn", "/gw/", "/gw/brivex/getServerConn"},
      {"/gw/brivex/x", "/gw", "/gw/brivex/x"},
      {"/gw", "/gw//", "/gw"},
      {"/gwx/a", "/gw", "/gw/gwx/a"},
      {"/a", "/", "/a"},
      {"/a", "", "/a"},
      {"a", "/gw", "a"},
      {"", "/gw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " | " + c.base);
    EXPECT_EQ(ApplyBasePath(c.path, c.base), c.out);
  }
}

TEST(CloudTransport, RequestTextAndSessionHeader) {
  EXPECT_EQ(BuildHttpPostRequest("cloud.example", "/brivex/x", "{\"a\":1}", "", "S1"),
            "POST /brivex/x HTTP/1.1\r\nHost: cloud.example\r\nContent-Type: application/json\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  struct Case {
    const char *path, *base, *sid;
    bool header;
  } cases[] = {
      {"/api/v1/vesk/intent", "", "S1", true},
      {"/api/v1/vesk/intent", "/gw", "S1", true},  // decided on the path as given
      {"/api/v1/vesk/intent", "", "", false},
      {"/api/v1/vesk/skills/acquire", "", "S1", false},
      {"/API/v1/vesk/intent", "", "S1", false},
      {"/api/v1/skills/store", "", "S1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string r = BuildHttpPostRequest("h", c.path, "", c.base, c.sid);
    EXPECT_EQ(r.find("X-Session-Id: S1\r\n") != std::string::npos, c.header);
  }
}

TEST(CloudTransport, FileNameAndLineHelpers) {
  EXPECT_EQ(SafeFileName("a b/../c\xC3\xA9.json"), "a_b_.._c__.json");
  EXPECT_EQ(SafeFileName(""), "");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data = "one\r\ntwo\nlast";
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  std::string line;
  EXPECT_TRUE(ReadLineFromHandle(fds[0], line));
  EXPECT_EQ(line, "one\r");
  EXPECT_TRUE(ReadLineFromHandle(fds[0], line));
  EXPECT_EQ(line, "two");
  EXPECT_TRUE(ReadLineFromHandle(fds[0], line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(ReadLineFromHandle(fds[0], line));
  ::close(fds[0]);
}

TEST(CloudTransport, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  CloudDir dir("");
  EXPECT_TRUE(AtomicWrite("data/a.json", "old text", nullptr));
  EXPECT_TRUE(AtomicWrite("data/a.json", "", nullptr));
  EXPECT_TRUE(std::filesystem::exists("data/a.json"));
  EXPECT_EQ(dir.Read("data/a.json"), "");
  EXPECT_FALSE(AtomicWrite("", "x", nullptr));
  EXPECT_FALSE(AtomicWrite("missing/dir/a.json", "x", nullptr));
  EXPECT_FALSE(AtomicWrite(std::string("data/b\0.json", 12), "x", nullptr));  // would write data/b
  std::filesystem::create_directories("data/taken");
  EXPECT_FALSE(AtomicWrite("data/taken", "x", nullptr));  // a directory is not replaced
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator("data"))
    entries += e.path().filename() != "Hostserver.ini";
  EXPECT_EQ(entries, 2u);  // a.json and taken: no temporary file left behind
}

// What a kill leaves of an AtomicWrite is found again by start-up through its name.
TEST(CloudTransport, AtomicWriteTemporaryNamesCarryThePidAndAreKnownByTheirPattern) {
  CloudDir dir("");
  {
    xmbs::XMBS_TraceLog log("log/t.log", 1, 1000000);
    EXPECT_FALSE(AtomicWrite("missing/a.json", "x", &log, "T"));  // the failure names its temporary
  }
  const std::string text = dir.Read("log/t.log");
  const size_t at = text.find("[T] open temporary file failed path=missing/");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t from = text.find('/', at) + 1;
  const std::string temp = text.substr(from, text.find('\n', from) - from);
  EXPECT_TRUE(temp.starts_with("a.json.tmp." + std::to_string(::getpid()) + ".")) << temp;
  pid_t writer = 0;
  EXPECT_TRUE(IsAtomicWriteTemporaryName(temp, &writer)) << temp;
  EXPECT_EQ(writer, ::getpid());

  struct Case {
    const char* name;
    bool matches;
    pid_t writer;
  };
  const Case cases[] = {
      {"dev_list.json.tmp.4242.5031227", true, 4242},
      {"dev_list.json.tmp.4242.5031227.17", true, 4242},  // the name of that ms was taken
      {"x.tmp.9999999999.1", true, 0},                    // no pid is this large
      {"x.tmp.4242.1.1000", false, 0},                    // at most 100 retries
      {"x.tmp.4242.1.2.3", false, 0},
      {"x.tmp.4242", false, 0},
      {"x.tmp.4242.", false, 0},
      {"x.tmp.4242.12a", false, 0},
      {".tmp.4242.1", false, 0},  // no target name
      {"x.tmp-4242.1", false, 0},
      {".dev_list.json.tmp.4242.Zx81Qa", false, 0},  // a data file's, not ours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t w = -1;
    EXPECT_EQ(IsAtomicWriteTemporaryName(c.name, &w), c.matches);
    if (c.matches) {
      EXPECT_EQ(w, c.writer);
    }
  }
}

TEST(CloudTransport, ConcurrentAtomicWritesOfOneFileEachReplaceItWhole) {
  // Two fetches of one catalogue may save at once, within the same millisecond.
  CloudDir dir("");
  const std::string a(64 << 10, 'a'), b(64 << 10, 'b');
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    bool ok_a = false, ok_b = false;
    auto save = [&](const std::string& text, bool* ok) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      *ok = AtomicWrite("data/same.json", text, nullptr);
    };
    std::thread ta(save, std::cref(a), &ok_a), tb(save, std::cref(b), &ok_b);
    ta.join();
    tb.join();
    SCOPED_TRACE(round);
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    const std::string got = dir.Read("data/same.json");
    ASSERT_TRUE(got == a || got == b) << "a torn file of " << got.size() << " bytes";
  }
}

TEST(CloudTransport, SaveJsonFileWritesTheTextOrTheValueAndRefusesOtherValues) {
  CloudDir dir("");
  Json::Value object(Json::objectValue);
  object["b"] = 2;
  object["a"] = "x";
  {
    xmbs::XMBS_TraceLog log("./log/save.log", 1, 1000000);
    EXPECT_TRUE(
        SaveJsonFile("data/answer.json", object, &log, "SkillStore", R"({"code":100000, "kept":"as sent"})"));
    EXPECT_TRUE(SaveJsonFile("data/value.json", object, &log));
    EXPECT_TRUE(SaveJsonFile("data/null.json", Json::Value(), &log));
    EXPECT_FALSE(SaveJsonFile(nullptr, object, &log));
    EXPECT_FALSE(SaveJsonFile("data/array.json", Json::Value(Json::arrayValue), &log, "SkillStore", "[1]"));
    EXPECT_FALSE(SaveJsonFile("data/text.json", Json::Value("text"), &log));
    EXPECT_FALSE(SaveJsonFile("missing/dir/a.json", object, &log));
  }
  EXPECT_EQ(dir.Read("data/answer.json"), R"({"code":100000, "kept":"as sent"})");
  EXPECT_EQ(dir.Read("data/value.json"), "{\"a\":\"x\",\"b\":2}\n");
  EXPECT_EQ(dir.Read("data/null.json"), "null\n");
  EXPECT_FALSE(std::filesystem::exists("data/array.json"));
  EXPECT_FALSE(std::filesystem::exists("data/text.json"));
  const std::string log = dir.Read("log/save.log");
  EXPECT_NE(log.find("[SkillStore] saved local file path=data/answer.json len=33\n"), std::string::npos);
  EXPECT_NE(log.find("[SkillIndex] saved local file path=data/value.json len=16\n"), std::string::npos);
  EXPECT_EQ(log.find("missing/dir/a.json len="), std::string::npos);
}

// One exchange with a raw peer: result, what the callback got (nullopt: not called).
struct Exchange {
  int rc;
  std::optional<std::string> got;
};

Exchange Post(const std::string& host, int port, const std::string& fallback = "", int recv_timeout = 20) {
  Exchange e{0, std::nullopt};
  e.rc = SendHttpPost(
      nullptr, host, port, "/brivex/x", "{}", [&](const std::string& b) { e.got = b; }, fallback, 5,
      recv_timeout);
  return e;
}

// About 3 MiB that no buffer size divides, so reads end mid-pattern.
const std::string kLong = [] {
  std::string s;
  for (int i = 0; s.size() < 3u * 1024u * 1024u + 7u; ++i) s += std::to_string(i) + ',';
  return s;
}();

std::string Chunked(std::string_view body) {
  std::string out;
  for (size_t at = 0, n = 1; at < body.size(); at += n, n = n * 3 + 1) {
    n = std::min(n, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out += body.substr(at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A 200 header block whose blank line starts at offset at.
std::string HeadOf(size_t at) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  head += std::string(at - head.size(), 'p');
  return head + "\r\n\r\n";
}

TEST(CloudTransport, ExchangesWithLoopbackPeer) {
  struct Case {
    const char* name;
    RawPeer::Reply reply;
    int rc;
    std::optional<std::string> got;
  } cases[] = {
      {"closes after answer", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}extra"}, 0, "{}extra"},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"}, 0, "abcd"},
      {"404", {"HTTP/1.1 404 Not Found\r\n\r\nnope"}, -1, ""},
      {"403", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, -2, ""},
      {"401", {"HTTP/1.1 401 Unauthorized\r\n\r\n"}, -2, ""},
      {"500", {"HTTP/1.1 500 Oops\r\n\r\n{}"}, -1, ""},
      {"nothing", {""}, -1, ""},
      // Content-Length only sizes the buffer: the answer is what came before the close.
      {"shorter than its length", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"}, 0, "abc"},
      {"length beyond any size",
       {"HTTP/1.1 200 OK\r\ncontent-length:  99999999999999999999999\r\n\r\n{}"},
       0,
       "{}"},
      {"longer than its length", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + kLong}, 0, kLong},
      {"without a length", {"HTTP/1.1 200 OK\r\n\r\n" + kLong}, 0, kLong},
      {"large chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(kLong)}, 0, kLong},
      // Header blocks longer than one read, one with the blank line across two reads.
      {"long header", {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n{}"}, 0, "{}"},
      {"blank line across reads", {HeadOf(16 * 1024 - 2) + "{}"}, 0, "{}"},
      {"no blank line", {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(40000, 'p')}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer({c.reply});
    Exchange e = Post("127.0.0.1", peer.port());
    EXPECT_EQ(e.rc, c.rc);
    EXPECT_EQ(e.got, c.got);
  }
}

TEST(CloudTransport, AnswerHeldOpenIsDeliveredAfterReceiveTimeout) {
  RawPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", true}});
  Exchange e = Post("127.0.0.1", peer.port(), "", 1);
  EXPECT_EQ(e.rc, 0);
  EXPECT_EQ(e.got, "body");
}

TEST(CloudTransport, RequestBytesAndFallbackAddress) {
  CloudDir dir("BasePath=/gw/\n");
  RawPeer peer({{"HTTP/1.1 200 OK\r\n\r\n{}"}});
  Exchange e = Post("no-such-host.invalid", peer.port(), "127.0.0.1");
  EXPECT_EQ(e.rc, 0);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0],
            "POST /gw/brivex/x HTTP/1.1\r\nHost: no-such-host.invalid\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(CloudTransport, FailuresBeforeAnAnswerSkipTheCallback) {
  RefusedPort refused;
  RawPeer peer({{"HTTP/1.1 200 OK\r\n\r\n{}"}});
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string fallback;
  } cases[] = {
      {"refused", "127.0.0.1", refused.port(), ""},
      {"unresolvable, no fallback", "no-such-host.invalid", peer.port(), ""},
      {"fallback not an address", "no-such-host.invalid", peer.port(), "localhost"},
      {"CR LF in host", "127.0.0.1\r\nX-Evil: 1", peer.port(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = Post(c.host, c.port, c.fallback);
    EXPECT_EQ(e.rc, -1);
    EXPECT_FALSE(e.got.has_value());
  }
  EXPECT_TRUE(peer.Requests().empty());
}

TEST(CloudTransport, SessionIdWithLineBreakIsRefused) {
  CloudDir dir("");
  RawPeer peer({{"HTTP/1.1 200 OK\r\n\r\n{}"}});
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const std::string saved = host.sid;
  host.sid = "S1\r\nX-Injected: yes";
  bool called = false;
  int rc = SendHttpPost(
      nullptr, "127.0.0.1", peer.port(), "/api/v1/vesk/intent", "{}",
      [&](const std::string&) { called = true; }, "", 5, 20);
  host.sid = saved;
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(called);
  EXPECT_TRUE(peer.Requests().empty());
}

TEST(CloudTransport, OversizedAnswerEndsAsTransportFailure) {
  std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxAnswerBytes + 1, 'x');
  RawPeer peer({{big}});
  Exchange e = Post("127.0.0.1", peer.port());
  EXPECT_EQ(e.rc, -1);
  EXPECT_FALSE(e.got.has_value());
}

}  // namespace
}  // namespace legacy::cloudhttp
