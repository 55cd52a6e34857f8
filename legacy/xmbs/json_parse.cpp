#include "legacy/xmbs/json_parse.h"

#include <cstring>
#include <sstream>

namespace legacy::xmbs {

namespace {

// Walks text as the library's reader splits it into tokens and calls on(c) for each byte
// outside its strings and comments: a string runs from '"' to the next '"' that no
// backslash escapes, a comment from "/*" to "*/" or from "//" to the next line feed or
// carriage return. Stops early, with false, when on does.
template <class OnByte>
bool ForEachByteOutsideStrings(std::string_view text, OnByte on) {
  enum { kCode, kString, kEscape, kSlash, kBlock, kBlockStar, kLine } state = kCode;
  for (const char c : text) {
    switch (state) {
      case kString:
        state = c == '\\' ? kEscape : c == '"' ? kCode : kString;
        continue;
      case kEscape:
        state = kString;
        continue;
      case kBlock:
        if (c == '*') state = kBlockStar;
        continue;
      case kBlockStar:
        state = c == '/' ? kCode : c == '*' ? kBlockStar : kBlock;
        continue;
      case kLine:
        if (c == '\n' || c == '\r') state = kCode;
        continue;
      case kSlash:
        if (c == '*' || c == '/') {
          state = c == '*' ? kBlock : kLine;
          continue;
        }
        state = kCode;  // a lone slash, which the reader refuses; c is read as code
        break;
      case kCode:
        break;
    }
    if (c == '"') {
      state = kString;
    } else if (c == '/') {
      state = kSlash;
    } else if (!on(c)) {
      return false;
    }
  }
  return true;
}

// CheckJsonBrackets over text up to its first NUL.
bool BracketsBalance(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // Counted everywhere first, the older rule: most texts pass here in one plain pass.
  long square = 0, curly = 0;
  for (const char c : text) {
    square += (c == '[') - (c == ']');
    curly += (c == '{') - (c == '}');
  }
  if (square == 0 && curly == 0) return true;
  square = curly = 0;
  (void)ForEachByteOutsideStrings(text, [&](char c) {
    square += (c == '[') - (c == ']');
    curly += (c == '{') - (c == '}');
    return true;
  });
  return square == 0 && curly == 0;
}

}  // namespace

bool CheckJsonBrackets(const char* text) { return text == nullptr || BracketsBalance(text); }

bool JsonDepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  return ForEachByteOutsideStrings(text, [&](char c) {
    if (c == '[' || c == '{') return ++depth <= limit;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return true;
  });
}

bool ParseJsonDocument(Json::Reader& reader, const std::string& document, Json::Value& value,
                       bool collect_comments) {
  if (!CheckJsonBrackets(document.c_str())) return false;
  if (!JsonDepthWithin(document, kMaxJsonDepth)) return false;
  try {
    // In place: the string overload would first copy the whole document into the reader.
    return reader.parse(document.data(), document.data() + document.size(), value, collect_comments);
  } catch (const std::exception&) {
    return false;  // JsonCpp throws on some limits; the legacy callers expect a flag
  }
}

}  // namespace legacy::xmbs

namespace legacy::xmbs {
namespace {

// The library reader's string decoding: the escapes it knows, \u with a second \u for a
// high surrogate (whatever that second one holds), each code point as UTF-8. out may be
// null to check only.
bool DecodeUnicodeEscape(const char*& cur, const char* end, unsigned* out) {
  if (end - cur < 4) return false;
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = *cur++;
    v *= 16;
    if (c >= '0' && c <= '9') {
      v += static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v += static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v += static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  *out = v;
  return true;
}

void AppendUtf8(unsigned cp, std::string* out) {
  if (cp <= 0x7F) {
    *out += static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    *out += static_cast<char>(0xC0 | (0x1F & (cp >> 6)));
    *out += static_cast<char>(0x80 | (0x3F & cp));
  } else if (cp <= 0xFFFF) {
    *out += static_cast<char>(0xE0 | (0xF & (cp >> 12)));
    *out += static_cast<char>(0x80 | (0x3F & (cp >> 6)));
    *out += static_cast<char>(0x80 | (0x3F & cp));
  } else if (cp <= 0x10FFFF) {
    *out += static_cast<char>(0xF0 | (0x7 & (cp >> 18)));
    *out += static_cast<char>(0x80 | (0x3F & (cp >> 12)));
    *out += static_cast<char>(0x80 | (0x3F & (cp >> 6)));
    *out += static_cast<char>(0x80 | (0x3F & cp));
  }
}

// token: the string token with both quotes.
bool DecodeString(std::string_view token, std::string* out) {
  const char* cur = token.data() + 1;
  const char* end = token.data() + token.size() - 1;
  if (out != nullptr) out->reserve(token.size() - 2);
  while (cur != end) {
    const char c = *cur++;
    if (c == '"') break;
    if (c != '\\') {
      if (out != nullptr) *out += c;
      continue;
    }
    if (cur == end) return false;
    char plain = 0;
    switch (const char e = *cur++) {
      case '"':
      case '/':
      case '\\':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!DecodeUnicodeEscape(cur, end, &cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - cur < 6) return false;
          if (*(cur++) != '\\' || *(cur++) != 'u') return false;
          unsigned low = 0;
          if (!DecodeUnicodeEscape(cur, end, &low)) return false;
          cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
        }
        if (out != nullptr) AppendUtf8(cp, out);
        continue;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
  }
  return true;
}

// The library reader's number: an integer when its digits fit (a negative one down to the
// least 64-bit value; above the largest 32-bit int as unsigned), else a double read by a
// string stream, which refuses what it cannot read whole and what overflows.
bool DecodeNumber(std::string_view token, Json::Value* out) {
  using U = Json::Value::LargestUInt;
  using I = Json::Value::LargestInt;
  const char* cur = token.data();
  const char* end = cur + token.size();
  const bool negative = *cur == '-';
  if (negative) ++cur;
  const U max = negative ? U(Json::Value::maxLargestInt) + 1 : Json::Value::maxLargestUInt;
  const U threshold = max / 10;
  U value = 0;
  bool integer = true;
  while (cur < end && integer) {
    const char c = *cur++;
    if (c < '0' || c > '9') {
      integer = false;
      break;
    }
    const auto digit = static_cast<unsigned>(c - '0');
    if (value >= threshold && (value > threshold || cur != end || digit > max % 10)) {
      integer = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (!integer) {
    double d = 0;
    std::istringstream is{std::string(token)};
    if (!(is >> d)) return false;
    if (out != nullptr) *out = d;
    return true;
  }
  if (out == nullptr) return true;
  if (negative && value == max) {
    *out = Json::Value::minLargestInt;
  } else if (negative) {
    *out = -I(value);
  } else if (value <= U(Json::Value::maxInt)) {
    *out = I(value);
  } else {
    *out = value;
  }
  return true;
}

}  // namespace

// The library reader (Json::Reader, all features: comments allowed, any root, no dropped
// nulls, no numeric keys) step by step, so every text it takes or refuses is taken or
// refused here, with the same values. Run once to count the entries, once to store them.
class LightJson::Reader {
 public:
  Reader(std::string_view text, std::vector<Entry>* out)
      : begin_(text.data()), end_(text.data() + text.size()), cur_(begin_), out_(out) {}
  bool Document() { return ReadValue(); }  // what follows the first value is not read
  size_t count = 0;

 private:
  enum Type {
    kObjectBegin,
    kObjectEnd,
    kArrayBegin,
    kArrayEnd,
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kArraySeparator,
    kMemberSeparator,
    kComment,
    kEndOfStream,
    kError
  };
  struct Tok {
    Type type = kError;
    const char* start = nullptr;
    const char* end = nullptr;
    std::string_view view() const { return {start, static_cast<size_t>(end - start)}; }
  };

  Index Emit(Kind kind, const char* at, size_t length, bool escaped = false) {
    if (out_ != nullptr) {
      const auto offset = static_cast<uint32_t>(at - begin_);
      out_->push_back(Entry{static_cast<uint32_t>(kind) | (escaped ? 8u : 0u) | (offset << 4),
                            static_cast<uint32_t>(length)});
    }
    return static_cast<Index>(count++);
  }
  void Close(Index container) {
    if (out_ != nullptr) (*out_)[container].tail = static_cast<uint32_t>(count);
  }

  char GetNextChar() { return cur_ == end_ ? 0 : *cur_++; }
  void SkipSpaces() {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\t' || *cur_ == '\r' || *cur_ == '\n')) ++cur_;
  }
  bool Match(const char* pattern, int n) {
    if (end_ - cur_ < n) return false;
    for (int i = n - 1; i >= 0; --i)
      if (cur_[i] != pattern[i]) return false;
    cur_ += n;
    return true;
  }
  bool ReadString() {
    char c = 0;
    while (cur_ != end_) {
      c = GetNextChar();
      if (c == '\\') {
        GetNextChar();
      } else if (c == '"') {
        break;
      }
    }
    return c == '"';
  }
  bool ReadComment() {
    const char c = GetNextChar();
    if (c == '*') {
      while (cur_ + 1 < end_) {
        const char d = GetNextChar();
        if (d == '*' && *cur_ == '/') break;
      }
      return GetNextChar() == '/';
    }
    if (c != '/') return false;
    while (cur_ != end_) {
      const char d = GetNextChar();
      if (d == '\n') break;
      if (d == '\r') {
        if (cur_ != end_ && *cur_ == '\n') GetNextChar();
        break;
      }
    }
    return true;
  }
  void ReadNumber() {
    const char* p = cur_;
    char c = '0';
    auto next = [&] { return (cur_ = p) < end_ ? *p++ : '\0'; };
    while (c >= '0' && c <= '9') c = next();
    if (c == '.') {
      c = next();
      while (c >= '0' && c <= '9') c = next();
    }
    if (c == 'e' || c == 'E') {
      c = next();
      if (c == '+' || c == '-') c = next();
      while (c >= '0' && c <= '9') c = next();
    }
  }
  bool ReadToken(Tok& t) {
    SkipSpaces();
    t.start = cur_;
    bool ok = true;
    switch (GetNextChar()) {
      case '{':
        t.type = kObjectBegin;
        break;
      case '}':
        t.type = kObjectEnd;
        break;
      case '[':
        t.type = kArrayBegin;
        break;
      case ']':
        t.type = kArrayEnd;
        break;
      case '"':
        t.type = kString;
        ok = ReadString();
        break;
      case '/':
        t.type = kComment;
        ok = ReadComment();
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
      case '-':
        t.type = kNumber;
        ReadNumber();
        break;
      case 't':
        t.type = kTrue;
        ok = Match("rue", 3);
        break;
      case 'f':
        t.type = kFalse;
        ok = Match("alse", 4);
        break;
      case 'n':
        t.type = kNull;
        ok = Match("ull", 3);
        break;
      case ',':
        t.type = kArraySeparator;
        break;
      case ':':
        t.type = kMemberSeparator;
        break;
      case 0:
        t.type = kEndOfStream;
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) t.type = kError;
    t.end = cur_;
    return ok;
  }
  void SkipCommentTokens(Tok& t) {
    do {
      ReadToken(t);
    } while (t.type == kComment);
  }
  bool StringToken(const Tok& t, Kind kind) {
    const std::string_view v = t.view();
    const bool escaped = std::memchr(v.data(), '\\', v.size()) != nullptr;
    if (escaped && !DecodeString(v, nullptr)) return false;
    Emit(kind, t.start, v.size(), escaped);
    return true;
  }
  bool ReadValue() {
    Tok t;
    SkipCommentTokens(t);
    switch (t.type) {
      case kObjectBegin:
        return ReadObject(t);
      case kArrayBegin:
        return ReadArray(t);
      case kNumber:
        // Checked while counting; the second run stores what the first took.
        if (out_ == nullptr && !DecodeNumber(t.view(), nullptr)) return false;
        Emit(Kind::kNumber, t.start, t.view().size());
        return true;
      case kString:
        return StringToken(t, Kind::kString);
      case kTrue:
        Emit(Kind::kTrue, t.start, 4);
        return true;
      case kFalse:
        Emit(Kind::kFalse, t.start, 5);
        return true;
      case kNull:
        Emit(Kind::kNull, t.start, 4);
        return true;
      default:
        return false;
    }
  }
  bool ReadObject(const Tok& open) {
    const Index self = Emit(Kind::kObject, open.start, 0);
    // The library keeps the last name read: "}" after a "," ends the object only when
    // that name was empty.
    bool name_empty = true;
    Tok name;
    while (ReadToken(name)) {
      bool ok = true;
      while (name.type == kComment && ok) ok = ReadToken(name);
      if (!ok) break;
      if (name.type == kObjectEnd && name_empty) {
        Close(self);
        return true;
      }
      if (name.type != kString) break;
      if (!StringToken(name, Kind::kName)) return false;
      name_empty = name.end - name.start == 2;
      Tok colon;
      if (!ReadToken(colon) || colon.type != kMemberSeparator) return false;
      if (!ReadValue()) return false;
      Tok comma;
      if (!ReadToken(comma) ||
          (comma.type != kObjectEnd && comma.type != kArraySeparator && comma.type != kComment))
        return false;
      bool more = true;
      while (comma.type == kComment && more) more = ReadToken(comma);
      if (comma.type == kObjectEnd) {
        Close(self);
        return true;
      }
    }
    return false;
  }
  bool ReadArray(const Tok& open) {
    const Index self = Emit(Kind::kArray, open.start, 0);
    SkipSpaces();
    if (cur_ != end_ && *cur_ == ']') {
      Tok close;
      ReadToken(close);
      Close(self);
      return true;
    }
    for (;;) {
      if (!ReadValue()) return false;
      Tok t;
      bool ok = ReadToken(t);
      while (t.type == kComment && ok) ok = ReadToken(t);
      if (!ok || (t.type != kArraySeparator && t.type != kArrayEnd)) return false;
      if (t.type == kArrayEnd) break;
    }
    Close(self);
    return true;
  }

  const char* begin_;
  const char* end_;
  const char* cur_;
  std::vector<Entry>* out_;
};

bool LightJson::Parse(std::string_view text) {
  entries_.clear();
  entries_.shrink_to_fit();
  text_ = {};
  if (text.size() >= (size_t{1} << 28)) return false;  // offsets have 28 bits
  // ParseJsonDocument's pre-checks: brackets up to the first NUL, then the depth.
  if (!BracketsBalance(text) || !JsonDepthWithin(text, kMaxJsonDepth)) return false;
  Reader counter(text, nullptr);
  if (!counter.Document()) return false;
  entries_.reserve(counter.count);
  Reader builder(text, &entries_);
  if (!builder.Document()) {
    entries_.clear();
    return false;
  }
  text_ = text;
  return true;
}

LightJson::Index LightJson::Next(Index i) const {
  const Kind k = KindOf(i);
  return k == Kind::kArray || k == Kind::kObject ? entries_[i].tail : i + 1;
}

std::optional<LightJson::Index> LightJson::Member(Index object, std::string_view name) const {
  if (entries_.empty() || !IsObject(object)) return std::nullopt;
  std::optional<Index> found;
  for (Index k = object + 1; k < entries_[object].tail; k = Next(k + 1)) {
    const std::string_view token = Token(k);
    const bool escaped = (entries_[k].head & 8) != 0;
    if (escaped ? Text(k) == name : token.substr(1, token.size() - 2) == name) found = k + 1;
  }
  return found;
}

size_t LightJson::ValuesIn(Index i) const {
  if (entries_.empty()) return 0;
  size_t n = 0;
  for (Index k = i, end = Next(i); k < end; ++k) n += KindOf(k) != Kind::kName;
  return n;
}

size_t LightJson::BytesIn(Index i) const {
  if (entries_.empty()) return 0;
  const Kind k = KindOf(i);
  if (k != Kind::kArray && k != Kind::kObject) return entries_[i].tail;
  const Index next = Next(i);
  const size_t end = next < entries_.size() ? entries_[next].head >> 4 : text_.size();
  return end - (entries_[i].head >> 4);
}

std::string LightJson::Text(Index i) const {
  if (entries_.empty() || (KindOf(i) != Kind::kString && KindOf(i) != Kind::kName)) return {};
  const std::string_view token = Token(i);
  if ((entries_[i].head & 8) == 0) return std::string(token.substr(1, token.size() - 2));
  std::string out;
  (void)DecodeString(token, &out);
  return out;
}

Json::Value LightJson::ToJson(Index i) const {
  if (entries_.empty()) return Json::Value();
  switch (KindOf(i)) {
    case Kind::kFalse:
      return Json::Value(false);
    case Kind::kTrue:
      return Json::Value(true);
    case Kind::kNumber: {
      Json::Value v;
      (void)DecodeNumber(Token(i), &v);
      return v;
    }
    case Kind::kString:
    case Kind::kName: {
      if ((entries_[i].head & 8) == 0) {  // no escapes: straight from the text, one copy
        const std::string_view token = Token(i);
        return Json::Value(token.data() + 1, token.data() + token.size() - 1);
      }
      return Json::Value(Text(i));
    }
    case Kind::kArray: {
      Json::Value v(Json::arrayValue);
      for (Index k = i + 1; k < entries_[i].tail; k = Next(k)) v.append(ToJson(k));
      return v;
    }
    case Kind::kObject: {
      Json::Value v(Json::objectValue);
      // A repeated name keeps its last value, as the library's reader leaves it.
      for (Index k = i + 1; k < entries_[i].tail; k = Next(k + 1)) v[Text(k)] = ToJson(k + 1);
      return v;
    }
    case Kind::kNull:
      break;
  }
  return Json::Value();
}

}  // namespace legacy::xmbs
