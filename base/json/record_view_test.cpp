// Writing without copying: a record less one field has the bytes of a copy with that
// field emptied, a borrowed field writes what it points at, and the indented form handed
// out in pieces is the indented form.
#include "base/json/record_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/indent.h"
#include "base/json/reader.h"

namespace base::json {
namespace {

// Its one field is left out when empty, so a default callback has no members to write.
struct ViewCallback {
  std::string path;
  static constexpr auto JsonFields() { return Fields(Field("path", &ViewCallback::path, kOmitEmpty)); }
};

// The first and last fields can both be left out, which tests comma placement at either end. The
// unmarked task, arguments and callback are written even when empty.
struct ViewedRequest {
  std::string key;
  std::string task;
  Object arguments;
  std::string idempotency_key;
  ViewCallback callback;
  int64_t tries = 0;
  static constexpr auto JsonFields() {
    using R = ViewedRequest;
    return Fields(Field("key", &R::key, kOmitEmpty), Field("task", &R::task),
                  Field("arguments", &R::arguments),
                  Field("idempotency_key", &R::idempotency_key, kOmitEmpty), Field("callback", &R::callback),
                  Field("tries", &R::tries, kOmitEmpty));
  }
};

// The expected bytes come from Encode on a copy with the field emptied, not from fixed strings, so
// the test follows any change in the written form.
TEST(RecordViewTest, WithoutAFieldIsTheFormOfTheCopyWithItEmptied) {
  ViewedRequest full;
  full.key = "k<1>";
  full.task = "t";
  // The nested member has the same name as a field of the record, which shows that leaving out a
  // field does not reach into its values. The object is assigned within this statement, while the
  // temporary that Read returned still exists.
  full.arguments = *Read(R"({"b":[1,{"idempotency_key":"in args"}],"a":"x"})")->IfObject();
  full.idempotency_key = "K \"quoted\"";
  full.callback.path = "/cb";
  full.tries = 3;
  std::vector<ViewedRequest> cases = {full, full, full, ViewedRequest{}};
  cases[1].idempotency_key.clear();  // already empty
  cases[2].key.clear();              // the first field left out as well
  cases[2].tries = 0;                // and the last
  for (const auto& r : cases) {
    // These are the fields marked kOmitEmpty: one in the middle, the first and the last.
    for (std::string_view name : {"idempotency_key", "key", "tries"}) {
      SCOPED_TRACE(std::string(name) + " of " + *Encode(r));
      ViewedRequest copy = r;
      if (name == "idempotency_key") copy.idempotency_key.clear();
      if (name == "key") copy.key.clear();
      if (name == "tries") copy.tries = 0;
      auto without = EncodeWithout(r, name);
      ASSERT_TRUE(without) << without.error().text();
      EXPECT_EQ(*without, *Encode(copy));
    }
  }
  // Only a field that an empty value leaves out can be left out.
  for (std::string_view name : {"task", "callback", "nothing"}) {
    auto refused = EncodeWithout(full, name);
    ASSERT_FALSE(refused) << name;
    // An unmarked field and an unknown name give the same code. Leaving out task would yield bytes
    // that no ViewedRequest can produce, as an empty task is still written.
    EXPECT_EQ(refused.error().code(), kUnknownMember);
  }
}

struct OwnedHolder {
  std::string id;
  ViewedRequest request;
  std::optional<ViewedRequest> extra;
  static constexpr auto JsonFields() {
    return Fields(Field("id", &OwnedHolder::id), Field("request", &OwnedHolder::request),
                  Field("extra", &OwnedHolder::extra, kOmitEmpty));
  }
};

// Repeats the names, order and rules of OwnedHolder, so the two can be compared byte for byte. The
// fields hold bare pointers, and the requests they point at must live until encoding is done.
struct BorrowingHolder {
  std::string id;
  Borrowed<ViewedRequest> request;
  Borrowed<ViewedRequest> extra;
  static constexpr auto JsonFields() {
    return Fields(Field("id", &BorrowingHolder::id), Field("request", &BorrowingHolder::request),
                  Field("extra", &BorrowingHolder::extra, kOmitEmpty));
  }
};

TEST(RecordViewTest, ABorrowedFieldWritesWhatItPointsAt) {
  ViewedRequest r;
  r.task = "t";
  r.arguments = Object{{"z", 1}, {"a", "<&>"}};
  // A null pointer in the marked extra field counts as empty and is left out, matching nullopt on
  // the owning side.
  EXPECT_EQ(*Encode(BorrowingHolder{"i", {&r}, {}}), *Encode(OwnedHolder{"i", r, std::nullopt}));
  EXPECT_EQ(*Encode(BorrowingHolder{"i", {&r}, {&r}}), *Encode(OwnedHolder{"i", r, r}));
  // In the unmarked request field a null pointer is written as null, not as an empty record.
  EXPECT_EQ(*Encode(BorrowingHolder{"i", {}, {}}), R"({"id":"i","request":null})");
}

// Each case pairs a write that takes the value from elsewhere with a fill that puts the same value
// into a copy. Both must give the same bytes.
TEST(RecordViewTest, AFieldWrittenFromElsewhereIsTheFormOfTheCopyHoldingIt) {
  ViewedRequest taken;
  taken.key = "k";
  taken.task = "t";
  taken.idempotency_key = "K";
  taken.tries = 2;
  const Object moved = *Read(R"({"b":[1,{"c":"<&>"}],"a":"x"})")->IfObject();
  const std::string empty_text;
  const std::string other_key = "other \"key\"";
  struct Case {
    std::string_view name;
    std::function<Status(std::string&)> write;
    std::function<void(ViewedRequest&)> fill;
  };
  const std::vector<Case> cases = {
      {"arguments",
       [&](std::string& out) { return EncodeReplacingTo(out, taken, "arguments", Borrowed<Object>{&moved}); },
       [&](ViewedRequest& r) { r.arguments = moved; }},
      {"key",
       [&](std::string& out) {
         // The quotes inside the value check that a borrowed string is escaped as the field's own
         // would be.
         return EncodeReplacingTo(out, taken, "key", Borrowed<std::string>{&other_key});
       },
       [&](ViewedRequest& r) { r.key = other_key; }},
      // An empty value is left out where the field's own would be.
      {"key",
       [&](std::string& out) {
         // Being first, key is skipped before any comma is due, so the output goes straight from
         // the opening brace to task.
         return EncodeReplacingTo(out, taken, "key", Borrowed<std::string>{&empty_text});
       },
       [&](ViewedRequest& r) { r.key.clear(); }},
      {"tries", [&](std::string& out) { return EncodeReplacingTo(out, taken, "tries", int64_t{0}); },
       [&](ViewedRequest& r) { r.tries = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ViewedRequest copy = taken;
    c.fill(copy);
    // Starts with a character already in the buffer to prove that the form is appended and the
    // earlier content kept.
    std::string out = "[";
    ASSERT_TRUE(c.write(out));
    EXPECT_EQ(out, "[" + *Encode(copy));
  }
  std::string out;
  // The name is looked up before the opening brace is appended, so this failure happens before any
  // output.
  auto refused = EncodeReplacingTo(out, taken, "nothing", Borrowed<Object>{&moved});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kUnknownMember);
}

TEST(RecordViewTest, IndentedInPiecesIsTheIndentedForm) {
  // Builds about 111,000 bytes of compact JSON: 3000 elements of 36 bytes plus commas and
  // brackets. That exceeds even the largest chunk size below, 65,536 bytes.
  std::string many = "[";
  for (int i = 0; i < 3000; ++i)
    many += std::string(i ? "," : "") + R"({"a":[1,{}],"b":"x\"y","c":{"d":[]}})";
  many += "]";
  const std::vector<std::string> texts = {
      "1", "\"s\"", "[]", "{}", R"({"a":{"b":[1,2,{"c":null}]},"d":"e"})", " [ 1 , { \"k\" : [ ] } ] ", many};
  for (const auto& text : texts) {
    // The pieces may be cut differently for each size, but joined together they must equal the
    // result of Indent.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{64} << 10}) {
      SCOPED_TRACE(text.substr(0, 40) + " in pieces of " + std::to_string(chunk));
      std::string joined;
      size_t pieces = 0;
      auto st = IndentTo(
          text,
          [&](std::string_view piece) {
            joined.append(piece);
            ++pieces;
            return Status();
          },
          chunk);
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(joined, *Indent(text));
      if (chunk == 4096 && text == many) {
        // The compact text alone fills more than 27 chunks of 4096 bytes, and indenting adds to
        // it. The low bound leaves room for pieces that run longer than the chunk size.
        EXPECT_GT(pieces, 10u);
      }
    }
  }
  // Invalid text writes nothing; a failed write ends the indenting with its error.
  size_t writes = 0;
  // The text goes wrong at its very end, so zero writes means that the whole of it is checked
  // before the first piece is handed out.
  auto invalid = IndentTo("[1,", [&](std::string_view) {
    ++writes;
    return Status();
  });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), kSyntaxError);
  EXPECT_EQ(writes, 0u);
  auto failed = IndentTo(
      many,
      [&](std::string_view) {
        // The counter is still zero from the case above. A final count of one shows that no
        // further piece follows a failed write, although this text would need many.
        ++writes;
        return Status(Fail("disk_full"));
      },
      1024);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "disk_full");
  EXPECT_EQ(writes, 1u);
}

}  // namespace
}  // namespace base::json
