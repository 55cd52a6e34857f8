// Record forms without a second copy: the pieces of a form are the writer's bytes, each
// about the piece size, and a text is taken as a record's own form exactly when decoding
// and encoding it again gives the same bytes.
#include "base/json/record_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record_view.h"
#include "base/json/writer.h"
#include "base/testkit/small_stack.h"

namespace base::json {
namespace {
namespace record_stream_test {

// Every piece handed over, in order.
struct Pieces {
  // Owned copies, since a handed view points into a buffer that is local to the encoding call and
  // is gone by the time a test looks.
  std::vector<std::string> got;
  PieceWriter writer() {
    // Captures this, so the Pieces object must stay where it is and outlive the write. The
    // PieceWriter itself may be a temporary: it lives to the end of the full expression, which
    // covers the whole encoding call.
    return [this](std::string_view p) {
      got.emplace_back(p);
      return Status();
    };
  }
  // Drops the piece boundaries, so a comparison with it checks bytes and order only; piece sizes
  // are checked on got.
  std::string joined() const {
    std::string all;
    for (const auto& p : got) all += p;
    return all;
  }
};

// Does not stop the test despite its name: EXPECT_TRUE records the failure and a default Value is
// returned. ASSERT_TRUE could not be used here, as it needs a function returning void.
Value ReadOrDie(std::string_view text) {
  auto v = Read(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// Values the writer treats each in its own way: unsorted and sorted objects, objects
// that keep their order, a key that repeats, numbers of every origin, strings it escapes.
std::vector<Value> WriterCases() {
  std::vector<Value> out;
  for (std::string_view text : {
           R"({"b":1,"a":[true,null,{"d":"<&>","c":1.0}],"":{}})",
           R"([[],{},[[[]]],"\u2028\u0001\"\\",-0,1e300,5e-324])",
           R"({"z":{"y":{"x":[1,2,3,{"w":"\ud83d\ude00é"}]}},"a":-12.50e-3})",
           R"("just a string")",
           "123456789012345678901234567890",
       }) {
    if (auto v = Read(text)) out.push_back(std::move(*v));
  }
  // Numbers built from C++ values rather than read from text, so each origin a Number can have
  // goes through both writers.
  Object built;
  // 2^53 + 1, which a double cannot hold: going through one would give 9007199254740992.
  built.Set("int", Value(Number(int64_t{9007199254740993})));
  // The largest uint64_t, past the range of int64_t.
  built.Set("uint", Value(Number(uint64_t{18446744073709551615u})));
  built.Set("double", Value(Number(0.1)));
  built.Set("literal", Value(Number::Literal("1.50")));
  // Not UTF-8: \xff never occurs in it, and \xc3 opens a two-byte sequence that 'z' does not
  // continue.
  built.Set("bad utf-8", Value(std::string("a\xff\xc3z")));
  out.emplace_back(built);
  // Both levels have their keys out of sorted order (z before a, y before b), so sorting an object
  // that keeps its order would change the bytes.
  auto kept = ReadRecordForm(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_TRUE(kept);
  if (kept) out.push_back(std::move(*kept));
  Object repeated;
  repeated.AppendUnique("k", Value(1));
  repeated.AppendUnique("a", Value(2));
  repeated.AppendUnique("k", Value(3));
  // The repeating object stands once as an array item and once as a member's value, so it is
  // reached by both routes.
  out.emplace_back(Array{Value(repeated), Value(Object{{"x", Value(repeated)}})});
  Array many;
  // About 53,000 bytes in all: many pieces at a piece size of 1024, yet below the 65,536 of
  // kPieceBytes.
  for (int i = 0; i < 2000; ++i) many.push_back(Value(Object{{"sku", Value("A-100")}, {"qty", Value(i)}}));
  out.emplace_back(std::move(many));
  return out;
}

TEST(RecordStreamTest, PiecesAreTheWritersBytes) {
  for (const Value& v : WriterCases()) {
    std::string want;
    ASSERT_TRUE(AppendValue(want, v));
    SCOPED_TRACE(want.substr(0, 200));
    // At size 1 any byte waiting is enough for Spill to flush, which gives the most boundaries;
    // kPieceBytes is larger than these forms, so the last Flush has to deliver what is left.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1024}, kPieceBytes}) {
      Pieces pieces;
      ASSERT_TRUE(AppendValueInPieces(v, pieces.writer(), piece));
      EXPECT_EQ(pieces.joined(), want) << "pieces of " << piece;
    }
  }
}

// A piece ends at the first item or member that takes it past the piece size, so a
// long list never gathers in one.
TEST(RecordStreamTest, PiecesStayNearThePieceSize) {
  Array many;
  for (int i = 0; i < 100000; ++i) {
    // Each item is 28 bytes written, 29 with its comma, so the list comes to about 2.9 million
    // bytes, or some 700 pieces of 4096.
    many.push_back(Value(Object{{"sku", Value("A-100")}, {"price", Value(9.99)}}));
  }
  // The list is the only member of an outer object. Spilling only after the outer member would
  // hand it over as one piece, so the nested array must spill after its own items.
  const Value v(Object{{"data", Value(std::move(many))}});
  Pieces pieces;
  ASSERT_TRUE(AppendValueInPieces(v, pieces.writer(), 4096));
  ASSERT_GT(pieces.got.size(), 100u);
  // The size is tested after an item is written, so a piece may pass 4096 by less than one item
  // and its punctuation; 64 bytes leave room for that.
  for (const auto& p : pieces.got) EXPECT_LE(p.size(), 4096u + 64u);
  EXPECT_EQ(pieces.joined(), Write(v).value());
}

TEST(RecordStreamTest, WritingStopsAtTheFirstError) {
  // The writer's own error, from wherever the value holds it.
  const Value bad(Array{Value("x"), Value(Object{{"n", Value(Number(std::nan("")))}})});
  std::string direct;
  // The plain writer's error is the reference, so the test does not depend on its wording.
  const Status want = AppendValue(direct, bad);
  ASSERT_FALSE(want);
  Pieces pieces;
  // Piece size 1 lets output go out before the number is reached, so the error has to come back
  // through a write already under way.
  const Status got = AppendValueInPieces(bad, pieces.writer(), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), want.error().text());
  // A piece that cannot be taken ends it with that error, and nothing follows it.
  int calls = 0;
  // With piece size 1 the eight items make several pieces, so going on after the refusal would
  // show as a second call.
  const Status stopped = AppendValueInPieces(
      ReadOrDie(R"([1,2,3,4,5,6,7,8])"),
      [&](std::string_view) {
        ++calls;
        return Status(Fail("sink_full"));
      },
      1);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "sink_full");
  // Also rules out a closing Flush of the remaining bytes once the sink has failed.
  EXPECT_EQ(calls, 1);
}

// A nested record is not a free-form field, so EncodeFieldInPieces leaves it to EncodeFieldAt,
// which writes it whole. With an empty path it is written as {}.
struct StreamedCallback {
  std::string path;
  static constexpr auto JsonFields() { return Fields(Field("path", &StreamedCallback::path, kOmitEmpty)); }
};

// A record with every kind of free-form field and the rules that change how it is written.
struct StreamedRequest {
  std::string key;
  // Has no rule, so an absent one is written as null by the optional overload of AppendInPieces,
  // while a present empty object is written as {}.
  std::optional<Object> arguments;
  Object policy;
  // Written as null when empty through the rule, a different branch from the null of an absent
  // optional.
  Object listed;
  Value extra;
  std::optional<Value> maybe;
  std::string idempotency_key;
  StreamedCallback callback;
  int64_t tries = 0;
  static constexpr auto JsonFields() {
    using R = StreamedRequest;
    // The first field can be omitted, so the comma before "arguments" depends on whether "key" was
    // written: `first` must stay true when it is empty or skipped.
    return Fields(Field("key", &R::key, kOmitEmpty), Field("arguments", &R::arguments),
                  Field("policy", &R::policy, kOmitEmpty), Field("listed", &R::listed, kNullWhenEmpty),
                  Field("extra", &R::extra), Field("maybe", &R::maybe, kOmitEmpty),
                  Field("idempotency_key", &R::idempotency_key, kOmitEmpty), Field("callback", &R::callback),
                  Field("tries", &R::tries, kOmitEmpty));
  }
};

TEST(RecordStreamTest, ARecordInPiecesIsItsForm) {
  StreamedRequest full;
  full.key = "k<1>";
  // A member deep in the arguments bears the name of a record field. Leaving out idempotency_key
  // must drop the record's own field and keep this one.
  full.arguments = ReadOrDie(R"({"b":[1,{"idempotency_key":"in args"}],"a":"x"})").AsObject();
  full.policy = ReadOrDie(R"({"background":false})").AsObject();
  full.listed = ReadOrDie(R"({"z":[],"a":{}})").AsObject();
  full.extra = ReadOrDie(R"([{"y":1,"x":2}])");
  // A present optional that holds a JSON null, as distinct from the absent one in the default
  // record.
  full.maybe = ReadOrDie("null");
  full.idempotency_key = "K";
  full.callback.path = "/cb";
  full.tries = 2;
  StreamedRequest present_empty;
  // Present but empty, so it must come out as {} and not as the null of an absent one.
  present_empty.arguments = Object{};
  present_empty.maybe = ReadOrDie(R"({"a":1})");
  const std::vector<StreamedRequest> cases = {full, StreamedRequest{}, present_empty};
  for (const auto& r : cases) {
    for (size_t piece : {size_t{1}, kPieceBytes}) {
      Pieces pieces;
      ASSERT_TRUE(EncodeInPieces(r, pieces.writer(), piece));
      EXPECT_EQ(pieces.joined(), Encode(r).value());
    }
    for (std::string_view name : {"idempotency_key", "key", "tries", "policy"}) {
      // In the default record these fields are empty and left out anyway, so here the result must
      // equal the full form.
      auto want = EncodeWithout(r, name);
      ASSERT_TRUE(want) << want.error().text();
      SCOPED_TRACE(std::string(name) + " of " + *want);
      for (size_t piece : {size_t{1}, kPieceBytes}) {
        Pieces pieces;
        ASSERT_TRUE(EncodeWithoutInPieces(r, name, pieces.writer(), piece));
        EXPECT_EQ(pieces.joined(), *want);
      }
    }
    // The fields EncodeWithout refuses to leave out, refused alike.
    for (std::string_view name : {"arguments", "callback", "nothing"}) {
      Pieces pieces;
      // Two of the names are fields without kOmitEmpty and one is no field at all. All fail in the
      // same test, before any piece is written.
      auto got = EncodeWithoutInPieces(r, name, pieces.writer());
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), EncodeWithout(r, name).error().text());
    }
  }
}

// code must be in the text even when empty, while n must be missing when it is 0: {"code":"c"} is
// a whole form, and {"code":"c","n":0} is not.
struct FormInner {
  std::string code;
  int64_t n = 0;
  static constexpr auto JsonFields() {
    return Fields(Field("code", &FormInner::code), Field("n", &FormInner::n, kOmitEmpty));
  }
};

// One field of each kind the check knows, with and without kOmitEmpty, and one it does not.
struct FormRecord {
  std::string name;
  std::string note;
  int64_t count = 0;
  uint32_t small = 0;
  bool flag = false;
  // An empty object counts as empty here just as an absent one does, so with kOmitEmpty neither
  // null nor {} may stand in the text.
  std::optional<Object> result;
  Object meta;
  Value data;
  FormInner inner;
  std::optional<std::string> label;
  // The general FormOf refuses a vector, but only when the field is present. Left out, it is
  // judged by kOmitEmpty and the default's emptiness, so texts without a list can still be taken.
  std::vector<int> list;
  static constexpr auto JsonFields() {
    using R = FormRecord;
    // No field uses kNullWhenEmpty, since ScanRecordForm refuses every text of a record that has
    // such a field.
    return Fields(Field("name", &R::name), Field("note", &R::note, kOmitEmpty), Field("count", &R::count),
                  Field("small", &R::small, kOmitEmpty), Field("flag", &R::flag, kOmitEmpty),
                  Field("result", &R::result, kOmitEmpty), Field("meta", &R::meta), Field("data", &R::data),
                  Field("inner", &R::inner), Field("label", &R::label), Field("list", &R::list, kOmitEmpty));
  }
};

// Whether text is its own form: what the check must answer.
bool IsOwnForm(std::string_view text) {
  // The slow answer the check is measured against: a text that does not decode is not a form, and
  // any difference in spacing, order, escapes or numbers shows up in the bytes written again.
  auto decoded = Decode<FormRecord>(text);
  if (!decoded) return false;
  auto again = Encode(*decoded);
  return again && *again == text;
}

// The text of a FormRecord around `data`, `result` and `meta`.
std::string FormText(std::string_view data, std::string_view result = R"({"x":1})",
                     std::string_view meta = "{}") {
  // Leaves out note, small, flag, list and the inner n, as the writer does when they are empty,
  // but spells out label as null because it has no kOmitEmpty. The arguments go in as they are, so
  // a caller can pass malformed text.
  return R"({"name":"n","count":3,"result":)" + std::string(result) + R"(,"meta":)" + std::string(meta) +
         R"(,"data":)" + std::string(data) + R"(,"inner":{"code":"c"},"label":null})";
}

TEST(RecordStreamTest, TheWrittenFormIsTakenWithTheTextOfEachField) {
  // Keys are ordered by their decoded text: "<" (0x3C) comes before "=" (0x3D), although its
  // escape starts with a backslash (0x5C). The last text holds the smallest int64_t and the
  // largest uint32_t.
  const std::vector<std::string> own = {
      FormText("null"),
      FormText(R"({"a":[1,-0,0.5,1e+21,1e-7,123456789012345,-1.5e-7],"b":{"":{},"z":[]}})"),
      // The writer's own escapes, and text it leaves as it is.
      FormText(R"(["\u003c\u003e\u0026","\n\t\"\\","\u0001\u001f","\u2028\u2029","é中😀",""])"),
      FormText("true", R"({"k":{"\u003c":1,"=":2}})", R"({"A":1,"B":2,"a":3})"),
      R"({"name":"","note":"x","count":-9223372036854775808,"small":4294967295,"flag":true,)"
      R"("meta":{},"data":"s","inner":{"code":"","n":7},"label":"l"})",
  };
  for (const auto& text : own) {
    SCOPED_TRACE(text);
    // Checks the example first, so a mistaken text is reported as such and not as a fault in the
    // check.
    ASSERT_TRUE(IsOwnForm(text));
    auto fields = RecordFormFields<FormRecord>(text);
    ASSERT_TRUE(fields);
    // Each field's text is what the field writes.
    auto decoded = Decode<FormRecord>(text).value();
    // The views point into text, which therefore has to outlive them.
    EXPECT_EQ((*fields)[FieldIndex<FormRecord>("data")], Write(decoded.data).value());
    EXPECT_EQ((*fields)[FieldIndex<FormRecord>("inner")], Encode(decoded.inner).value());
    const std::string_view result = (*fields)[FieldIndex<FormRecord>("result")];
    // The last text has no result, and a field left out gives an empty view.
    EXPECT_EQ(result, decoded.result ? Encode(*decoded.result).value() : "");
  }
  // Indexes count from 0 in declared order, so the last of the eleven fields is 10, and an unknown
  // name gives 11.
  static_assert(FieldIndex<FormRecord>("list") == 10 &&
                FieldIndex<FormRecord>("none") == kFieldCount<FormRecord>);
}

TEST(RecordStreamTest, AnyOtherTextIsRefused) {
  struct Case {
    std::string name;
    std::string text;
    bool own_form;  // refused though it is one: a kind the check leaves to the decoder
  };
  // Most cases are cut from this text: substr(1) drops the opening brace so that a member can be
  // put in front, and find on a quoted name replaces everything before that field.
  const std::string good = FormText(R"({"a":[1,"x"]})");
  const std::vector<Case> cases = {
      {"white space", FormText(R"({"a": [1,"x"]})"), false},
      {"a line feed after it", good + "\n", false},
      {"text after it", good + "{}", false},
      {"cut short", good.substr(0, good.size() - 1), false},
      {"a member of no field", R"({"other":1,)" + good.substr(1), false},
      {"fields out of order", R"({"count":3,"name":"n",)" + good.substr(good.find("\"result\"")), false},
      {"a field twice", R"({"name":"m",)" + good.substr(1), false},
      {"a field that is always written left out", good.substr(0, good.find(",\"label\"")) + "}", false},
      {"an empty field that is left out written",
       R"({"name":"n","note":"",)" + good.substr(good.find("\"count\"")), false},
      {"a zero that is left out written",
       R"({"name":"n","count":3,"small":0,)" + good.substr(good.find("\"result\"")), false},
      {"an empty result that is left out", FormText("1", "{}"), false},
      {"a null result that is left out", FormText("1", "null"), false},
      {"null for a string", R"({"name":null,)" + good.substr(good.find("\"count\"")), false},
      {"null for an object", FormText("1", R"({"x":1})", "null"), false},
      {"null for a record",
       good.substr(0, good.find("{\"code\"")) + "null" + good.substr(good.find(",\"label\"")), false},
      {"a fraction in an integer", R"({"name":"n","count":3.0,)" + good.substr(good.find("\"result\"")),
       false},
      {"minus zero in an integer", R"({"name":"n","count":-0,)" + good.substr(good.find("\"result\"")),
       false},
      {"an integer out of range",
       R"({"name":"n","count":9223372036854775808,)" + good.substr(good.find("\"result\"")), false},
      {"a negative unsigned", R"({"name":"n","count":3,"small":-1,)" + good.substr(good.find("\"result\"")),
       false},
      {"keys out of order", FormText(R"({"b":1,"a":2})"), false},
      {"a key twice", FormText(R"({"a":1,"a":2})"), false},
      {"keys in order only as escaped", FormText(R"({"=":1,"\u003c":2})"), false},
      {"a number not in its shortest form", FormText("2.50"), false},
      {"a whole number with a fraction", FormText("1.0"), false},
      {"an exponent written out", FormText("1E+21"), false},
      {"a long integer a double cannot hold", FormText("12345678901234567"), false},
      {"a number past the doubles", FormText("1e400"), false},
      {"a leading zero", FormText("01"), false},
      {"an escaped slash", FormText(R"("\/")"), false},
      {"an upper-case escape", FormText(R"("\u001F")"), false},
      {"an escape of a plain letter", FormText(R"("\u0061")"), false},
      {"a surrogate pair escaped", FormText(R"("\ud83d\ude00")"), false},
      {"a lone surrogate", FormText(R"("\ud800")"), false},
      {"the replacement character escaped", FormText(R"("\ufffd")"), false},
      {"a raw angle bracket", FormText(R"("<")"), false},
      {"a raw line separator", FormText("\"\xe2\x80\xa8\""), false},
      {"bytes that are not UTF-8", FormText("\"a\xff\""), false},
      {"a raw control byte", FormText("\"a\x01\""), false},
      {"a bad escape", FormText(R"("\x")"), false},
      {"a list the check leaves to the decoder", good.substr(0, good.size() - 1) + R"(,"list":[1]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    // Confirms each case against the decoder, so a text is known to be refused for what it is.
    // Only the list case is a true form that the check declines.
    EXPECT_EQ(IsOwnForm(c.text), c.own_form) << "the case is not what it says";
    EXPECT_FALSE(RecordFormFields<FormRecord>(c.text));
  }
  // Deeper than the reader's limit: refused at the limit the caller reads with.
  const std::string deep = FormText(std::string(10, '[') + std::string(10, ']'));
  // The record is depth 1 and its data starts at depth 2, so ten arrays reach depth 11: within a
  // limit of 11, one past a limit of 10.
  EXPECT_TRUE(RecordFormFields<FormRecord>(deep, 11));
  EXPECT_FALSE(RecordFormFields<FormRecord>(deep, 10));
}

// Objects and arrays alternating, `depth` levels, in the written form.
std::string NestedForm(size_t depth) {
  std::string out;
  // Even levels open an object and odd ones an array; depth 2 gives {"a":[true,"leaf"],"z":1}. The
  // "z" after the nested value makes a walk come back to each object level with work left.
  for (size_t i = 0; i < depth; ++i) out += i % 2 ? "[true," : R"({"a":)";
  out += "\"leaf\"";
  // Compares before it decrements, so i runs from depth - 1 down to 0 and the unsigned counter
  // does not wrap inside the loop.
  for (size_t i = depth; i-- > 0;) out += i % 2 ? "]" : R"(,"z":1})";
  return out;
}

// The deepest text the reader takes is checked and written in pieces on a thread whose
// stack is a fraction of a connection thread's, as the reader and the writer walk it.
TEST(RecordStreamTest, TheDeepestTextIsWalkedOnASmallStack) {
  // 1 MiB, or 4 MiB in a sanitized build, where stack frames are larger.
  constexpr size_t kSmallStack = testkit::kSanitizedBuild ? size_t{4} << 20 : size_t{1} << 20;
  // The record is the first level, its data the second.
  const std::string deepest = FormText(NestedForm(kDefaultMaxDepth - 1));
  const std::string deeper = FormText(NestedForm(kDefaultMaxDepth));
  // A failed ASSERT_TRUE in the lambda returns from the lambda alone, so this flag is what shows
  // that the body ran to its end.
  bool done = false;
  const bool ran = testkit::RunOnStack(kSmallStack, [&] {
    EXPECT_TRUE(IsOwnForm(deepest));
    EXPECT_TRUE(RecordFormFields<FormRecord>(deepest));
    EXPECT_FALSE(RecordFormFields<FormRecord>(deeper));
    // Read on its own with no record around it, so the nested value may use the whole depth limit.
    const Value v = ReadOrDie(NestedForm(kDefaultMaxDepth));
    Pieces pieces;
    ASSERT_TRUE(AppendValueInPieces(v, pieces.writer(), 64));
    EXPECT_EQ(pieces.joined(), Write(v).value());
    done = true;
  });
  ASSERT_TRUE(ran);
  EXPECT_TRUE(done);
}

// Random values, written by the writer or not, with single bytes changed: the check takes
// exactly the texts that decode and encode back to themselves.
class FormTextGenerator {
 public:
  explicit FormTextGenerator(uint32_t seed) : rng_(seed) {}
  std::string Text(int depth = 0) {
    std::string out;
    Value(out, depth);
    return out;
  }

 private:
  // A number from 0 to n - 1. n must be at least 1, since n - 1 would wrap at 0.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  void String(std::string& out) {
    static constexpr std::string_view kPieces[] = {
        "a",
        "key",
        "\\\"",
        "\\\\",
        "\\n",
        "\\u00e9",
        "\\u0001",
        "\\u001F",
        "\\ud83d\\ude00",
        "\\ud800",
        "\xe4\xb8\xad",
        "\xff",
        "<&>",
        "\\u003c",
        "\\/",
        "\xe2\x80\xa8",
        "\\u2028",
        "\\ufffd",
        "\xef\xbf\xbd",
        "\x7f",
    };
    out += '"';
    for (size_t n = Pick(4); n; --n) out += kPieces[Pick(std::size(kPieces))];
    out += '"';
  }
  void Number(std::string& out) {
    // Shortest forms stand beside other spellings of the same value, such as 1.5 and 1.50 or 1e-7
    // and 1E-7, and 1e400 lies beyond the range of a double.
    static constexpr std::string_view kNumbers[] = {
        "0",    "-0",     "1",     "-17",  "1.5",  "1.50",  "0.000123",           "1e5",
        "1E-7", "1e-7",   "1e+21", "1e21", "9.99", "1e400", "123456789012345678", "123456789012345",
        "-0.0", "5e-324", "1e22",  "0.1",
    };
    out += kNumbers[Pick(std::size(kNumbers))];
  }
  void Value(std::string& out, int depth) {
    // Past depth 4 only the cases 0 to 3 can be drawn, all scalars, which ends the recursion.
    switch (depth > 4 ? Pick(4) : Pick(7)) {
      case 0:
        out += Pick(2) ? "null" : (Pick(2) ? "true" : "false");
        break;
      case 1:
        Number(out);
        break;
      case 2:
      case 3:
        String(out);
        break;
      case 4:
        out += '[';
        for (size_t n = Pick(4), i = 0; i < n; ++i) {
          if (i) out += ',';
          Value(out, depth + 1);
        }
        out += ']';
        break;
      default: {
        out += '{';
        for (size_t n = Pick(5), i = 0; i < n; ++i) {
          if (i) out += ',';
          // Keys are neither sorted nor kept distinct, so many objects are not in the writer's
          // form.
          String(out);
          out += ':';
          Value(out, depth + 1);
        }
        out += '}';
      }
    }
  }
  std::mt19937 rng_;
};

TEST(RecordStreamTest, RandomTextsAreTakenExactlyWhenTheyAreTheirOwnForm) {
  FormTextGenerator gen(20260520);
  // A separate engine for the changed bytes, so drawing them does not shift the sequence of
  // generated texts.
  std::mt19937 rng(11);
  static constexpr char kBytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', ' ', '0', 'e', '-', '.', '\x80'};
  size_t taken = 0;
  constexpr size_t kTexts = 4000;
  for (size_t i = 0; i < kTexts; ++i) {
    std::string data = gen.Text();
    // Half of them as the writer writes them, most of which are their own form.
    if (i % 2 == 0) {
      // Data the reader refuses stays as generated, so even rounds contain malformed texts too.
      if (auto v = Read(data)) {
        if (auto w = Write(*v)) data = *w;
      }
    }
    // Every third text gets a random value for result, which may be no object at all. Starting at
    // depth 4 allows it one level of container.
    std::string text = FormText(data, i % 3 ? R"({"x":1})" : gen.Text(4));
    if (i % 5 == 1) {
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
      // The drawn byte may equal the one it replaces, so a changed text can still be its own form.
      text[at] = kBytes[std::uniform_int_distribution<size_t>(0, std::size(kBytes) - 1)(rng)];
    }
    const bool own = IsOwnForm(text);
    // Equality catches both a form refused and another text taken. It can be exact because these
    // texts have no list member, the one kind in FormRecord that the check declines.
    EXPECT_EQ(RecordFormFields<FormRecord>(text).has_value(), own) << text;
    taken += own;
    if (::testing::Test::HasFailure()) break;
  }
  // Without a good share of taken texts, here over 1000 of 4000, the comparison could pass on
  // refusals alone.
  EXPECT_GT(taken, kTexts / 4);
}

}  // namespace record_stream_test
}  // namespace
}  // namespace base::json
