/*
 * Checks the JSON entry points, secret masking, text helpers and process-wide defaults, mostly
 * through tables of inputs and expected results. The JSON tables run each document through both
 * ParseJsonDocument and LightJson and expect the same verdict, so a change to one reader that the
 * other lacks shows up here. The last test reads and changes globals, and restores the host it
 * sets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::xmbs {
namespace {

// The pre-check counts the brackets the reader sees: those outside strings and comments.
// A text it passed when it counted them everywhere still passes.
TEST(XmbsJsonEntry, PreCheckCountsBracketsOutsideStringsAndCommentsUpToTheFirstNul) {
  // check is the verdict of the bracket count alone, parse that of the whole entry point. A
  // document can pass the count and still be refused by the reader, as "][" does with one bracket
  // of each kind.
  struct Case {
    const char* name;
    std::string doc;
    bool check;
    bool parse;
  };
  // Two counts are at work. In {"a":"{"}} the brackets outside strings are one open and two
  // closed, yet it passes because counting everywhere gives two and two. {"a":1}} fails both ways.
  // The NUL cases pass an explicit length, since the std::string constructor would otherwise stop
  // at the NUL; the count does stop there, so the first never meets its "[" and the second sees an
  // unclosed brace.
  const Case cases[] = {
      {"plain object", R"({"a":[1,2]})", true, true},
      {"lone bracket inside a string", R"({"a":"["})", true, true},
      {"a shell command quoting an open bracket", R"({"cmd":"host_state","request_id":"r1","x":"see [1"})",
       true, true},
      {"lone brace inside a string", R"({"a":"}"})", true, true},
      {"lone brace inside a member name", R"({"{":1})", true, true},
      {"an escaped quote keeps the string open", R"({"a":"\"["})", true, true},
      {"an escaped backslash does not", R"({"a":"\\"}])", false, false},
      {"a bracket inside a block comment", R"({/* [ */"a":1})", true, true},
      {"a bracket inside a line comment", "{// [\n\"a\":1}", true, true},
      {"a quote inside a comment opens no string", R"({/* " */"a":"["})", true, true},
      {"a bracket after a line comment's end", "{\"a\":1 // x\n]}", false, false},
      {"one bracket short outside strings", R"({"a":[1})", false, false},
      {"one brace too many after the document", R"({"a":1}})", false, false},
      {"balanced but in the wrong order", "][", true, false},
      {"an open string, passed by the count everywhere", R"(["a])", true, false},
      {"strings balancing the text, as the count everywhere took them", R"({"a":"{"}})", true, true},
      {"checked up to a NUL", std::string("{\"a\":1}\0[", 9), true, true},
      {"a string value up to a NUL", std::string("{\"a\":\"[\0]\"}", 11), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckJsonBrackets(c.doc.c_str()), c.check);
    Json::Reader reader;
    Json::Value v;
    EXPECT_EQ(ParseJsonDocument(reader, c.doc, v, false), c.parse);
    LightJson light;
    EXPECT_EQ(light.Parse(c.doc), c.parse);
  }
}

TEST(XmbsJsonEntry, RejectedDocumentLeavesValueAndReaderUntouched) {
  Json::Reader reader;
  Json::Value v = "before";
  // The failed parse gives the reader an error text of its own, so a later call that reached the
  // reader would be noticed by the comparison at the end.
  ASSERT_FALSE(reader.parse("{bad", v, false));  // leaves an error in the reader
  const std::string errors = reader.getFormattedErrorMessages();
  // Set again because the failed parse above may have changed v.
  v = "before";
  // The extra "]" makes the bracket count fail, so the call has to return before the reader runs;
  // a reader that ran would replace v with the object.
  EXPECT_FALSE(ParseJsonDocument(reader, R"({"a":1}])", v, false));
  EXPECT_EQ(v.asString(), "before");
  EXPECT_EQ(reader.getFormattedErrorMessages(), errors);
}

TEST(XmbsJsonEntry, NestingIsBoundedWithoutRecursion) {
  // nested(2, "[", "]") gives [[1]]. The result is balanced, so a refusal below comes from the
  // depth and not from the bracket count.
  auto nested = [](size_t levels, const char* open, const char* close) {
    std::string doc;
    for (size_t i = 0; i < levels; ++i) doc += open;
    doc += "1";
    for (size_t i = 0; i < levels; ++i) doc += close;
    return doc;
  };
  struct Case {
    const char* name;
    std::string doc;
    bool parse;
  };
  // The limit itself is accepted and one level more is not. The million-level documents would
  // exhaust the stack of a reader that recurses per level, so they must be refused before it
  // starts. In the comment cases the second quote matters: if quotes in comments counted, the pair
  // would make the whole nest look like one string.
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, "[", "]"), true},
      {"objects at the limit", nested(kMaxJsonDepth, "{\"a\":", "}"), true},
      {"one level past the limit", nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"a million levels", nested(1000000, "[", "]"), false},
      {"a million objects", nested(1000000, "{\"a\":", "}"), false},
      {"brackets inside strings do not nest",
       "[\"" + std::string(100000, '[') + std::string(100000, ']') + "\"]", true},
      {"an escaped quote keeps the string open",
       "[\"\\\"" + std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']') + "\"]", true},
      // A quote in a comment read as one opening a string would hide the nesting after it.
      {"a quote inside a comment hides no nesting", "/* \" */" + nested(1000000, "[", "]") + "/* \" */",
       false},
      {"a quote inside a line comment hides no nesting", "// \"\n" + nested(1000000, "[", "]") + "// \"",
       false},
      {"nesting inside a comment is none", "[/* " + std::string(100000, '[') + " */1]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Reader reader;
    Json::Value v;
    EXPECT_EQ(ParseJsonDocument(reader, c.doc, v, false), c.parse);
    // The shell's in-place reader recurses once per level as well: run on a thread of the
    // usual size, like a connection's.
    std::thread([&] {
      LightJson light;
      EXPECT_EQ(light.Parse(c.doc), c.parse);
    }).join();
  }
}

TEST(XmbsText, MaskSecretShowsAtMostTheLastFour) {
  // Up to 8 characters, nothing of the secret shows, as four of them would give away half or more.
  // The 11-character number keeps its last four. The prefix is three stars whatever the length, so
  // the length stays hidden.
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"1234", "***"},
                                                       {"12345678", "***"},
                                                       {"13800001234", "***1234"},
                                                       {"tessiva-desktop-session", "***sion"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskSecret(in), out) << in;
}

TEST(XmbsText, MaskJsonSecretsReplacesSecretValuesAtAnyDepth) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Member names decide, not values: "n":"sid" stays although "sid" is a secret's name. Password
  // names hide everything, so the 13-character AccountPWD becomes "***" while auth_token keeps
  // 7890. A numeric password turns into a quoted "***", which keeps the text valid JSON, and the
  // spaces around it survive. A number under sid stays as it is. Text cut off inside a secret is
  // masked to its end, with no closing quote added.
  const Case cases[] = {
      {"the cloud's names, short values",
       R"({"sid":"abc123","mobile":"1380","password" : "p\"w","token":"t","data":{"access_key":"k"},"n":"sid"})",
       R"({"sid":"***","mobile":"1380","password" : "***","token":"***","data":{"access_key":"***"},"n":"sid"})"},
      {"a password shows nothing, other secrets their last four",
       R"({"AccountPWD":"p4ssw0rd-long","auth_token":"tok-1234567890"})",
       R"({"AccountPWD":"***","auth_token":"***7890"})"},
      {"inside arrays", R"([{"session_id":"sess-abcdefghij"},{"aes_key":"k"}])",
       R"([{"session_id":"***ghij"},{"aes_key":"***"}])"},
      {"a value named like a secret is no member name", R"(["token","pwd"])", R"(["token","pwd"])"},
      {"numbers and objects under another secret's name stay", R"({"sid":12,"session":{"id":"x"}})",
       R"({"sid":12,"session":{"id":"x"}})"},
      {"a password given as a number shows nothing", R"({"password":123456,"pwd": -1.5e3 ,"AccountPWD":7})",
       R"({"password":"***","pwd": "***" ,"AccountPWD":"***"})"},
      {"a password's other values stay", R"({"password":null,"pass":true,"pwd":{"k":1}})",
       R"({"password":null,"pass":true,"pwd":{"k":1}})"},
      {"an unterminated secret is cut", R"({"pwd":"abc)", R"({"pwd":"***)"},
      {"an unterminated name is kept", R"({"pwd)", R"({"pwd)"},
      {"nothing secret", R"({"cmd":"login"})", R"({"cmd":"login"})"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskJsonSecrets(c.in), c.out) << c.name;
}

TEST(XmbsText, TrimSpaceInPlace) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{" \t\r\n", ""}, Case{"plain", "plain"}, Case{"  both \v\f", "both"},
                        Case{"in side ", "in side"}, Case{"", ""}}) {
    // The function edits its argument, so each literal is copied into a writable buffer; 32 bytes
    // hold the longest input here.
    char buf[32];
    std::strcpy(buf, c.in);
    TrimSpaceInPlace(buf);
    EXPECT_STREQ(buf, c.out) << "from '" << c.in << "'";
  }
  // No result to compare: the test passes if a null pointer is tolerated.
  TrimSpaceInPlace(nullptr);
}

TEST(XmbsText, WideToUtf8) {
  EXPECT_EQ(WideToUtf8(nullptr), "(null)");
  EXPECT_EQ(WideToUtf8(u""), "");
  // Covers each UTF-8 length, 1, 2, 3 and 4 bytes. The last character is a surrogate pair in
  // UTF-16 and has to come out as one 4-byte sequence, not as two of 3 bytes.
  EXPECT_EQ(WideToUtf8(u"h\u00e9\u4e2d\U0001F600"), "h\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  // A high surrogate followed by "x" forms no pair. The whole result is then empty, so the valid
  // "x" is lost too.
  const char16_t lone[] = {0xD800, 'x', 0};
  EXPECT_EQ(WideToUtf8(lone), "");
}

TEST(XmbsProcessState, StartsWithTheBuiltInHostAndKeepsAt255Characters) {
  // These are the values at process start, so no test that runs earlier in this binary may leave
  // them changed.
  EXPECT_STREQ(g_cloud_host, TESSIVA_LEGACY_CLOUD_HOST);
  EXPECT_EQ(g_net_status, 0u);
  EXPECT_TRUE(g_name_manager.IsEmpty());
  EXPECT_EQ(g_module_manager, nullptr);
  // 300 characters go in and 255 are kept: a long host is cut, not refused.
  SetCloudHost(std::string(300, 'h').c_str());
  EXPECT_EQ(std::strlen(g_cloud_host), 255u);
  // The host is global, so it is put back for tests that run later in the same process.
  SetCloudHost(TESSIVA_LEGACY_CLOUD_HOST);
}

}  // namespace
}  // namespace legacy::xmbs
