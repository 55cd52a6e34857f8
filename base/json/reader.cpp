#include "base/json/reader.h"

#include <algorithm>
#include <cmath>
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

class Builder {
 public:
  // literals: the text number literals are taken from, at the same offsets as in text.
  Builder(std::string_view text, std::string_view literals, rapidjson::MemoryStream& is, size_t max_depth)
      : text_(text), literals_(literals), is_(is), max_depth_(max_depth) {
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
    return Add(Value(std::move(num)), ScalarBegin());
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add(Value(FixUtf8(s, n)), ScalarBegin()); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    frames_.back().key = FixUtf8(s, n);
    last_end_ = is_.Tell();
    return true;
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
  };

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
    // The iterative parser reports a bracket before it takes it from the stream.
    const size_t at = is_.Tell();
    frames_.push_back(
        Frame{is_object, static_cast<uint32_t>(at), is_object ? members_.size() : items_.size(), {}, {}});
    last_end_ = at + 1;
    return true;
  }

  bool End() {
    Frame& f = frames_.back();
    const uint32_t begin = f.begin;
    const size_t start = f.start;
    const bool is_object = f.is_object;
    frames_.pop_back();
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

  bool Add(Value v, uint32_t begin) { return Add(std::move(v), begin, is_.Tell()); }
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

Result<FirstValue> ReadChecked(std::string_view text, const ReadOptions& options, bool first_only) {
  std::string fixed;
  if (FixLoneSurrogates(text, fixed)) text = fixed;
  const size_t max_depth = DepthLimit(options);
  std::string_view parsed = text;
  std::string zero_fixed;
  for (;;) {
    rapidjson::MemoryStream is(parsed.data(), parsed.size());
    Builder builder(parsed, text, is, max_depth);
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<kParseFlags>(is, builder);
    if (!r) {
      if (builder.too_deep()) {
        return Fail(
            ReaderError(kTooDeep, r.Offset(), "nesting deeper than " + std::to_string(options.max_depth)));
      }
      if (builder.number_too_big()) return Fail(ReaderError(kSyntaxError, r.Offset(), kNumberTooBig));
      // Rare: read again once with the zero exponents rewritten.
      if (r.Code() == rapidjson::kParseErrorNumberTooBig && parsed.data() == text.data() &&
          FixZeroExponents(text, zero_fixed)) {
        parsed = zero_fixed;
        continue;
      }
      // A NUL byte reads as the end of the input to RapidJSON; report it at its place.
      return Fail(ReaderError(kSyntaxError, r.Offset(), rapidjson::GetParseError_En(r.Code())));
    }
    return Finish(FirstValue{builder.TakeRoot(), is.Tell()}, text, options, first_only);
  }
}

struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return std::isfinite(Number::FromText(std::string(s, n)).AsDouble());
  }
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
  if (auto direct = internal::ReadDirect(text, DepthLimit(options))) {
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
