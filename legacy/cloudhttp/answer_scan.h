// One pass over a cloud answer that tells what its handler needs to know of the top level
// (code, which members are there and of what type, the workflow catalogue's items) without
// building a value tree. It only answers for plain documents that the value-tree readers
// certainly accept the same way; anything else is left to them.
//   AnswerOutline o;
//   if (OutlineAnswer(answer, AnswerReader::kStrict, &o) && o.code.IsInt(100000) && o.data.present())
//     ...  // the answer is readable, as the tree parse would have said
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

namespace legacy::cloudhttp {

// The value-tree reader whose verdict the outline stands in for.
enum class AnswerReader {
  kStrict,  // one JSON document, only white space after it (the pulls)
  kLegacy,  // the legacy reader with its bracket pre-check (the catalogue answers)
};

enum class OutlineKind : uint8_t { kAbsent, kNull, kBool, kInt, kReal, kString, kArray, kObject };

// The last value a top-level member name held (the value tree keeps the last of twins).
struct OutlineMember {
  OutlineKind kind = OutlineKind::kAbsent;
  bool int32 = false;  // kInt and within the signed 32-bit range
  int64_t value = 0;   // when int32

  bool present() const { return kind != OutlineKind::kAbsent; }
  bool IsInt(int64_t v) const { return kind == OutlineKind::kInt && int32 && value == v; }
  bool IsArrayOrNull() const { return kind == OutlineKind::kArray || kind == OutlineKind::kNull; }
};

// One object of the top-level "items" array: its three string members ("" when missing or
// not a string).
struct OutlineItem {
  std::string workflow_id, job_id, workflow_name;
};

struct AnswerOutline {
  OutlineMember code, data, manifest, skills, items;
  std::vector<OutlineItem> item_objects;  // of the last "items" array, in order
  // Some member anywhere in the text, in a dropped twin too, is named "ui_meta" or
  // "script_content" (so the tree may have one; without, it certainly has none).
  bool has_skill_entry_keys = false;
};

// True when text is a document that reader accepts, with an object at its top, and out
// then says what the tree would have held. False says nothing: the caller asks the
// tree reader (the answer may still be readable).
bool OutlineAnswer(const std::string& text, AnswerReader reader, AnswerOutline* out);

// OutlineAnswer, and the member "data" as JsonToCompactText writes it (without its final
// line feed) in data_text, empty when there is none. False as OutlineAnswer, and also
// where the compact form cannot be matched without the tree.
bool OutlineAnswerWithData(const std::string& text, AnswerReader reader, AnswerOutline* out,
                           std::string* data_text);

// The value-tree parse the outline stands in for: reader's verdict on text, the tree in out.
bool ParseAnswerTree(const std::string& text, AnswerReader reader, Json::Value* out);

// MaskJsonSecrets changes nothing in text: no member name can be a secret one, since no
// secret word occurs anywhere in it (case-folded as the mask folds it).
bool HasNoSecretWords(const std::string& text);
// Where the first secret word that starts before starts_before begins, else npos. The
// mask copies every byte before the first secret word as it is.
size_t FirstSecretWord(std::string_view text, size_t starts_before);

}  // namespace legacy::cloudhttp
