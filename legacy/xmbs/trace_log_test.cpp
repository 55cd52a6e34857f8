#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/test_peer.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {
namespace {

std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

TEST(XmbsTraceLog, LevelFiltersLinesAndStampPrefixesEach) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("m.log");
  {
    XMBS_TraceLog log(path.c_str(), 1, 1000000);
    log.Print(0, "zero %u\n", 7u);
    log.Print(1, "one\n");
    log.Print(2, "two\n");
  }
  const std::string text = Slurp(path);
  EXPECT_EQ(text.find("two"), std::string::npos);
  // [YYYY-MM-DD hh:mm:ss:uuuuuu]text
  ASSERT_GE(text.size(), 28u);
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text[27], ']');
  EXPECT_EQ(text.substr(28, 7), "zero 7\n");
  EXPECT_EQ(text[20], ':');  // microseconds: six digits after the seconds
  EXPECT_NE(text.find("]one\n"), std::string::npos);
}

TEST(XmbsTraceLog, OpeningMovesThePreviousFileToBak) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  const std::string path = dir + "/m.log";
  std::ofstream(path + ".bak") << "older";
  std::ofstream(path) << "previous run";
  XMBS_TraceLog log(path.c_str(), 1, 1000000);
  EXPECT_EQ(Slurp(path + ".bak"), "previous run");
  EXPECT_EQ(Slurp(path), "");
}

// A log path that names a pipe or a device (a bench writing to /dev/null as root) is
// written through; renaming it away would put a regular file in the device's place.
TEST(XmbsTraceLog, APipeAsTheLogIsWrittenNotRotated) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("pipe.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    XMBS_TraceLog log(path.c_str(), 1, 0);
    log.Print(0, "through the pipe\n");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_NE(::access((path + ".bak").c_str(), F_OK), 0);
  char buf[256] = {};
  const ssize_t n = ::read(reader, buf, sizeof buf - 1);
  ::close(reader);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("]through the pipe\n"), std::string::npos);
}

TEST(XmbsTraceLog, RotatesToBakAfterTheLineThatPassesTheLimit) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("r.log");
  XMBS_TraceLog log(path.c_str(), 1, 1000000);
  const std::string chunk(999, 'x');
  int lines = 0;
  while (Slurp(path + ".bak").empty()) {
    log.Print(0, "%s %d\n", chunk.c_str(), lines++);
    ASSERT_LT(lines, 2000);
  }
  const std::string bak = Slurp(path + ".bak");
  EXPECT_GT(bak.size(), 1000000u);
  EXPECT_LT(bak.size(), 1000000u + 1100u);
  const std::string last = " " + std::to_string(lines - 1) + "\n";
  EXPECT_EQ(bak.substr(bak.size() - last.size()), last);
  EXPECT_EQ(Slurp(path), "");
  log.Print(0, "after\n");
  EXPECT_NE(Slurp(path).find("]after\n"), std::string::npos);
}

// Arguments with line breaks and other control bytes stay inside their line as
// escapes; the format's own text, line breaks included, is written as it is.
TEST(XmbsTraceLog, ControlBytesOfArgumentsAreEscapedOnTheirLine) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("e.log");
  const std::string forged = "{bad\r\n[2026-01-01 00:00:00:000000]FAKE LINE";
  const std::string longer = std::string(600, 'a') + "\n" + std::string(10, 'b');
  {
    XMBS_TraceLog log(path.c_str(), 5, 1000000);
    log.Print(0, "cmd=%s\n", forged.c_str());
    log.Print(0, "bytes=[%s] %c%c\n", "\x01\x1b\x7f\ttab\xc3\xa9", '\n', 'z');
    log.Print(0, "multi:\n    Event    : %s\n", "x\ry");
    log.Print(0, "%5s|%-4d|%zu|%.2f|%03X|%%|%lld|%*d\n", "a\nb", 7, size_t{9}, 1.5, 10u, -3LL, 4, 2);
    log.Print(0, "%s", "whole text\nwith its end\r\n");
    log.Print(0, "long=%.700s.\n", longer.c_str());
  }
  const std::string text = Slurp(path);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 7u) << text;
  auto body = [&](size_t i) { return lines[i].substr(std::min<size_t>(28, lines[i].size())); };
  EXPECT_EQ(body(0), "cmd={bad\\r\\n[2026-01-01 00:00:00:000000]FAKE LINE");
  EXPECT_EQ(body(1), "bytes=[\\x01\\x1B\\x7F\ttab\xc3\xa9] \\nz");
  EXPECT_EQ(body(2), "multi:");
  EXPECT_EQ(lines[3], "    Event    : x\\ry");
  EXPECT_EQ(body(4), "  a\\nb|7   |9|1.50|00A|%|-3|   2");
  EXPECT_EQ(body(5), "whole text\\nwith its end\r");
  EXPECT_EQ(body(6), "long=" + std::string(600, 'a') + "\\n" + std::string(10, 'b') + ".");
  for (size_t i : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(lines[i][0], '[') << i;
}

// Long runs are copied whole: every byte value at every place of a run of 24, against
// the byte-by-byte rule.
TEST(XmbsTraceLog, EscapesEveryByteAnywhereInALongRun) {
  auto one = [](unsigned char c) -> std::string {
    if (c == '\r') return "\\r";
    if (c == '\n') return "\\n";
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
    }
    return std::string(1, static_cast<char>(c));
  };
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text[at] = static_cast<char>(c);
      std::string expected;
      for (unsigned char b : text) expected += one(b);
      ASSERT_EQ(EscapeTraceText(text), expected) << c << " at " << at;
    }
  }
}

TEST(XmbsTraceLog, UnopenableLogWritesNothing) {
  XMBS_TraceLog log("/nonexistent-dir/x/y.log", 5, 100);
  EXPECT_FALSE(log.IsOpen());
  log.Print(0, "ignored\n");
}

std::string StampNow() {
  XMBS_LocalTime t;
  XMBS_GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d:%06d]", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.microseconds);
  return buf;
}

// Lines from several threads through the turn of a second: each whole, each stamped with
// the moment it was written (not the second of an earlier line), stamps never going back.
TEST(XmbsTraceLog, StampsFollowTheClockAcrossSecondsAndThreads) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("m.log");
  const std::string before = StampNow();
  std::string after;
  {
    XMBS_TraceLog log(path.c_str(), 1, 100000000);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        while (!stop.load()) log.Print(0, "thread %d\n", t);
      });
    }
    // Until the clock has passed two second boundaries.
    const std::string first = StampNow().substr(0, 20);
    std::string seen = first;
    int turns = 0;
    while (turns < 2) {
      const std::string now = StampNow().substr(0, 20);
      if (now != seen) {
        seen = now;
        ++turns;
      }
      log.Print(0, "main\n");
    }
    stop = true;
    for (auto& t : threads) t.join();
    after = StampNow();
  }
  std::ifstream in(path);
  std::string line, last = before;
  int lines = 0;
  std::set<std::string> seconds;
  while (std::getline(in, line)) {
    ASSERT_GE(line.size(), 28u) << line;
    const std::string stamp = line.substr(0, 28);
    EXPECT_TRUE(line.substr(28) == "main" || line.substr(28, 7) == "thread ") << line;
    EXPECT_GE(stamp, last) << "line " << lines;
    EXPECT_LE(stamp, after) << "line " << lines;
    last = stamp;
    seconds.insert(stamp.substr(0, 20));
    ++lines;
  }
  EXPECT_GE(seconds.size(), 3u);
}

TEST(XmbsTraceLog, LocalTimeHasSixDigitMicrosecondsRange) {
  XMBS_LocalTime t;
  XMBS_GetLocalTime(&t);
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.microseconds, 0);
  EXPECT_LT(t.microseconds, 1000000);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", 42);
  EXPECT_STREQ(buf, "000042");
}

// The process-wide set of known secrets, emptied around each test.
class KnownSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetKnownSecrets(); }
  void TearDown() override { ForgetKnownSecrets(); }
};

// A secret shows in no line in any of the forms it reaches a log in: as it is, inside a
// member the JSON masking does not know, inside a message that quotes a request (JSON
// escaped twice), with control bytes as the line escapes them, overlapping another.
TEST_F(KnownSecretsTest, EveryTraceLineMasksThemWhereverTheyStand) {
  const std::string key = "AK-4f0c9e77d1", pwd = "pa\"ss/wd", sid = "77d1-tail-SID", ctl = "line\nbreak";
  for (const std::string& v : {key, pwd, sid, ctl}) RememberSecret(v);
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("s.log");
  const std::string echo = std::string(R"({"code":500,"msg":"rejected: {\"access_key\":\")") + key +
                           R"(\",\"pwd\":\"pa\\\"ss/wd\"}"})";
  {
    XMBS_TraceLog log(path.c_str(), 1, 1000000);
    log.Print(0, "plain key=%s\n", key.c_str());
    log.Print(0, "rsp=[%s]\n", echo.c_str());
    log.Print(0, "{\"note\":\"%s\"}\n", "pa\\\"ss\\/wd");
    log.Print(0, "ctl=%s\n", ctl.c_str());
    log.Print(0, "overlap=%s\n", "AK-4f0c9e77d1-tail-SID");  // key and sid share "77d1"
    log.Print(0, "%s", ("whole " + sid + "\n").c_str());
  }
  const std::string text = Slurp(path);
  for (const std::string& form : {key, std::string("pa\\\"ss"), std::string("ss/wd"), std::string("tail-SID"),
                                  std::string("line\\nbreak"), std::string("77d1-tail")})
    EXPECT_EQ(text.find(form), std::string::npos) << form << "\n" << text;
  EXPECT_NE(text.find("]plain key=***\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]overlap=***\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]whole ***\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(rejected: {\"access_key\":\"***\",\"pwd\":\"***\"}")"), std::string::npos) << text;
}

TEST_F(KnownSecretsTest, ShortValuesAreNotRememberedAndOtherTextStaysByteForByte) {
  RememberSecret("");
  RememberSecret("12345");  // shorter than kMinKnownSecretSize: "12345" is in many lines
  std::string text = "port 12345, nothing secret here";
  EXPECT_FALSE(MaskKnownSecrets(&text));
  EXPECT_EQ(text, "port 12345, nothing secret here");
  RememberSecret("123456");
  EXPECT_FALSE(MaskKnownSecrets(&text));
}

// A long value goes wherever it occurs, in every form a peer spells it in; a short one
// only where it stands as a whole value, so the topics, paths and ids that happen to
// hold it stay readable.
TEST_F(KnownSecretsTest, LongValuesInEveryFormAndShortOnesWhereTheyStandAlone) {
  const char* kLong = "ACCESS-KEY-5d1e0c7a9b";
  const char* kWide = "p\xC3\xA4ssw\xC3\xB6rd-\xF0\x9F\x94\x91-91";  // "pässwörd-🔑-91", 13 characters
  const char* kShortWide =
      "\xE5\xAF\x86\xE7\xA0\x81"
      "12";  // "密码12", 4 characters
  for (const char* v : {kLong, kWide, "public", "12345678", kShortWide})
    RememberSecret(v, SecretLife::kLasting);
  struct Case {
    std::string line, masked;
  };
  const Case cases[] = {
      // Long: wherever it occurs.
      {"x=ACCESS-KEY-5d1e0c7a9bxyz", "x=***xyz"},
      {"/skills/ACCESS-KEY-5d1e0c7a9b/run.py", "/skills/***/run.py"},
      {std::string("pwd=") + kWide + "!", "pwd=***!"},
      {R"({"pwd":"p\u00e4ssw\u00f6rd-\ud83d\udd11-91"})", R"({"pwd":"***"})"},
      {R"({"pwd":"p\u00E4ssw\u00F6rd-\uD83D\uDD11-91"})", R"({"pwd":"***"})"},
      {R"("msg":"rejected: {\"pwd\":\"p\\u00e4ssw\\u00f6rd-\\ud83d\\udd11-91\"}")",
       R"("msg":"rejected: {\"pwd\":\"***\"}")"},
      {"q=p%C3%A4ssw%C3%B6rd-%F0%9F%94%91-91&n=1", "q=***&n=1"},
      {"q=p%c3%a4ssw%c3%b6rd-%f0%9f%94%91-91", "q=***"},
      {"/u/p%C3%A4ssw%C3%B6rd-%F0%9F%94%91-91/x", "/u/***/x"},
      // Short: a whole value between separators, escapes read as what they stand for.
      {"pwd=12345678&x=1", "pwd=***&x=1"},
      {R"({"pwd":"12345678","n":1})", R"({"pwd":"***","n":1})"},
      {R"(rejected: {\"pwd\":\"12345678\"})", R"(rejected: {\"pwd\":\"***\"})"},
      {R"(rejected: \"{\\\"k\\\":\\\"public\\\"}\")", R"(rejected: \"{\\\"k\\\":\\\"***\\\"}\")"},
      {"login 12345678", "login ***"},
      {"12345678", "***"},
      {"pwd%3D12345678%26next", "pwd%3D***%26next"},
      {R"(text\npublic\tend)", R"(text\n***\tend)"},
      {"mqtt://user:public@broker", "mqtt://user:***@broker"},
      {std::string(R"({"pin":"\u5bc6\u780112"})"), R"({"pin":"***"})"},
      {std::string("pin=") + kShortWide, "pin=***"},
      // Short, inside a word: left as it is.
      {"topic tessiva/public/status", "topic tessiva/public/status"},
      {"tessiva%2Fpublic%2Fstatus", "tessiva%2Fpublic%2Fstatus"},
      {R"(tessiva\/public\/status)", R"(tessiva\/public\/status)"},
      {"path /data/public.json", "path /data/public.json"},
      {"id dev-12345678-7 and user_public", "id dev-12345678-7 and user_public"},
      {"publication a12345678b 012345678", "publication a12345678b 012345678"},
      {std::string("x") + kShortWide + "y", std::string("x") + kShortWide + "y"},
      {"\xC3\xA9public", "\xC3\xA9public"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskedKnownSecrets(c.line), c.masked) << c.line;
}

// Against the plainest search there is, on lines of the secrets' own letters and a few
// others, so that near misses, overlaps and text the search skips abound: every
// occurrence, at any offset, of any of many.
TEST_F(KnownSecretsTest, ManySecretsAreFoundAtEveryOffsetOfALine) {
  std::mt19937 rng(7);
  auto word = [&](size_t n, std::string_view letters) {
    std::string w;
    for (size_t i = 0; i < n; ++i) w += letters[rng() % letters.size()];
    return w;
  };
  // Many secrets and few, on short lines and on lines of a few KiB.
  std::vector<std::string> secrets;
  for (int round = 0; round < 4000; ++round) {
    if (round % 1000 == 0) {
      ForgetKnownSecrets();
      secrets.clear();
      for (size_t i = 0; i < (round % 2000 == 0 ? 40u : 5u); ++i) {
        secrets.push_back(word(kWholeValueSecretSize + rng() % 8, "abc-"));
        RememberSecret(secrets.back(), SecretLife::kLasting);
      }
    }
    std::string line = word(rng() % 40 + (round % 3 == 0 ? 2048 : 0), "abc-xyz");
    for (int k = rng() % 4; k > 0; --k) line += secrets[rng() % secrets.size()] + word(rng() % 12, "abc-xyz");
    std::vector<std::pair<size_t, size_t>> hits;
    for (const std::string& secret : secrets)
      for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 1))
        hits.emplace_back(at, at + secret.size());
    std::sort(hits.begin(), hits.end());
    std::string want;
    size_t copied = 0;
    for (size_t i = 0; i < hits.size();) {
      size_t end = hits[i].second;
      want += line.substr(copied, hits[i].first - copied) + "***";
      for (++i; i < hits.size() && hits[i].first < end; ++i) end = std::max(end, hits[i].second);
      copied = end;
    }
    want += line.substr(std::min(copied, line.size()));
    ASSERT_EQ(MaskedKnownSecrets(line), want) << line;
  }
  // A value that overlaps itself: both occurrences are covered, on short and long lines.
  ForgetKnownSecrets();
  RememberSecret("abab-abab-abab", SecretLife::kLasting);
  for (const size_t pad : {size_t{0}, size_t{2048}}) {
    const std::string filler(pad, 'x');
    EXPECT_EQ(MaskedKnownSecrets(filler + " abab-abab-abab-abab "), filler + " *** ");
  }
}

TEST_F(KnownSecretsTest, TheOldestValueGoesWhenTheSetIsFull) {
  for (size_t i = 0; i <= kMaxKnownSecrets; ++i) RememberSecret("session-" + std::to_string(1000 + i));
  EXPECT_EQ(MaskedKnownSecrets("session-1000"), "session-1000");
  EXPECT_EQ(MaskedKnownSecrets("session-1001"), "***");
  EXPECT_EQ(MaskedKnownSecrets("session-" + std::to_string(1000 + kMaxKnownSecrets)), "***");
  // Remembering a known value again changes nothing.
  RememberSecret("session-1001");
  EXPECT_EQ(MaskedKnownSecrets("session-1001 session-1000"), "*** session-1000");
}

// A long run learns far more session ids and tokens than the set holds; the access key
// read at start-up must still be masked after all of them.
TEST_F(KnownSecretsTest, ALastingSecretOutlivesAnyNumberOfPassingOnes) {
  RememberSecret("access-key-0123", SecretLife::kLasting);
  RememberSecret("session-first");
  RememberSecret("session-first", SecretLife::kLasting);  // learnt again as lasting: kept too
  for (size_t i = 0; i < 10 * kMaxKnownSecrets; ++i) RememberSecret("token-" + std::to_string(100000 + i));
  EXPECT_EQ(MaskedKnownSecrets("key access-key-0123 sid session-first"), "key *** sid ***");
  EXPECT_EQ(MaskedKnownSecrets("token-100000"), "token-100000");  // the oldest passing ones went
  EXPECT_EQ(MaskedKnownSecrets("token-" + std::to_string(100000 + 10 * kMaxKnownSecrets - 1)), "***");
}

}  // namespace
}  // namespace legacy::xmbs
