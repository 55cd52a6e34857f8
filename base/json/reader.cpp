#include "base/json/reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/json/reader_internal.h"
#include "base/json/utf8_internal.h"
#include "base/thread_runner.h"

namespace base::json {

namespace internal {

// Each byte that is not part of valid UTF-8 becomes U+FFFD, as the decoders of our peers do.
std::string FixUtf8(const char* s, size_t n) {
  std::string_view in(s, n);
  size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
    } else if (size_t len = internal::Utf8SeqLen(in, i)) {
      i += len;
    } else {
      break;
    }
  }
  if (i == n) return std::string(in);
  std::string out(in.substr(0, i));
  while (i < n) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      out.push_back(in[i++]);
    } else if (size_t len = internal::Utf8SeqLen(in, i)) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD", 3);
      ++i;
    }
  }
  return out;
}

}  // namespace internal

namespace {

using internal::FixUtf8;

// RapidJSON's own text for an exponent out of range, used for every number out of range.
constexpr std::string_view kNumberTooBig = "Number too big to be stored in double.";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The \u escape digits at text[i..i+4), or -1.
int Hex4(std::string_view s, size_t i) {
  return i > s.size() ? -1 : internal::HexDigits4(s.data() + i, s.data() + s.size());
}

// RapidJSON refuses an unpaired \ud800 and reads a lone \udc00 as three invalid bytes;
// our peers read either as U+FFFD. Rewriting such an escape as \ufffd keeps every
// offset (raw members still take the original bytes).
bool FixLoneSurrogates(std::string_view text, std::string& fixed) {
  bool changed = false;
  for (size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i)) {
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int cp = Hex4(text, i + 2);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int lo = Hex4(text, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (!changed) fixed.assign(text);
      changed = true;
      fixed.replace(i + 2, 4, "fffd");
    }
    i += 6;
  }
  return changed;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RapidJSON refuses an exponent past the range of a double even on a zero mantissa
// ("0e309", "-0.0E+400"), which is zero. Rewriting the exponent digits of those numbers
// as zeros keeps every offset; the literals are then taken from the original text.
// Returns false when there is nothing to rewrite.
bool FixZeroExponents(std::string_view text, std::string& fixed) {
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !IsDigit(c)) {
      ++i;
      continue;
    }
    size_t j = i + (c == '-');
    bool zero = true;
    bool digits = false;
    for (; j < text.size() && (IsDigit(text[j]) || text[j] == '.'); ++j) {
      if (IsDigit(text[j])) digits = true;
      if (IsDigit(text[j]) && text[j] != '0') zero = false;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
      ++j;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
      const size_t exp_begin = j;
      while (j < text.size() && IsDigit(text[j])) ++j;
      if (zero && digits && j > exp_begin) {
        if (!changed) fixed.assign(text);
        changed = true;
        std::fill(fixed.begin() + static_cast<std::ptrdiff_t>(exp_begin),
                  fixed.begin() + static_cast<std::ptrdiff_t>(j), '0');
      }
    }
    i = std::max(j, i + 1);
  }
  return changed;
}

// The weight of the value being read (the charges of reader_internal.h), added up from
// the parser's events: each value as it arrives, each container as it closes.
class Scale {
 public:
  explicit Scale(size_t limit) : limit_(limit == 0 ? SIZE_MAX : limit) {}

  // One value arrives, in an object or not; false once the total passes the limit.
  bool Place(bool in_object) { return Add(in_object ? internal::kMemberCharge : internal::kItemCharge); }
  // A container opens (it is a value too).
  bool Open(bool in_object) { return Place(in_object) && Add(internal::kContainerCharge); }
  // A container closes after `arrived` values (repeated names counted).
  bool Close(bool is_object, size_t arrived) {
    return Add((arrived ? internal::kBlockCharge : 0) + (is_object ? internal::IndexCharge(arrived) : 0));
  }
  // A string, name or literal of that many bytes, as it is kept.
  bool Text(size_t bytes) { return Add(internal::TextCharge(bytes)); }
  bool over() const { return over_; }

 private:
  bool Add(size_t charge) {
    total_ += charge;
    over_ = over_ || total_ > limit_;
    return !over_;
  }

  size_t limit_;
  size_t total_ = 0;
  bool over_ = false;
};

// The numbers of the text as RawNumber hands them over: a literal a double cannot hold
// (a long mantissa with a small exponent) is refused as RapidJSON refuses a large exponent.
// A literal below 10^308 (integer digits and exponent adding up to at most 308) is finite
// without being worked out; only those that may reach the top of the range are.
bool NumberFits(const char* s, size_t n) {
  const char* const end = s + n;
  const char* p = s + (n != 0 && *s == '-');
  long magnitude = 0;  // integer digits plus the exponent
  for (; p != end && IsDigit(*p); ++p) ++magnitude;
  while (p != end && (IsDigit(*p) || *p == '.')) ++p;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    long exp = 0;
    for (; p != end && IsDigit(*p); ++p) {
      if (exp < 100000) exp = exp * 10 + (*p - '0');
    }
    magnitude += negative ? -exp : exp;
  }
  if (magnitude <= 308) return true;
  return std::isfinite(Number::FromText(std::string(s, n)).AsDouble());
}

// Weighs the text without building anything: the parser's checks, the depth limit and
// the value limit, so that a document over the limit is refused at the cost of its text.
class Weigher : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Weigher> {
 public:
  Weigher(size_t max_depth, size_t max_value_bytes) : max_depth_(max_depth), scale_(max_value_bytes) {}

  bool Default() { return Arrive(); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (!NumberFits(s, n)) {
      number_too_big_ = true;
      return false;
    }
    return scale_.Text(n) && Arrive();
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return scale_.Text(KeptSize(s, n)) && Arrive(); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return scale_.Text(KeptSize(s, n)); }
  bool StartObject() { return Start(true); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool StartArray() { return Start(false); }
  bool EndArray(rapidjson::SizeType) { return End(); }

  bool too_deep() const { return too_deep_; }
  bool number_too_big() const { return number_too_big_; }
  bool over_limit() const { return scale_.over(); }

 private:
  // The size of a string once each invalid byte is U+FFFD, as the value keeps it. Text of
  // five bytes or fewer is kept in place whatever it holds (at most fifteen), and ASCII
  // text as it is.
  static size_t KeptSize(const char* s, size_t n) {
    if (n * 3 <= 15) return 0;
    unsigned char high = 0;
    for (size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(s[i]);
    if (high < 0x80) return n;
    const std::string_view in(s, n);
    size_t size = 0;
    for (size_t i = 0; i < n;) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        ++size;
      } else if (const size_t len = internal::Utf8SeqLen(in, i)) {
        i += len;
        size += len;
      } else {
        ++i;
        size += 3;
      }
    }
    return size;
  }

  struct Open {
    bool is_object;
    size_t arrived;
  };
  bool InObject() const { return !open_.empty() && open_.back().is_object; }
  bool Arrive() {
    if (!open_.empty()) ++open_.back().arrived;
    return scale_.Place(InObject());
  }
  bool Start(bool is_object) {
    if (open_.size() + 1 > max_depth_) {
      too_deep_ = true;
      return false;
    }
    if (!open_.empty()) ++open_.back().arrived;
    if (!scale_.Open(InObject())) return false;
    open_.push_back({is_object, 0});
    return true;
  }
  bool End() {
    const Open o = open_.back();
    open_.pop_back();
    return scale_.Close(o.is_object, o.arrived);
  }

  size_t max_depth_;
  Scale scale_;
  std::vector<Open> open_;
  bool too_deep_ = false;
  bool number_too_big_ = false;
};

class Builder {
 public:
  // literals: the text number literals are taken from, at the same offsets as in text.
  Builder(std::string_view text, std::string_view literals, rapidjson::MemoryStream& is, size_t max_depth,
          size_t max_value_bytes)
      : text_(text), literals_(literals), is_(is), max_depth_(max_depth), scale_(max_value_bytes) {
    frames_.reserve(32);
  }

  bool Null() { return Add(Value(), ScalarBegin()); }
  bool Bool(bool b) { return Add(Value(b), ScalarBegin()); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (literals_.data() != text_.data()) s = literals_.data() + (is_.Tell() - n);
    Number num = Number::FromText(std::string(s, n));
    // RapidJSON bounds the exponent alone; a long mantissa can still overflow a double.
    if (!std::isfinite(num.AsDouble())) {
      number_too_big_ = true;
      return false;
    }
    if (!scale_.Text(n)) return false;
    return Add(Value(std::move(num)), ScalarBegin());
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string text = FixUtf8(s, n);
    if (!scale_.Text(text.size())) return false;
    return Add(Value(std::move(text)), ScalarBegin());
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    frames_.back().key = FixUtf8(s, n);
    last_end_ = is_.Tell();
    return scale_.Text(frames_.back().key.size());
  }
  bool StartObject() { return Start(true); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool StartArray() { return Start(false); }
  bool EndArray(rapidjson::SizeType) { return End(); }
  // Numbers arrive as RawNumber (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool too_deep() const { return too_deep_; }
  bool number_too_big() const { return number_too_big_; }
  bool over_limit() const { return scale_.over(); }
  Value TakeRoot() { return std::move(root_); }

 private:
  // An open array or object. Its items wait on the shared stacks below from `start` on,
  // so that each finished container is allocated once at its exact size.
  struct Frame {
    bool is_object;
    uint32_t begin;
    size_t start;
    std::string key;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // large objects only
    size_t arrived = 0;                                              // values so far, repeated names counted
  };

  bool InObject() const { return !frames_.empty() && frames_.back().is_object; }

  uint32_t ScalarBegin() {
    size_t p = last_end_;
    while (p < text_.size() && IsJsonSpace(text_[p])) ++p;
    if (p < text_.size() && (text_[p] == ':' || text_[p] == ',')) {
      ++p;
      while (p < text_.size() && IsJsonSpace(text_[p])) ++p;
    }
    return static_cast<uint32_t>(p);
  }

  bool Start(bool is_object) {
    if (frames_.size() + 1 > max_depth_) {
      too_deep_ = true;
      return false;
    }
    if (!frames_.empty()) ++frames_.back().arrived;
    if (!scale_.Open(InObject())) return false;
    // The iterative parser reports a bracket before it takes it from the stream.
    const size_t at = is_.Tell();
    frames_.push_back(
        Frame{is_object, static_cast<uint32_t>(at), is_object ? members_.size() : items_.size(), {}, {}, 0});
    last_end_ = at + 1;
    return true;
  }

  bool End() {
    Frame& f = frames_.back();
    const uint32_t begin = f.begin;
    const size_t start = f.start;
    const bool is_object = f.is_object;
    const size_t arrived = f.arrived;
    frames_.pop_back();
    if (!scale_.Close(is_object, arrived)) return false;
    if (is_object) {
      std::vector<Member> ms(std::make_move_iterator(members_.begin() + start),
                             std::make_move_iterator(members_.end()));
      members_.resize(start);
      return Add(Value(Object::FromUniqueMembers(std::move(ms))), begin, is_.Tell() + 1);
    }
    Array a(std::make_move_iterator(items_.begin() + start), std::make_move_iterator(items_.end()));
    items_.resize(start);
    return Add(Value(std::move(a)), begin, is_.Tell() + 1);
  }

  bool Add(Value v, uint32_t begin) {
    if (!frames_.empty()) ++frames_.back().arrived;
    if (!scale_.Place(InObject())) return false;
    return Add(std::move(v), begin, is_.Tell());
  }
  bool Add(Value v, uint32_t begin, size_t end) {
    last_end_ = end;
    v.set_source(begin, static_cast<uint32_t>(end));
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (!f.is_object) {
      items_.push_back(std::move(v));
      return true;
    }
    // A repeated key keeps its last value at the position it first appeared in.
    constexpr size_t kIndexFrom = 16;
    const size_t count = members_.size() - f.start;
    if (count < kIndexFrom) {
      for (size_t i = f.start; i < members_.size(); ++i) {
        if (members_[i].key == f.key) {
          members_[i].value = std::move(v);
          return true;
        }
      }
    } else {
      if (!f.index) {
        f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = f.start; i < members_.size(); ++i) f.index->emplace(members_[i].key, i);
      }
      auto [it, inserted] = f.index->emplace(f.key, members_.size());
      if (!inserted) {
        members_[it->second].value = std::move(v);
        return true;
      }
    }
    members_.emplace_back(Member{std::move(f.key), std::move(v)});
    return true;
  }

  std::string_view text_;
  std::string_view literals_;
  rapidjson::MemoryStream& is_;
  size_t max_depth_;
  size_t last_end_ = 0;
  bool too_deep_ = false;
  bool number_too_big_ = false;
  Scale scale_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::vector<Value> items_;
  Value root_;
};

Error ReaderError(std::string_view code, size_t offset, std::string_view what) {
  return Error(std::string(code), Error("offset " + std::to_string(offset) + ": " + std::string(what)));
}

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseStopWhenDoneFlag;

Status CheckSize(std::string_view text, const ReadOptions& options) {
  if ((options.max_bytes != 0 && text.size() > options.max_bytes) ||
      text.size() >= std::numeric_limits<uint32_t>::max()) {
    return Fail(std::string(kTooLarge), Error(std::to_string(text.size()) + " bytes"));
  }
  return {};
}

size_t DepthLimit(const ReadOptions& options) {
  return options.max_depth == 0 ? std::numeric_limits<size_t>::max() : options.max_depth;
}

// What follows the value: nothing but white space unless only the first value is asked for.
Result<FirstValue> Finish(FirstValue out, std::string_view text, const ReadOptions& options,
                          bool first_only) {
  if (first_only) return out;
  size_t end = out.consumed;
  while (end < text.size() && IsJsonSpace(text[end])) ++end;
  if (end < text.size()) {
    if (options.contract) return Fail(std::string(kContractTrailingValue));
    return Fail(std::string(kTrailingValue), Error("offset " + std::to_string(end)));
  }
  return out;
}

// Runs RapidJSON's parser over text with the handler make(parsed, literals, stream)
// returns and reports the first error it meets; done(handler, consumed, text) makes the
// result of a parse without error. The text is parsed as rewritten for RapidJSON (lone
// surrogate escapes, zero mantissas with huge exponents), at the same offsets.
template <class T, class Make, class Done>
Result<T> Parse(std::string_view text, const ReadOptions& options, Make&& make, Done&& done) {
  std::string fixed;
  if (FixLoneSurrogates(text, fixed)) text = fixed;
  std::string_view parsed = text;
  std::string zero_fixed;
  for (;;) {
    rapidjson::MemoryStream is(parsed.data(), parsed.size());
    auto handler = make(parsed, text, is);
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<kParseFlags>(is, handler);
    if (!r) {
      if (handler.too_deep()) {
        return Fail(
            ReaderError(kTooDeep, r.Offset(), "nesting deeper than " + std::to_string(options.max_depth)));
      }
      if (handler.over_limit()) {
        return Fail(
            ReaderError(kTooLarge, r.Offset(),
                        "values take more than " + std::to_string(options.max_value_bytes) + " bytes"));
      }
      if (handler.number_too_big()) return Fail(ReaderError(kSyntaxError, r.Offset(), kNumberTooBig));
      // Rare: read again once with the zero exponents rewritten.
      if (r.Code() == rapidjson::kParseErrorNumberTooBig && parsed.data() == text.data() &&
          FixZeroExponents(text, zero_fixed)) {
        parsed = zero_fixed;
        continue;
      }
      // A NUL byte reads as the end of the input to RapidJSON; report it at its place.
      return Fail(ReaderError(kSyntaxError, r.Offset(), rapidjson::GetParseError_En(r.Code())));
    }
    return done(handler, is.Tell(), text);
  }
}

Result<FirstValue> ReadChecked(std::string_view text, const ReadOptions& options, bool first_only) {
  const size_t max_depth = DepthLimit(options);
  if (options.max_value_bytes != 0) {
    // Weighed before anything is built: a document over the limit (or with an error
    // before it gets there) costs no more than its text.
    auto weighed = Parse<bool>(
        text, options,
        [&](std::string_view, std::string_view, rapidjson::MemoryStream&) {
          return Weigher(max_depth, options.max_value_bytes);
        },
        [](Weigher&, size_t, std::string_view) -> Result<bool> { return true; });
    if (!weighed) return std::unexpected(weighed.error());
  }
  return Parse<FirstValue>(
      text, options,
      [&](std::string_view parsed, std::string_view literals, rapidjson::MemoryStream& is) {
        return Builder(parsed, literals, is, max_depth, options.max_value_bytes);
      },
      [&](Builder& builder, size_t consumed, std::string_view read) {
        return Finish(FirstValue{builder.TakeRoot(), consumed}, read, options, first_only);
      });
}

struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return NumberFits(s, n); }
};

bool ValidText(std::string_view text) {
  rapidjson::MemoryStream is(text.data(), text.size());
  NullHandler h;
  rapidjson::Reader reader;
  if (!reader.Parse<kParseFlags>(is, h)) return false;
  size_t end = is.Tell();
  while (end < text.size() && IsJsonSpace(text[end])) ++end;
  return end == text.size();
}

Result<FirstValue> ReadImpl(std::string_view text, const ReadOptions& options, bool first_only) {
  if (auto st = CheckSize(text, options); !st) return std::unexpected(st.error());
  // Well-formed input takes the direct reader; anything it declines (errors included) is
  // read again by the reader that owns the error texts.
  if (auto direct = internal::ReadDirect(text, DepthLimit(options), options.max_value_bytes)) {
    return Finish(std::move(*direct), text, options, first_only);
  }
  return ReadChecked(text, options, first_only);
}

}  // namespace

namespace internal {

Result<FirstValue> ReadOnRapidJson(std::string_view text, const ReadOptions& options, bool first_only) {
  if (auto st = CheckSize(text, options); !st) return std::unexpected(st.error());
  return ReadChecked(text, options, first_only);
}

}  // namespace internal

// A pass over a long text offers other work its turn (base::ComputePoint) once in so many bytes.
constexpr size_t kBytesBetweenTurns = 64 * 1024;

Status CheckValueLimit(std::string_view text, size_t max_value_bytes, size_t max_depth) {
  if (max_value_bytes == 0 || text.size() <= max_value_bytes / kMostValueBytesPerTextByte) return {};
  const ReadOptions options{.max_depth = max_depth, .max_value_bytes = max_value_bytes};
  if (auto st = CheckSize(text, options); !st) return st;
  // One quick pass decides most texts by a bound: the first pass's places and containers,
  // and for the strings, names and literals at most their bytes, two more for each byte
  // from 0x80 on (an invalid one is kept as three) and a block for each (a value has two
  // at most, its name and itself). Only a text near or over the limit, or one the first
  // pass declines, is weighed to the byte.
  if (auto w = internal::WeighStructure(text, DepthLimit(options), max_value_bytes)) {
    size_t high = 0;
    for (size_t at = 0; at < text.size(); at += kBytesBetweenTurns) {
      base::ComputePoint();  // a long text: other work may come first
      for (const char c : text.substr(at, kBytesBetweenTurns)) high += static_cast<unsigned char>(c) >> 7;
    }
    constexpr size_t kPerText = internal::TextCharge(16) - 16;  // a long text's charge beyond its bytes
    const size_t bound = w->places + text.size() + 2 * high + 2 * kPerText * w->values;
    if (bound <= max_value_bytes) return {};
  }
  auto weighed = Parse<bool>(
      text, options,
      [&](std::string_view, std::string_view, rapidjson::MemoryStream&) {
        return Weigher(DepthLimit(options), max_value_bytes);
      },
      [](Weigher&, size_t, std::string_view) -> Result<bool> { return true; });
  if (!weighed && weighed.error().code() == kTooLarge) return std::unexpected(weighed.error());
  return {};
}

Result<Value> Read(std::string_view text, const ReadOptions& options) {
  auto r = ReadImpl(text, options, options.first_value_only);
  if (!r) return std::unexpected(r.error());
  return std::move(r->value);
}

Result<FirstValue> ReadFirst(std::string_view text, const ReadOptions& options) {
  return ReadImpl(text, options, true);
}

bool IsValid(std::string_view text) {
  std::string fixed;
  if (FixLoneSurrogates(text, fixed)) text = fixed;
  if (ValidText(text)) return true;
  std::string zero_fixed;
  return FixZeroExponents(text, zero_fixed) && ValidText(zero_fixed);
}

}  // namespace base::json
