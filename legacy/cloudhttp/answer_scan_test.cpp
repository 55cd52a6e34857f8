#include "legacy/cloudhttp/answer_scan.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "legacy/cloudhttp/answer_outline_oracle.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/xmbs/json_suite_testing.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::cloudhttp {
namespace {

using namespace std::string_literals;
using testing::OutlineDisagreement;

std::string Nested(size_t depth, const char* open, const char* close) {
  std::string s = R"({"code":100000,"data":)";
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s + "}";
}

struct OutlineCase {
  const char* name;
  std::string text;
  bool strict_decides;  // the one-pass check answers for the pulls' reader
  bool legacy_decides;  // and for the catalogue answers' reader
};

// Wherever the one-pass check answers, the tree reader accepts the same text and holds
// the same top level; where the two readers could differ, the check declines.
TEST(AnswerOutline, AgreesWithTheTreeReadersOrDeclines) {
  const std::vector<OutlineCase> cases = {
      {"plain pull", R"({"code":100000,"data":{"list":[1,2.5,"x",true,null]}})", true, true},
      {"plain catalogue",
       R"({"code":200,"items":[{"workflow_id":"w1","job_id":"j","workflow_name":"n"},"w2"]})", true, true},
      {"white space around", " \t\r\n{ \"code\" : 100000 , \"data\" : [ ] } \n", true, true},
      {"trailing garbage", R"({"code":100000,"data":1}x)", false, false},
      {"second document", R"({"code":100000,"data":1}{})", false, false},
      {"comment", R"({"code":100000,/*c*/"data":1})", false, false},
      {"empty", "", false, false},
      {"only white space", " \n", false, false},
      {"top-level array", "[1,2]", false, false},
      {"top-level string", R"("code")", false, false},
      {"top-level number", "100000", false, false},
      {"top-level null", "null", false, false},
      {"invalid UTF-8 in a string", "{\"code\":100000,\"data\":\"\xff\xfe\xc3\"}", true, true},
      {"invalid UTF-8 in a key", "{\"code\":100000,\"\xc0\xaf\":1,\"data\":0}", true, true},
      {"byte-order mark", "\xef\xbb\xbf{\"code\":100000,\"data\":1}", false, false},
      {"raw control byte in a string", "{\"code\":100000,\"data\":\"a\x01z\"}", false, false},
      {"raw line feed in a string", "{\"code\":100000,\"data\":\"a\nz\"}", false, false},
      // Past the first sixteen bytes of a string, and past an escape in it.
      {"raw control bytes deep in a string",
       "{\"code\":100000,\"data\":\"" + std::string(40, 'a') + "\x1a\x1f\"}", false, false},
      {"raw control byte deep after an escape",
       "{\"code\":100000,\"data\":\"\\n" + std::string(40, 'a') + "\x1f\"}", false, false},
      {"long plain strings",
       "{\"code\":100000,\"data\":\"" + std::string(100, 'a') + "\\t" + std::string(100, 'b') + "\"}", true,
       true},
      {"NUL inside a string", "{\"code\":100000,\"data\":\"a\0z\"}"s, false, false},
      {"NUL after the document", "{\"code\":100000,\"data\":1}\0junk"s, false, false},
      {"escaped NUL", R"({"code":100000,"data":"a\u0000z"})", true, true},
      {"lone high surrogate", R"({"code":100000,"data":"\ud800"})", false, false},
      {"high surrogate then a letter", R"({"code":100000,"data":"\ud800\u0041"})", false, false},
      {"lone low surrogate", R"({"code":100000,"data":"\udc00"})", true, true},
      {"surrogate pair", R"({"code":100000,"data":"\ud83d\ude00"})", true, true},
      {"bad escape", R"({"code":100000,"data":"\q"})", false, false},
      {"escaped key names", R"({"co\u0064e":100000,"d\u0061ta":1,"it\u0065ms":[{"job\u005fid":"j"}]})", true,
       true},
      {"brackets inside strings", R"({"code":200,"skills":[],"note":"[{"})", true, true},
      {"balanced brackets inside strings", R"({"code":200,"skills":[],"note":"[]{}"})", true, true},
      // Long runs of one bracket, and one missing far into the text.
      {"many balanced brackets inside a string",
       R"({"code":200,"skills":[],"note":")" + std::string(5000, '[') + std::string(3000, '{') +
           std::string(5000, ']') + std::string(3000, '}') + "\"}",
       true, true},
      {"one bracket short far inside a string",
       R"({"code":200,"skills":[],"note":")" + std::string(5000, '[') + std::string(4999, ']') + "\"}", true,
       true},
      {"one brace short far inside a string",
       R"({"code":200,"skills":[],"note":")" + std::string(9000, 'x') + "{" + std::string(17, 'y') + "\"}",
       true, true},
      {"depth 511", Nested(510, "[", "]"), true, true},
      {"depth 512", Nested(511, "[", "]"), true, true},
      {"depth 513", Nested(512, "{\"a\":", "}"), false, false},
      {"depth 1001", Nested(1000, "[", "]"), false, false},
      {"depth 100000", Nested(99999, "[", "]"), false, false},
      {"unclosed depth", std::string(200000, '['), false, false},
      {"huge exponent", R"({"code":100000,"data":1e400})", false, false},
      {"huge negative exponent", R"({"code":100000,"data":-1e400})", false, false},
      {"tiny exponent", R"({"code":100000,"data":1e-400})", true, true},
      {"largest double", R"({"code":100000,"data":1.7976931348623157e308})", true, true},
      {"long integer", R"({"code":100000,"data":123456789012345678901234567890})", true, true},
      {"int64 max", R"({"code":9223372036854775807,"data":1})", true, true},
      {"int64 max + 1", R"({"code":9223372036854775808,"data":1})", true, true},
      {"uint64 max", R"({"code":18446744073709551615,"data":1})", true, true},
      {"uint64 max + 1", R"({"code":18446744073709551616,"data":1})", true, true},
      {"int64 min", R"({"code":-9223372036854775808,"data":1})", true, true},
      {"int64 min - 1", R"({"code":-9223372036854775809,"data":1})", true, true},
      {"int32 max + 1", R"({"code":2147483648,"data":1})", true, true},
      {"int32 min", R"({"code":-2147483648,"data":1})", true, true},
      {"int32 min - 1", R"({"code":-2147483649,"data":1})", true, true},
      {"minus zero", R"({"code":-0,"data":1})", true, true},
      {"real code", R"({"code":100000.0,"data":1})", true, true},
      {"exponent code", R"({"code":1e5,"data":1})", true, true},
      {"leading zero", R"({"code":0100000,"data":1})", false, false},
      {"plus sign", R"({"code":+100000,"data":1})", false, false},
      {"bare minus", R"({"code":-,"data":1})", false, false},
      {"dot without digits", R"({"code":1.,"data":1})", false, false},
      {"NaN", R"({"code":100000,"data":NaN})", false, false},
      {"Infinity", R"({"code":100000,"data":Infinity})", false, false},
      {"string code", R"({"code":"100000","data":1})", true, true},
      {"duplicate code, last wins", R"({"code":1,"code":100000,"data":1})", true, true},
      {"duplicate code, last is a string", R"({"code":100000,"data":1,"code":"x"})", true, true},
      {"duplicate data, last null", R"({"code":100000,"data":{"a":1},"data":null})", true, true},
      {"duplicate skills", R"({"code":200,"skills":[],"skills":null})", true, true},
      {"duplicate items, last not an array", R"({"code":200,"items":[{"workflow_id":"a"}],"items":"none"})",
       true, true},
      {"duplicate items, last an array",
       R"({"code":200,"items":[{"workflow_id":"a"}],"items":[{"job_id":"b"}]})", true, true},
      {"item members of other types and twins",
       R"({"code":200,"items":[{"workflow_id":7,"job_id":"j","job_id":null,"workflow_name":"n"},[{"workflow_id":"x"}],{"workflow_id":"b","workflow_id":"c"}]})",
       true, true},
      {"item member holding an object",
       R"({"code":200,"items":[{"workflow_id":{"workflow_id":"inner"},"job_id":"j"}]})", true, true},
      {"nested items is not the catalogue",
       R"({"code":200,"data":{"items":[{"workflow_id":"x"}]},"items":[]})", true, true},
      {"entry keys deep inside", R"({"code":200,"skills":[{"a":{"b":[{"ui_meta":{}}]}}]})", true, true},
      {"entry key written with an escape", R"({"code":200,"skills":[{"script\u005fcontent":"x"}]})", true,
       true},
      {"entry key only in a dropped twin", R"({"code":200,"skills":[{"ui_meta":{}}],"skills":[]})", true,
       true},
      {"entry word only in a value", R"({"code":200,"skills":["script_content","ui_meta"]})", true, true},
      {"manifest null", R"({"code":200,"manifest":null})", true, true},
      {"manifest object", R"({"code":200,"manifest":{"skills":[{"q":"a\"b"}]}})", true, true},
      {"manifest with a brace in a string", R"({"code":200,"manifest":{"q":"a\"}b"}})", true, true},
      {"single quotes", R"({'code':100000,'data':1})", false, false},
      {"missing comma", R"({"code":100000 "data":1})", false, false},
      {"trailing comma", R"({"code":100000,"data":[1,],})", false, false},
      {"unterminated string", R"({"code":100000,"data":"abc)", false, false},
      {"unterminated object", R"({"code":100000,"data":1)", false, false},
  };
  for (const OutlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutlineDisagreement(c.text, AnswerReader::kStrict), "");
    EXPECT_EQ(OutlineDisagreement(c.text, AnswerReader::kLegacy), "");
    AnswerOutline o;
    EXPECT_EQ(OutlineAnswer(c.text, AnswerReader::kStrict, &o), c.strict_decides);
    EXPECT_EQ(OutlineAnswer(c.text, AnswerReader::kLegacy, &o), c.legacy_decides);
  }
}

// The public suite's documents as whole answers: the check never answers for one that the
// suite calls invalid, and wherever it answers, the tree readers agree with it.
TEST(AnswerOutline, NeverAnswersForAnInvalidDocumentOfThePublicSuite) {
  const auto suite = xmbs::jsonsuite::LoadJsonSuite();
  if (suite.empty()) GTEST_SKIP() << xmbs::jsonsuite::kJsonSuiteAbsent;
  for (const xmbs::jsonsuite::SuiteDocument& d : suite) {
    SCOPED_TRACE(d.name);
    for (AnswerReader reader : {AnswerReader::kStrict, AnswerReader::kLegacy}) {
      EXPECT_EQ(OutlineDisagreement(d.text, reader), "");
      AnswerOutline o;
      if (d.Invalid()) {
        EXPECT_FALSE(OutlineAnswer(d.text, reader, &o));
      }
    }
  }
}

struct NumberCase {
  std::string number;
  bool tree_reads;       // both tree readers accept it (they refuse a real past a double's range)
  bool outline_decides;  // the one-pass check answers for it
};

// Real numbers around the ends of a double's range, long mantissas and 64-bit integers:
// the check answers only where both tree readers accept the number, as a value of the
// same kind, as "code", as "data" and inside it.
TEST(AnswerOutline, NumbersAtTheEdgesOfADoubleAgreeWithTheTreeReaders) {
  // Halfway between the largest double and 2^1024, where the stream starts to overflow.
  const std::string halfway =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096"
      "330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730"
      "270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497"
      "792";
  std::string below_halfway = halfway;
  below_halfway.back() = '1';
  const std::vector<NumberCase> cases = {
      // The two fuzz findings' numbers.
      {"400000000000000000005555555555555555555555555555555555555555555555555555555555555555555555"
       "5555555555555555000000000E00000000200",
       false, false},
      {"-4002233700000000000000000000000000000000000000000000000000000E0000000303", false, false},
      {"-400223370000000000000000000E000", true, true},
      {"-400223372036854551616", true, true},
      // Just inside and outside the largest double by exponent and by mantissa.
      {"1e308", true, true},
      {"9e307", true, true},
      {"1E+308", true, true},
      {"1e00000000000000000000000308", true, true},
      {"0.1e309", true, true},
      {"0.01e310", true, true},
      {"1.7976931348623157e308", true, true},
      {"-1.7976931348623157E+308", true, true},
      {"17976931348623157e292", true, true},
      {"1.7976931348623158e308", true, true},
      {"1.797693134862315807e308", true, true},
      {"1.7976931348623157999999e308", true, true},
      {"1.797693134862315808e308", false, false},
      {"1.7976931348623159e308", false, false},
      {"1.8e308", false, false},
      {"-1.8e308", false, false},
      {"2e308", false, false},
      {"10e308", false, false},
      {"1e309", false, false},
      {"1e00000000000000000000000309", false, false},
      {"-1e400", false, false},
      {halfway, false, false},
      {below_halfway, true, true},
      {"1797693134862315807937289714053034150799e269", true, true},
      {"-1797693134862315807937289714053034150800e269", false, false},
      // Long mantissas with positive and negative exponents.
      {"1234567890123456789012345678901234567890e-10", true, true},
      {"1234567890123456789012345678901234567890e268", true, true},
      {"1234567890123456789012345678901234567890e269", true, true},
      {"1234567890123456789012345678901234567890e270", false, false},
      {"1" + std::string(101, '0') + "e206", true, true},
      {"1" + std::string(101, '0') + "e207", true, true},
      {"1" + std::string(101, '0') + "e208", false, false},
      {"1" + std::string(120, '0') + "e-300", true, true},
      {"-1" + std::string(120, '0') + "e-100", true, true},
      {"0." + std::string(40, '0') + "2e348", true, true},
      {"0." + std::string(40, '0') + "2e349", false, false},
      {"0." + std::string(65, '0') + "1e374", true, true},
      {"0." + std::string(64, '0') + "1e374", false, false},
      {"1.25" + std::string(400, '9') + "e300", true, true},
      // 2^63 and 2^64 as integers, and as reals.
      {"9223372036854775807", true, true},
      {"9223372036854775808", true, true},
      {"-9223372036854775808", true, true},
      {"-9223372036854775809", true, true},
      {"18446744073709551615", true, true},
      {"18446744073709551616", true, true},
      {"-18446744073709551616", true, true},
      {"9223372036854775808e0", true, true},
      {"18446744073709551616e288", true, true},
      {"18446744073709551616e289", false, false},
      // Zeros, denormals and underflow, which the stream reads as zero.
      {"-0", true, true},
      {"-0.0", true, true},
      {"-0e0", true, true},
      {"-0E-00000000400", true, true},
      {"0e400", true, false},  // the library refuses an exponent past 308 even for zero
      {"5e-324", true, true},
      {"4.9406564584124654e-324", true, true},
      {"2.4703282292062327e-324", true, true},
      {"2.4703282292062328e-324", true, true},
      {"1e-320", true, true},
      {"2.2250738585072011e-308", true, true},
      {"2.2250738585072014e-308", true, true},
      {"1e-400", true, true},
      {"-1e-400", true, true},
      {"1e-99999999999", true, true},
  };
  for (const NumberCase& c : cases) {
    for (const std::string& text :
         {R"({"code":)" + c.number + R"(,"data":1})", R"({"code":100000,"data":)" + c.number + "}",
          R"({"code":100000,"data":[0.5,{"v":)" + c.number + "}]}"}) {
      SCOPED_TRACE(text.substr(0, 120));
      for (AnswerReader reader : {AnswerReader::kStrict, AnswerReader::kLegacy}) {
        Json::Value tree;
        EXPECT_EQ(ParseAnswerTree(text, reader, &tree), c.tree_reads);
        EXPECT_EQ(OutlineDisagreement(text, reader), "");
        AnswerOutline o;
        EXPECT_EQ(OutlineAnswer(text, reader, &o), c.outline_decides);
      }
    }
  }
}

// The device list's "data" is written as the fast writer writes the tree's member: the
// one-pass form must match it byte for byte wherever it answers.
TEST(AnswerOutline, DataTextMatchesTheFastWriter) {
  const std::vector<std::pair<std::string, bool>> datas = {
      // the data value, whether the pass answers
      {R"({"dev_list":[{"type":3,"dev_id":"a","online":true,"v":1.5},{"b":null,"a":[]}]})", true},
      {R"({"b":1,"a":2,"b":3,"ab":4,"":5,"B":6})", true},
      {R"({"k":{"z":{"y":[{"x":1,"w":2}]}},"k":{"again":true}})", true},
      {R"([0.1,1e20,-0.0,0.5,100.5,1.5e-300,4e-320,1E+2,2e-1,123456789012345678901234567890,1.7976931348623157e308,1e21,1e-7,123.456,5e-324,0.30000000000000004,1e16,9007199254740993.0,2.5e+300,1.0,100.0,-1e-5,12345678901234567.0,0.1e1])",
       true},
      {R"([-9223372036854775808,9223372036854775807,9223372036854775808,18446744073709551615,-0,0,-1])",
       true},
      {R"(["plain","q\"uote","back\\slash","\/","\b\f\n\r\t","\u0001\u001f","del"])", true},
      {"[\"caf\\u00e9\",\"caf\xc3\xa9\",\"\xff\xfe\",\"\\ud83d\\ude00\",\"\\udc00\",\"\xe2\x82\"]", true},
      {R"({"na\u00efve":1,"naive":2,"\u00e9":3,"z":4})", true},
      // Long runs between escapes are moved back in blocks as the escapes shorten them.
      {"[\"\\n" + std::string(40, 'a') + "\\t" + std::string(17, 'b') + "\\u00e9" + std::string(33, 'c') +
           "\",{\"k\\\"" + std::string(31, 'd') + "\":\"\\/" + std::string(16, 'e') + "\"}]",
       true},
      {R"("text")", true},
      {"null", true},
      {"[]", true},
      {"{}", true},
      {"[[[[]],{}],[{}]]", true},
      {"1e-400", false},
      {R"(["a\u0000b"])", false},
      {R"({"a\u0000b":1})", false},
  };
  for (const auto& [data, answers] : datas) {
    const std::string text = R"({"code":100000,"note":"dev_list","data":)" + data + "}";
    SCOPED_TRACE(text);
    EXPECT_EQ(OutlineDisagreement(text, AnswerReader::kStrict), "");
    AnswerOutline o;
    std::string data_text;
    EXPECT_EQ(OutlineAnswerWithData(text, AnswerReader::kStrict, &o, &data_text), answers);
  }
  // Twins of "data": the last one is written.
  AnswerOutline o;
  std::string data_text;
  ASSERT_TRUE(OutlineAnswerWithData(R"({"data":{"x":1},"code":100000,"data":[2,{"b":1,"a":0}]})",
                                    AnswerReader::kStrict, &o, &data_text));
  EXPECT_EQ(data_text, R"([2,{"a":0,"b":1}])");
  EXPECT_TRUE(o.code.IsInt(100000));
}

// The fields the handlers read, for the shapes the cloud sends.
TEST(AnswerOutline, ReadsCodeMembersItemsAndEntryKeys) {
  AnswerOutline o;
  ASSERT_TRUE(OutlineAnswer(
      R"({"code":200,"items":[{"workflow_id":"w1","job_id":"j1","workflow_name":"N"},"w2",{"job_id":3}],"skills":null})",
      AnswerReader::kLegacy, &o));
  EXPECT_TRUE(o.code.IsInt(200));
  EXPECT_TRUE(o.items.IsArrayOrNull());
  EXPECT_TRUE(o.skills.IsArrayOrNull());
  EXPECT_FALSE(o.data.present());
  ASSERT_EQ(o.item_objects.size(), 2u);
  EXPECT_EQ(o.item_objects[0].workflow_id, "w1");
  EXPECT_EQ(o.item_objects[0].job_id, "j1");
  EXPECT_EQ(o.item_objects[0].workflow_name, "N");
  EXPECT_EQ(o.item_objects[1].job_id, "");
  EXPECT_FALSE(o.has_skill_entry_keys);

  ASSERT_TRUE(
      OutlineAnswer(R"({"code":100000.0,"data":1,"skills":[{"ui_meta":{}}]})", AnswerReader::kStrict, &o));
  EXPECT_FALSE(o.code.IsInt(100000));  // a real number is not the integer code
  EXPECT_TRUE(o.has_skill_entry_keys);
}

// The mask is skipped only where it would change nothing.
TEST(AnswerOutline, SecretWordsDecideWhetherTheMaskRuns) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"code":100000,"data":{"list":[{"name":"Living room","v":1}]}})", true},
      {R"({"sid":"0123456789abcdef"})", false},
      {R"({"SeSsIoN_Id":"0123456789abcdef"})", false},
      {R"({"user_pwd":"x"})", false},
      {R"({"x":"PASSWORD"})", false},  // a value alone is never masked, but the scan does not tell
      {R"({"tok\u0065n":"0123456789abcdef"})", true},
      {R"({"note":"\token"})", false},
      {R"({"hex":"\u00aes_key"})", false},
      {"", true},
  };
  for (const auto& [text, none] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HasNoSecretWords(text), none);
    if (none) {
      EXPECT_EQ(xmbs::MaskJsonSecrets(text), text);
    }
  }
}

// Every word in either case at every place of a long text is found where it starts, and
// near misses ("se" without the rest) are not.
TEST(AnswerOutline, FindsEachSecretWordAtEveryPlace) {
  const char* words[] = {"pwd", "PASS",       "Token",          "sEssion", "secret",
                         "SID", "access_key", "ENCRYPTION_KEY", "aes_key"};
  for (const char* w : words) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text(48, 'x');
      text.replace(at, 0, "se en ac ");
      text.replace(at + 9, 0, w);
      SCOPED_TRACE(text);
      EXPECT_EQ(FirstSecretWord(text, text.size()), at + 9);
      EXPECT_EQ(FirstSecretWord(text, at + 9), std::string_view::npos);
      EXPECT_EQ(FirstSecretWord(text, at + 10), at + 9);
    }
  }
  EXPECT_EQ(FirstSecretWord(std::string(100, 'e') + "npw", 200), std::string_view::npos);
}

// A log line cut at its length shows the same bytes as the masked whole text would.
TEST(AnswerOutline, MaskedHeadIsThePrefixOfTheMaskedText) {
  std::string long_plain = R"({"code":100000,"data":[)";
  while (long_plain.size() < 40000) long_plain += R"({"name":"room","v":1},)";
  long_plain += "0]}";
  std::string long_secret =
      R"({"sid":"0123456789abcdef","data":")" + std::string(30000, 'x') + R"(","token":"abcdefghijkl"})";
  for (const std::string& text : {long_plain, long_secret, std::string(R"({"pwd":"p"})")}) {
    for (size_t limit : {size_t{0}, size_t{5}, size_t{8192}, size_t{16384}, size_t{100000}}) {
      const std::string full = xmbs::MaskJsonSecrets(text);
      EXPECT_EQ(MaskedHead(text, limit), full.substr(0, limit));
    }
  }
  // A secret member name just before, across and just after the cut.
  const std::string near =
      R"({"a":")" + std::string(100, 'x') + R"(","session_id":"0123456789abcdef","b":1})";
  const std::string full = xmbs::MaskJsonSecrets(near);
  ASSERT_NE(full, near);
  for (size_t limit = 95; limit < near.size() + 2; ++limit) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(MaskedHead(near, limit), full.substr(0, limit));
  }
}

}  // namespace
}  // namespace legacy::cloudhttp
