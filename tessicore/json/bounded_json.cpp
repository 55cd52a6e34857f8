#include "tessicore/json/bounded_json.h"

namespace tessicore::json {
namespace {

// Forwards the reader's events to the document and stops the parse at the first
// container that would go deeper than the cap.
class DepthCappedHandler {
 public:
  DepthCappedHandler(rapidjson::Document& doc, size_t max_depth) : doc_(doc), max_depth_(max_depth) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return doc_.RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool StartObject() { return Enter() && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    return doc_.EndObject(members);
  }
  bool StartArray() { return Enter() && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return doc_.EndArray(elements);
  }

 private:
  bool Enter() { return ++depth_ <= max_depth_; }

  rapidjson::Document& doc_;
  size_t max_depth_;
  size_t depth_ = 0;
};

}  // namespace

bool ParseJsonBounded(rapidjson::Document& doc, std::string_view text, size_t max_depth) {
  bool ok = false;
  // Populate hands the document to the generator as the handler and takes the one root
  // value only when the generator reports success; on failure it drops what was built.
  auto generate = [&](rapidjson::Document& handler) {
    DepthCappedHandler capped(handler, max_depth);
    ok = ReadOneJsonValue(text, capped);
    return ok;
  };
  doc.SetNull();
  doc.Populate(generate);
  if (!ok) doc.SetNull();
  return ok;
}

}  // namespace tessicore::json
