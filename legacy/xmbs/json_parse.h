// The legacy runtime's one entry for parsing a JSON document into JsonCpp's value tree:
// a bracket-balance pre-check first, then the library's own parse. Every JSON parse of
// the legacy modules goes through ParseJsonDocument.
//   Json::Reader reader;  Json::Value v;
//   if (!ParseJsonDocument(reader, text, v, false)) return kBadJson;
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace legacy::xmbs {

// True when the text (up to its first NUL) holds as many "[" as "]" and as many "{" as
// "}" outside its strings and comments, split as the library's reader splits them (a
// backslash escapes the byte after it). A text whose brackets balance when counted
// everywhere, strings included, passes as well, so nothing taken before is refused now.
// Order is not checked.
bool CheckJsonBrackets(const char* text);

// The deepest nesting of arrays and objects a legacy document may have. The reader,
// the value tree's destructor and the writers all recurse once per level, so outside
// input deeper than this is refused before it reaches them.
inline constexpr size_t kMaxJsonDepth = 512;

// True when no array or object in the whole text (strings and comments skipped, as the
// reader skips them) is nested deeper than limit levels. Counts without recursion, so any
// input length is safe.
bool JsonDepthWithin(std::string_view text, size_t limit);

// Rejected by the pre-check or nested deeper than kMaxJsonDepth: false, with reader and
// value untouched. Otherwise the library parses the whole document in place: the reader's
// error texts point into it, so they are read while the document lives.
bool ParseJsonDocument(Json::Reader& reader, const std::string& document, Json::Value& value,
                       bool collect_comments);

// A document read with exactly the rules of ParseJsonDocument (the same pre-checks, then
// the library reader's grammar, quirks included), kept as one 8-byte entry per value and
// member name over the caller's text instead of a value tree. The entries are counted
// before they are stored, so a document costs its text plus 8 bytes a value and nothing
// grows while it is read. Members are looked up in place; ToJson builds the library's
// value of one part, equal to what ParseJsonDocument would have given for it.
//   LightJson doc;
//   if (!doc.Parse(text)) return kBadJson;              // text outlives doc
//   auto cmd = doc.Member(doc.Root(), "cmd");
//   if (doc.ValuesIn(*part) > budget) ...;  Json::Value v = doc.ToJson(*part);
class LightJson {
 public:
  using Index = uint32_t;
  enum class Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject, kName };

  // False when ParseJsonDocument would refuse the text; the document is then empty.
  [[nodiscard]] bool Parse(std::string_view text);

  Index Root() const { return 0; }
  Kind KindOf(Index i) const { return static_cast<Kind>(entries_[i].head & 7); }
  bool IsObject(Index i) const { return KindOf(i) == Kind::kObject; }
  // The value of the member named name (the last one, as with the library, when the name
  // repeats); none when i is no object or has no such member.
  std::optional<Index> Member(Index object, std::string_view name) const;
  // The number of values (member names not counted) in the part at i, i included.
  size_t ValuesIn(Index i) const;
  // The bytes of text the part at i spans (up to the next value's start for a container).
  size_t BytesIn(Index i) const;
  // The library's value of the part at i.
  Json::Value ToJson(Index i) const;
  // A string's decoded text (empty for other kinds).
  std::string Text(Index i) const;

 private:
  struct Entry {
    uint32_t head;  // kind (3 bits), escaped (1 bit), offset into the text (28 bits)
    uint32_t tail;  // a token's length, or the index past a container's last entry
  };
  class Reader;
  friend class Reader;
  Index Next(Index i) const;  // the entry after the part at i
  std::string_view Token(Index i) const { return text_.substr(entries_[i].head >> 4, entries_[i].tail); }

  std::string_view text_;
  std::vector<Entry> entries_;
};

}  // namespace legacy::xmbs
