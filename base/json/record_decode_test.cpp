// Decoding from text moves strings and free-form values out of the value it reads; the
// records it gives must be those decoded from a value kept intact (FromValue).
#include <gtest/gtest.h>

#include "base/json/record.h"

namespace base::json {
namespace {

struct Item {
  std::string name;
  Object attrs;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Item;
    return j::Fields(j::Field("name", &R::name), j::Field("attrs", &R::attrs, j::kOmitEmpty));
  }
};

struct Envelope {
  std::string id;
  std::optional<Object> arguments;
  Object policy;
  Value extra;
  RawJson raw;
  std::vector<Item> items;
  std::map<std::string, std::string> labels;
  std::optional<std::vector<std::string>> tags;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Envelope;
    return j::Fields(j::Field("id", &R::id), j::Field("arguments", &R::arguments),
                     j::Field("policy", &R::policy, j::kOmitEmpty),
                     j::Field("extra", &R::extra, j::kOmitEmpty), j::Field("raw", &R::raw, j::kOmitEmpty),
                     j::Field("items", &R::items), j::Field("labels", &R::labels, j::kOmitEmpty),
                     j::Field("tags", &R::tags));
  }
};

// Two fields under one name: the first one declared takes the member.
struct SharedName {
  std::string first, second;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedName;
    // The field second is bound to "y" as well, so a text with both names shows where each member
    // went: "x" must land in first and leave the "y" text in second.
    return j::Fields(j::Field("x", &R::first), j::Field("x", &R::second), j::Field("y", &R::second));
  }
};

struct Folded {
  std::string user_id;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Folded;
    return j::Fields(j::Field("user_id", &R::user_id)).CaseInsensitive();
  }
};

// Decodes the text twice, once directly with Decode and once through a Value that is read first
// and handed to FromValue, then compares the encoded bytes, so T needs no operator==. A failed
// ASSERT leaves only this helper; the calling test goes on to its next text.
template <class T>
void ExpectSameAsFromValue(const std::string& text) {
  SCOPED_TRACE(text);
  auto decoded = Decode<T>(text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  auto value = Read(text);
  ASSERT_TRUE(value);
  T kept{};
  ASSERT_TRUE(FromValue(*value, kept));
  EXPECT_EQ(*Encode(*decoded), *Encode(kept));
}

TEST(RecordDecodeTest, MovingDecoderGivesTheRecordsOfFromValue) {
  // Longer than the inline buffer of common std::string implementations, so a move hands over the
  // heap buffer instead of copying characters.
  const std::string long_text = "a string long enough to live on the heap, not in the object";
  // The first text fills each field of Envelope, with spaces and descending keys inside "raw". In
  // the second, "id" must end as long_text and "extra" changes kind from object to string. The
  // third leaves out "id" and an item's "name", and buries the long string in nested containers.
  const std::string envelopes[] = {
      R"({"id":"d-1","arguments":{"rows":[{"n":"INV-1","amount":1250.5}],"note":")" + long_text +
          R"("},"policy":{"mode":"background"},"extra":[1,"x",{"y":null}],"raw":{"b" : 2, "a":1},)"
          R"("items":[{"name":")" +
          long_text + R"(","attrs":{"k":"v"}},{"name":"second"}],"labels":{"b":")" + long_text +
          R"(","a":"1"},"tags":["t1",")" + long_text + R"("]})",
      // Members out of declared order, repeated members (the last wins), nulls.
      R"({"items":[],"id":"first","tags":null,"id":")" + long_text +
          R"(","arguments":{},"extra":{"e":1},"extra":"s"})",
      R"({"arguments":null,"policy":{},"raw":[1,2],"items":[{"attrs":{"deep":{"deeper":[")" + long_text +
          R"("]}}}]})",
  };
  for (const auto& text : envelopes) ExpectSameAsFromValue<Envelope>(text);
  ExpectSameAsFromValue<SharedName>(R"({"y":"why","x":")" + long_text + R"("})");
  // Fixed expectations, because a comparison of two decoders would still pass if both filled
  // second from "x" too.
  auto shared = Decode<SharedName>(R"({"x":"ex"})");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->first, "ex");
  EXPECT_EQ(shared->second, "");
  ExpectSameAsFromValue<Folded>(R"({"User_ID":")" + long_text + R"("})");
  // Both members match the one field once case is ignored. The check is that both paths pick the
  // same one, whichever that is.
  ExpectSameAsFromValue<Folded>(R"({"USER_ID":"a","user_id":"b"})");
}

// A codec of elsewhere that reads its value twice with the context it is given.
struct Twice {
  std::string a, b;
  Object x, y;
};
struct TwiceCodec {
  static constexpr bool kContainer = false;
  static bool IsEmpty(const Twice&) { return false; }
  static Status Encode(std::string& out, const Twice& t) { return Codec<Object>::Encode(out, t.x); }
  static Status Decode(const Value& in, Twice& out, DecodeContext& ctx) {
    // Anything but an object with an "s" member succeeds and leaves out untouched.
    const Value* s = in.IsObject() ? in.AsObject().Find("s") : nullptr;
    if (!s) return {};
    // Both strings come from the same *s, and x and y then copy the object that holds it. A move
    // during any earlier read could leave the later ones without the text.
    if (auto st = Codec<std::string>::Decode(*s, out.a, ctx); !st) return st;
    if (auto st = Codec<std::string>::Decode(*s, out.b, ctx); !st) return st;
    if (auto st = Codec<Object>::Decode(in, out.x, ctx); !st) return st;
    return Codec<Object>::Decode(in, out.y, ctx);
  }
};
}  // namespace

// A specialization has to stand in a namespace enclosing the template, so the unnamed namespace
// closes around it. It also has to come before HoldsTwice, whose field makes use of the codec for
// a vector of Twice.
template <>
struct Codec<Twice> : TwiceCodec {};

namespace {

struct HoldsTwice {
  std::vector<Twice> twice;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = HoldsTwice;
    return j::Fields(j::FieldWith<Codec<std::vector<Twice>>>("twice", &R::twice));
  }
};

TEST(RecordDecodeTest, OtherCodecsNeverSeeAMovedValue) {
  const std::string s = "a string long enough to live on the heap, read twice";
  auto r = Decode<HoldsTwice>(R"({"twice":[{"s":")" + s + R"("}]})");
  ASSERT_TRUE(r) << r.error().text();
  // Stops the test here on a wrong size, since the lines below index element 0.
  ASSERT_EQ(r->twice.size(), 1u);
  EXPECT_EQ(r->twice[0].a, s);
  EXPECT_EQ(r->twice[0].b, s);
  EXPECT_EQ(r->twice[0].x, r->twice[0].y);
  // Equality of x and y would also hold if both had lost the string, so the last object read is
  // checked for the text itself.
  EXPECT_EQ(*r->twice[0].y.FindString("s"), s);
}

}  // namespace
}  // namespace base::json
