#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace base {
namespace {

TEST(PercentDecodeTest, DecodesEveryEscapeOrRefusesTheText) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a%20b", "/a b"},
      {"%2f%2F", "//"},
      {"a+b", "a+b"},
      {"%00", std::string("\0", 1)},
      {"%e4%B8%ad", "\xe4\xb8\xad"},
      {"%", std::nullopt},
      {"ab%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
}

TEST(QueryUnescapeTest, FormDecodingKeepsBadEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a+b", "a b"}, {"a%20b%2Bc", "a b+c"}, {"100%", "100%"}, {"%zz%41", "%zzA"},
      {"%4", "%4"},   {"x%41", "xA"},         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryUnescape(c.in), c.want) << c.in;
}

TEST(QueryParamTest, FirstParameterOfTheDecodedName) {
  struct Case {
    std::string query, name;
    std::optional<std::string> want;
  } cases[] = {
      {"id=a%20b&x=1", "id", "a b"},
      {"x=1&id=2&id=3", "id", "2"},
      {"i%64=7", "id", "7"},
      {"id", "id", ""},
      {"id=", "id", ""},
      {"idx=1&xid=2", "id", std::nullopt},
      {"&&id=1&", "id", "1"},
      {"a=b=c", "a", "b=c"},
      {"", "id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryParam(c.query, c.name), c.want) << c.query;
}

TEST(TrimTrailingSlashesTest, RemovesOnlyTheSlashesAtTheEnd) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://cloud.example/api//", "https://cloud.example/api"},
      {"https://cloud.example", "https://cloud.example"},
      {"/", ""},
      {"", ""},
      {"a//b/", "a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingSlashes(c.in), c.want) << c.in;
}

// An origin is scheme "://" host [":" port] and nothing else; only loopback hosts pass.
TEST(IsLoopbackOriginTest, OnlyWellFormedLoopbackOrigins) {
  struct Case {
    std::string origin;
    bool loopback;
  } cases[] = {
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"HTTP://LOCALHOST:5173", true},
      {" http://127.0.0.1:5173 ", true},
      {"https://127.10.0.3:8443", true},
      {"http://127.255.255.255:65535", true},
      {"http://[::1]", true},
      {"https://[::1]:8443", true},
      {"http://[0:0:0:0:0:0:0:1]:80", true},
      {"http://[::ffff:127.0.0.1]", true},
      // Malformed: something after the host or port, or a part that is no port.
      {"http://127.0.0.1:80.evil.example", false},
      {"http://[::1].evil.example", false},
      {"http://[::1]evil", false},
      {"http://localhost:80:81", false},
      {"http://localhost:", false},
      {"http://localhost:65536", false},
      {"http://localhost:123456", false},
      {"http://localhost:+80", false},
      {"http://localhost/", false},
      {"http://localhost/path", false},
      {"http://localhost?x", false},
      {"http://localhost#x", false},
      {"http://user@localhost", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0.1.", false},
      {"http://127.0.0.0001", false},
      {"http://[::1", false},
      {"http://[::2]", false},
      {"http://[127.0.0.1]", false},
      {"http://", false},
      {"http:/localhost", false},
      {"localhost", false},
      // Not loopback, or not a served page.
      {"http://evil.example", false},
      {"http://128.0.0.1", false},
      {"http://0.0.0.0", false},
      {"file://localhost", false},
      {"ws://localhost", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackOrigin(c.origin), c.loopback) << "\"" << c.origin << "\"";
}

TEST(RedactURLUserinfoTest, HidesUserinfoAndLeavesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pw@127.0.0.1:19290/api", "http://***@127.0.0.1:19290/api"},
      {"https://token@cloud.example", "https://***@cloud.example"},
      {"http://a@b:pw@cloud/x?y=1", "http://***@cloud/x?y=1"},
      // An "@" past the authority is not user information.
      {"http://cloud/api?mail=a@b", "http://cloud/api?mail=a@b"},
      {"http://cloud/a@b", "http://cloud/a@b"},
      {"http://cloud#a@b", "http://cloud#a@b"},
      {"http://127.0.0.1:19290", "http://127.0.0.1:19290"},
      {"not a url @ all", "not a url @ all"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(RedactURLUserinfo(url), shown) << url;
}

}  // namespace
}  // namespace base
