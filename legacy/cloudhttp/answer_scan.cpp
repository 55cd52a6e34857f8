#include "legacy/cloudhttp/answer_scan.h"

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/reader.h>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

#include "legacy/xmbs/json_parse.h"

namespace legacy::cloudhttp {
namespace {

// Reads the document as SAX events and keeps what the outline holds. Refuses (ending
// the parse) what it will not vouch for: a top level that is not an object, nesting past
// the legacy limit.
class OutlineHandler {
 public:
  explicit OutlineHandler(AnswerOutline* out) : out_(out) {}

  bool root_seen() const { return root_seen_; }

  bool Null() { return Scalar(OutlineKind::kNull, nullptr, 0); }
  bool Bool(bool) { return Scalar(OutlineKind::kBool, nullptr, 0); }
  bool Int(int v) { return Integer(v, true); }
  bool Uint(unsigned v) { return Integer(v, v <= 2147483647u); }
  bool Int64(int64_t v) { return Integer(v, v >= -2147483648LL && v <= 2147483647LL); }
  bool Uint64(uint64_t) { return Integer(0, false); }
  bool Double(double) { return Scalar(OutlineKind::kReal, nullptr, 0); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Scalar(OutlineKind::kString, s, n); }

  bool StartObject() {
    if (depth_ == 0) {
      if (root_seen_) return false;
      root_seen_ = true;
    } else if (!Scalar(OutlineKind::kObject, nullptr, 0)) {
      return false;
    }
    if (depth_ == 2 && in_items_) {
      out_->item_objects.emplace_back();
      in_item_ = true;
      item_field_ = nullptr;
    }
    return Open();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view k(s, n);
    if (k == "ui_meta" || k == "script_content") out_->has_skill_entry_keys = true;
    if (depth_ == 1) {
      top_ = k == "code"       ? &out_->code
             : k == "data"     ? &out_->data
             : k == "manifest" ? &out_->manifest
             : k == "skills"   ? &out_->skills
             : k == "items"    ? &out_->items
                               : nullptr;
      if (top_ == &out_->items) {
        // Only the last "items" counts: an earlier array's objects are gone.
        out_->item_objects.clear();
      }
    } else if (depth_ == 3 && in_item_) {
      OutlineItem& item = out_->item_objects.back();
      item_field_ = k == "workflow_id"     ? &item.workflow_id
                    : k == "job_id"        ? &item.job_id
                    : k == "workflow_name" ? &item.workflow_name
                                           : nullptr;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (depth_ == 2) in_item_ = false;
    return true;
  }
  bool StartArray() {
    if (depth_ == 0 || !Scalar(OutlineKind::kArray, nullptr, 0)) return false;
    if (depth_ == 1 && top_ == &out_->items) in_items_ = true;
    return Open();
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    if (depth_ == 1) in_items_ = false;
    return true;
  }

 private:
  bool Open() {
    // The legacy reader refuses deeper documents; the strict one stops a little further.
    if (depth_ >= xmbs::kMaxJsonDepth) return false;
    ++depth_;
    return true;
  }

  bool Integer(int64_t v, bool int32) {
    if (!Scalar(OutlineKind::kInt, nullptr, 0)) return false;
    if (depth_ == 1 && top_ != nullptr) {
      top_->int32 = int32;
      top_->value = int32 ? v : 0;
    }
    return true;
  }

  // A value (a container at its start): the member it belongs to records it.
  bool Scalar(OutlineKind kind, const char* s, size_t n) {
    if (depth_ == 0) return false;  // a top level that is not an object
    if (depth_ == 1 && top_ != nullptr) {
      top_->kind = kind;
      top_->int32 = false;
      top_->value = 0;
    }
    if (depth_ == 3 && in_item_ && item_field_ != nullptr) {
      // A member that is not a string reads as "", also over an earlier twin.
      if (kind == OutlineKind::kString)
        item_field_->assign(s, n);
      else
        item_field_->clear();
    }
    return true;
  }

  AnswerOutline* out_;
  size_t depth_ = 0;
  bool root_seen_ = false;
  OutlineMember* top_ = nullptr;
  bool in_items_ = false;
  bool in_item_ = false;
  std::string* item_field_ = nullptr;
};

bool WordAt(const unsigned char* fold, const unsigned char* p, const unsigned char* end, std::string_view w) {
  if (static_cast<size_t>(end - p) < w.size()) return false;
  for (size_t i = 1; i < w.size(); ++i)
    if (fold[p[i]] != static_cast<unsigned char>(w[i])) return false;
  return true;
}

}  // namespace

bool OutlineAnswer(const std::string& text, AnswerReader reader, AnswerOutline* out) {
  if (out == nullptr || text.empty()) return false;
  // A NUL byte ends the text for some readers and not for others.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return false;
  // The legacy reader's pre-check counts brackets inside strings too.
  if (reader == AnswerReader::kLegacy && !xmbs::CheckJsonBrackets(text.c_str())) return false;
  *out = AnswerOutline{};
  OutlineHandler handler(out);
  rapidjson::Reader sax;
  rapidjson::StringStream in(text.c_str());
  try {
    // Strict JSON without encoding checks: the tree readers take any bytes in strings.
    const rapidjson::ParseResult ok = sax.Parse<rapidjson::kParseIterativeFlag>(in, handler);
    return !ok.IsError() && handler.root_seen();
  } catch (const xmbs::JsonAssertFailure&) {
    return false;
  }
}

bool ParseAnswerTree(const std::string& text, AnswerReader reader, Json::Value* out) {
  if (reader == AnswerReader::kLegacy) {
    Json::Reader legacy;
    return xmbs::ParseJsonDocument(legacy, text, *out, false);
  }
  // One JSON document, only white space after it.
  Json::CharReaderBuilder b;
  b.settings_["failIfExtra"] = true;
  b.settings_["allowComments"] = false;
  b.settings_["rejectDupKeys"] = false;
  b.settings_["allowSpecialFloats"] = false;
  std::unique_ptr<Json::CharReader> strict(b.newCharReader());
  std::string errors;
  return strict->parse(text.data(), text.data() + text.size(), out, &errors);
}

size_t FirstSecretWord(std::string_view text, size_t starts_before) {
  // The mask folds each name with std::tolower; fold the same way.
  unsigned char fold[256];
  for (int c = 0; c < 256; ++c) fold[c] = static_cast<unsigned char>(std::tolower(c));
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* last = begin + std::min(starts_before, text.size());
  for (const unsigned char* p = begin; p < last; ++p) {
    bool hit = false;
    switch (fold[*p]) {
      case 'p':
        hit = WordAt(fold, p, end, "pwd") || WordAt(fold, p, end, "pass");
        break;
      case 't':
        hit = WordAt(fold, p, end, "token");
        break;
      case 's':
        hit =
            WordAt(fold, p, end, "session") || WordAt(fold, p, end, "secret") || WordAt(fold, p, end, "sid");
        break;
      case 'a':
        hit = WordAt(fold, p, end, "access_key") || WordAt(fold, p, end, "aes_key");
        break;
      case 'e':
        hit = WordAt(fold, p, end, "encryption_key");
        break;
      default:
        break;
    }
    if (hit) return static_cast<size_t>(p - begin);
  }
  return std::string_view::npos;
}

bool HasNoSecretWords(const std::string& text) {
  return FirstSecretWord(text, text.size()) == std::string_view::npos;
}

}  // namespace legacy::cloudhttp
