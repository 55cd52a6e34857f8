#include "legacy/cloudhttp/answer_scan.h"

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

// This file's reader skips white space and plain string bytes sixteen at a time. Those
// loops load whole aligned blocks, up to 15 bytes past the text's end, which only the
// padded scratch copy below allows; a namespace of its own keeps every other file's
// parse (and this one's unit neighbours, compiled apart) off them.
#ifdef RAPIDJSON_READER_H_
#error "answer_scan.cpp configures RapidJSON for itself: compile it alone"
#endif
#ifdef __SSE2__
#define RAPIDJSON_SSE2
#endif
#define RAPIDJSON_NAMESPACE legacy_cloudhttp_answer_scan_rapidjson
#define RAPIDJSON_NAMESPACE_BEGIN namespace legacy_cloudhttp_answer_scan_rapidjson {
#define RAPIDJSON_NAMESPACE_END }
#include <rapidjson/reader.h>
namespace rapidjson = legacy_cloudhttp_answer_scan_rapidjson;

namespace legacy_cloudhttp_answer_scan_rapidjson {
// The text parsed in place, read through the caller's stream. For the library's own
// stream type, each string and number works on a local copy that is written back at its
// end: a 16-byte copy of fields just stored 8 bytes at a time, a store-forwarding stall at
// both ends of every string that cost more than scanning it.
struct ScanStream : InsituStringStream {
  using InsituStringStream::InsituStringStream;
};
static_assert(StreamTraits<ScanStream>::copyOptimization == 0);

// The library's block skip of white space, which it offers for its own stream type.
template <>
inline void SkipWhitespace(ScanStream& is) {
  SkipWhitespace(static_cast<InsituStringStream&>(is));
}
}  // namespace legacy_cloudhttp_answer_scan_rapidjson

#ifdef RAPIDJSON_SSE2
// The library's own block scan starts byte by byte up to the next aligned block and lets
// the raw bytes 0x1A to 0x1F through as plain ones. This one loads each block where the
// string stands (the slack keeps every load inside the copy) and stops at any byte below
// 0x20, which the parse then refuses as the byte-by-byte reader does.
template <>
template <>
inline void rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>::
    ScanCopyUnescapedString(rapidjson::ScanStream& is, rapidjson::ScanStream&) {
  char* p = is.src_;
  char* q = is.dst_;  // behind p once an escape was decoded
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (;; p += 16, q += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(s, control), control));
    const unsigned at = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (at != 0) {
      const size_t n = static_cast<size_t>(__builtin_ctz(at));
      if (q != p) std::memmove(q, p, n);
      p += n;
      q += n;
      break;
    }
    if (q != p) _mm_storeu_si128(reinterpret_cast<__m128i*>(q), s);
  }
  is.src_ = p;
  is.dst_ = q;
}
#endif

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <string_view>

#include "legacy/xmbs/json_parse.h"

namespace legacy::cloudhttp {
namespace {

// The text of the number the reader has just read: the stream stands just past its last
// byte, and a value starts after a byte that no number holds.
std::string_view NumberText(const std::string& text, size_t end) {
  auto in_number = [](char c) { return c != 0 && std::strchr("0123456789+-.eE", c) != nullptr; };
  size_t start = end;
  while (start > 0 && in_number(text[start - 1])) --start;
  return std::string_view(text).substr(start, end - start);
}

// The library reads a real number without its full-precision flag: a rounding per digit
// and one for the power of ten, well under 1e-11 of the value, and it only refuses an
// exponent past 308, so 2e308 or a long mantissa with an exponent comes out as infinity
// or a finite neighbour while the tree reader refuses the overflow. Below this bound the
// value is surely a finite double; from it on the text is read exactly.
constexpr double kSurelyFinite = 1.7976931348e308;

// The number read exactly, correctly rounded as the tree reader's stream reads it; false
// past a double's range (an underflow too, where only the writer asks).
bool ReadExactly(std::string_view number, double* d) {
  const auto r = std::from_chars(number.data(), number.data() + number.size(), *d);
  return r.ec == std::errc() && r.ptr == number.data() + number.size() && std::isfinite(*d);
}

// Reads the document as SAX events and keeps what the outline holds. Refuses (ending
// the parse) what it will not vouch for: a top level that is not an object, nesting past
// the legacy limit.
class OutlineHandler {
 public:
  OutlineHandler(AnswerOutline* out, const std::string& text, rapidjson::ScanStream& in)
      : out_(out), text_(text), in_(in) {}

  bool root_seen() const { return root_seen_; }
  size_t depth() const { return depth_; }
  bool in_data() const { return depth_ >= 1 && top_ == &out_->data; }

  bool Null() { return Scalar(OutlineKind::kNull, nullptr, 0); }
  bool Bool(bool) { return Scalar(OutlineKind::kBool, nullptr, 0); }
  bool Int(int v) { return Integer(v, true); }
  bool Uint(unsigned v) { return Integer(v, v <= 2147483647u); }
  bool Int64(int64_t v) { return Integer(v, v >= -2147483648LL && v <= 2147483647LL); }
  bool Uint64(uint64_t) { return Integer(0, false); }
  bool Double(double d) {
    // Near the largest double and past it the tree reader decides: it refuses an overflow.
    double exact = 0;
    if (!(std::fabs(d) < kSurelyFinite) && !ReadExactly(NumberText(text_, in_.Tell()), &exact)) return false;
    return Scalar(OutlineKind::kReal, nullptr, 0);
  }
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
  const std::string& text_;
  rapidjson::ScanStream& in_;
  size_t depth_ = 0;
  bool root_seen_ = false;
  OutlineMember* top_ = nullptr;
  bool in_items_ = false;
  bool in_item_ = false;
  std::string* item_field_ = nullptr;
};

// The compact text the fast writer gives a value (JsonToCompactText without its final
// line feed), built from SAX events: object members in ascending byte order of their
// names, the last of twins kept, integers in decimal and real numbers and escaped texts
// through the library's own formatting. Declines (false) a text with a NUL byte and a
// real number it cannot read exactly as the tree reader does.
class CompactWriter {
 public:
  CompactWriter(const std::string& text, rapidjson::ScanStream& in, std::string* result)
      : text_(text), in_(in), result_(result) {}

  bool Null() { return Put("null"); }
  bool Bool(bool b) { return Put(b ? "true" : "false"); }
  bool Integer(int64_t v) { return PutNumber(v); }
  bool Unsigned(uint64_t v) { return PutNumber(v); }
  bool Double() {
    double d = 0;
    if (!ReadExactly(NumberText(text_, in_.Tell()), &d)) return false;
    // As the library prints a real number: "%.17g", with ".0" when that shows neither a
    // point nor an exponent.
    char buf[40];
    const auto w = std::to_chars(buf, buf + sizeof buf - 2, d, std::chars_format::general, 17);
    if (w.ec != std::errc()) return false;
    char* shown_end = w.ptr;
    if (std::string_view(buf, static_cast<size_t>(shown_end - buf)).find_first_of(".e") ==
        std::string_view::npos) {
      *shown_end++ = '.';
      *shown_end++ = '0';
    }
    return Put(std::string_view(buf, static_cast<size_t>(shown_end - buf)));
  }
  bool String(const char* s, size_t n) {
    std::string& into = Into();
    if (!Quote(s, n, &into)) return false;
    return Done();
  }
  bool Key(const char* s, size_t n) {
    Frame& f = frames_[open_ - 1];
    if (std::memchr(s, 0, n) != nullptr) return false;
    f.members.push_back({f.buf.size(), n, 0, 0});
    f.buf.append(s, n);
    return true;
  }
  bool Start(bool object) {
    if (open_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[open_++];
    f.object = object;
    f.count = 0;
    f.buf.clear();
    f.members.clear();
    return true;
  }
  bool End() {
    Frame& f = frames_[--open_];
    std::string& into = Into();
    if (!f.object) {
      into += '[';
      into += f.buf;
      into += ']';
      return Done();
    }
    auto name = [&f](const Member& m) { return std::string_view(f.buf).substr(m.key_at, m.key_len); };
    // Stable, so twins keep their order; objects are small, so by insertion.
    for (size_t i = 1; i < f.members.size(); ++i)
      for (size_t j = i; j > 0 && name(f.members[j]) < name(f.members[j - 1]); --j)
        std::swap(f.members[j], f.members[j - 1]);
    into += '{';
    bool first = true;
    for (size_t i = 0; i < f.members.size(); ++i) {
      if (i + 1 < f.members.size() && name(f.members[i]) == name(f.members[i + 1])) continue;  // a later twin
      const Member& m = f.members[i];
      if (!first) into += ',';
      first = false;
      if (!Quote(f.buf.data() + m.key_at, m.key_len, &into)) return false;
      into += ':';
      into.append(f.buf, m.value_at, m.value_len);
    }
    into += '}';
    return Done();
  }

 private:
  struct Member {
    size_t key_at, key_len, value_at, value_len;
  };
  struct Frame {
    bool object = false;
    size_t count = 0;
    std::string buf;
    std::vector<Member> members;
  };

  // Where the next value goes: the open container's text, or the result. Done() closes it.
  std::string& Into() {
    if (open_ == 0) {
      result_->clear();
      return *result_;
    }
    Frame& f = frames_[open_ - 1];
    if (f.object) {
      f.members.back().value_at = f.buf.size();
    } else if (f.count++ > 0) {
      f.buf += ',';
    }
    return f.buf;
  }
  bool Done() {
    if (open_ > 0) {
      Frame& f = frames_[open_ - 1];
      if (f.object) f.members.back().value_len = f.buf.size() - f.members.back().value_at;
    }
    return true;
  }
  bool Put(std::string_view t) {
    Into() += t;
    return Done();
  }
  template <class T>
  bool PutNumber(T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  // A text as the fast writer quotes it: as it is between quotes when no byte needs an
  // escape, else through the library.
  static bool Quote(const char* s, size_t n, std::string* into) {
    bool plain = true;
    for (size_t i = 0; i < n && plain; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0) return false;
      plain = c != '"' && c != '\\' && c >= 0x20 && c <= 0x7F;
    }
    if (plain) {
      *into += '"';
      into->append(s, n);
      *into += '"';
      return true;
    }
    const std::string copy(s, n);
    if (std::memchr(copy.data(), 0, n) != nullptr) return false;
    *into += Json::valueToQuotedString(copy.c_str());
    return true;
  }

  const std::string& text_;
  rapidjson::ScanStream& in_;
  std::string* result_;
  std::vector<Frame> frames_;
  size_t open_ = 0;
};

// The outline with the member "data" written compactly on the way.
class DataTextHandler {
 public:
  DataTextHandler(AnswerOutline* out, const std::string& text, rapidjson::ScanStream& in,
                  std::string* data_text)
      : outline_(out, text, in), writer_(text, in, data_text) {}

  bool root_seen() const { return outline_.root_seen(); }

  bool Null() { return (!outline_.in_data() || writer_.Null()) && outline_.Null(); }
  bool Bool(bool b) { return (!outline_.in_data() || writer_.Bool(b)) && outline_.Bool(b); }
  bool Int(int v) { return (!outline_.in_data() || writer_.Integer(v)) && outline_.Int(v); }
  bool Uint(unsigned v) { return (!outline_.in_data() || writer_.Unsigned(v)) && outline_.Uint(v); }
  bool Int64(int64_t v) { return (!outline_.in_data() || writer_.Integer(v)) && outline_.Int64(v); }
  bool Uint64(uint64_t v) { return (!outline_.in_data() || writer_.Unsigned(v)) && outline_.Uint64(v); }
  bool Double(double d) { return (!outline_.in_data() || writer_.Double()) && outline_.Double(d); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool c) {
    return (!outline_.in_data() || writer_.String(s, n)) && outline_.String(s, n, c);
  }
  bool StartObject() { return (!outline_.in_data() || writer_.Start(true)) && outline_.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool c) {
    return (outline_.depth() < 2 || !outline_.in_data() || writer_.Key(s, n)) && outline_.Key(s, n, c);
  }
  bool EndObject(rapidjson::SizeType n) {
    return (outline_.depth() < 2 || !outline_.in_data() || writer_.End()) && outline_.EndObject(n);
  }
  bool StartArray() { return (!outline_.in_data() || writer_.Start(false)) && outline_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    return (outline_.depth() < 2 || !outline_.in_data() || writer_.End()) && outline_.EndArray(n);
  }

 private:
  OutlineHandler outline_;
  CompactWriter writer_;
};

// The words of a member name that the mask hides the value of.
constexpr std::string_view kSecretWords[] = {"pwd", "pass",       "token",          "session", "secret",
                                             "sid", "access_key", "encryption_key", "aes_key"};

bool WordAt(const unsigned char* fold, const unsigned char* p, const unsigned char* end, std::string_view w) {
  if (static_cast<size_t>(end - p) < w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i)
    if (fold[p[i]] != static_cast<unsigned char>(w[i])) return false;
  return true;
}

template <class Handler>
bool RunOutline(const std::string& text, AnswerOutline* out, auto make_handler) {
  if (out == nullptr || text.empty()) return false;
  // A NUL byte ends the text for some readers and not for others.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return false;
  // One pass serves both readers: a text that the strict parse below takes whole also
  // passes the legacy reader's bracket pre-check, its brackets balancing outside strings.
  *out = AnswerOutline{};
  // Strings are decoded where they stand, in a scratch copy kept for the thread's next answer.
  // A rare huge answer does not keep its copy for the thread's life. NUL bytes after the
  // text end the parse and give the block loads their slack.
  constexpr size_t kKeptScratch = 8u << 20;
  constexpr size_t kSlack = 16;
  thread_local std::string scratch;
  scratch.reserve(text.size() + kSlack);
  scratch.assign(text);
  scratch.append(kSlack, '\0');
  bool ok = false;
  {
    rapidjson::Reader sax;
    rapidjson::ScanStream in(scratch.data());
    Handler handler = make_handler(in);
    try {
      // Strict JSON without encoding checks: the tree readers take any bytes in strings.
      // Recursive, which reads a third faster than the iterative parse: the handler ends the
      // parse at the legacy depth limit, no deeper than the tree readers go on this thread.
      const rapidjson::ParseResult r = sax.Parse<rapidjson::kParseInsituFlag>(in, handler);
      ok = !r.IsError() && handler.root_seen();
    } catch (const xmbs::JsonAssertFailure&) {
      ok = false;
    }
  }
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
  return ok;
}

}  // namespace

bool OutlineAnswer(const std::string& text, AnswerReader reader, AnswerOutline* out) {
  return RunOutline<OutlineHandler>(text, out,
                                    [&](rapidjson::ScanStream& in) { return OutlineHandler(out, text, in); });
}

bool OutlineAnswerWithData(const std::string& text, AnswerReader reader, AnswerOutline* out,
                           std::string* data_text) {
  if (data_text == nullptr) return false;
  data_text->clear();
  return RunOutline<DataTextHandler>(
      text, out, [&](rapidjson::ScanStream& in) { return DataTextHandler(out, text, in, data_text); });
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
  try {
    return strict->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {
    // Past its nesting limit the reader throws; a peer's answer must not end the thread.
    return false;
  }
}

size_t FirstSecretWord(std::string_view text, size_t starts_before) {
  // The mask folds each name with std::tolower; fold the same way. A word can start only
  // where a byte folds to a word's first letter and the next one to that word's second,
  // which is rare in data: one bit per word for each of the two places.
  struct Tables {
    unsigned char fold[256] = {};
    uint16_t first[256] = {}, second[256] = {};
  };
  thread_local Tables t;
  thread_local bool built = false;
  unsigned char fold[256];
  for (int c = 0; c < 256; ++c) fold[c] = static_cast<unsigned char>(std::tolower(c));
  if (!built || std::memcmp(fold, t.fold, sizeof fold) != 0) {
    t = Tables{};
    std::memcpy(t.fold, fold, sizeof fold);
    for (int c = 0; c < 256; ++c)
      for (size_t w = 0; w < std::size(kSecretWords); ++w) {
        if (fold[c] == static_cast<unsigned char>(kSecretWords[w][0]))
          t.first[c] |= static_cast<uint16_t>(1u << w);
        if (fold[c] == static_cast<unsigned char>(kSecretWords[w][1]))
          t.second[c] |= static_cast<uint16_t>(1u << w);
      }
    built = true;
  }
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* last = begin + std::min(starts_before, text.size());
  const unsigned char* p = begin;
  auto starts_word = [&](const unsigned char* at) {
    if ((t.first[at[0]] & t.second[at[1]]) == 0) return false;
    for (std::string_view w : kSecretWords)
      if (WordAt(fold, at, end, w)) return true;
    return false;
  };
#ifdef __SSE2__
  // Where the fold is ASCII's, sixteen places at a time: a letter OR 0x20 is its lower
  // case, and only letters start the words' two-letter openings.
  bool ascii = true;
  for (int c = 0; c < 256 && ascii; ++c) ascii = fold[c] == (c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (ascii) {
    const __m128i lower = _mm_set1_epi8(0x20);
    auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    for (; p + 17 <= end && p + 16 <= last; p += 16) {
      const __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lower);
      const __m128i y = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), lower);
      __m128i m = _mm_and_si128(is(x, 'p'), _mm_or_si128(is(y, 'w'), is(y, 'a')));
      m = _mm_or_si128(m, _mm_and_si128(is(x, 't'), is(y, 'o')));
      m = _mm_or_si128(m, _mm_and_si128(is(x, 's'), _mm_or_si128(is(y, 'e'), is(y, 'i'))));
      m = _mm_or_si128(m, _mm_and_si128(is(x, 'a'), _mm_or_si128(is(y, 'c'), is(y, 'e'))));
      m = _mm_or_si128(m, _mm_and_si128(is(x, 'e'), is(y, 'n')));
      if (_mm_movemask_epi8(m) == 0) continue;
      for (const unsigned char* q = p; q < p + 16; ++q)
        if (starts_word(q)) return static_cast<size_t>(q - begin);
    }
  }
#endif
  for (; p < last && p + 1 < end; ++p)
    if (starts_word(p)) return static_cast<size_t>(p - begin);
  return std::string_view::npos;
}

bool HasNoSecretWords(const std::string& text) {
  return FirstSecretWord(text, text.size()) == std::string_view::npos;
}

}  // namespace legacy::cloudhttp
