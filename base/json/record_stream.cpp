#include "base/json/record_stream.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/json/utf8_internal.h"
#include "base/json/writer.h"
#include "base/thread_runner.h"

namespace base::json {

// --- writing in pieces ---

PieceBuffer::PieceBuffer(const PieceWriter& write, size_t piece)
    : write_(write), piece_(std::max<size_t>(piece, 1)) {
  // Most forms are small: the buffer grows to the piece size only for those that are not.
  out_.reserve(std::min<size_t>(piece_, 1024) + 256);
}

Status PieceBuffer::Flush() {
  if (out_.empty()) return {};
  auto st = write_(out_);
  out_.clear();
  return st;
}

Status PieceBuffer::AppendValue(const Value& v) {
  if (const Object* o = v.IfObject()) return AppendObject(*o);
  const Array* a = v.IfArray();
  if (!a) return ::base::json::AppendValue(out_, v);
  out_.push_back('[');
  for (size_t i = 0; i < a->size(); ++i) {
    if (i) out_.push_back(',');
    if (auto st = AppendValue((*a)[i]); !st) return st;
    if (auto st = Spill(); !st) return st;
  }
  out_.push_back(']');
  return {};
}

Status PieceBuffer::AppendObject(const Object& o) {
  // A large document is a long computation: other work may come first between its parts.
  base::ComputePoint();
  const auto& ms = o.members();
  // The writer's order: ascending keys, its members as they stand when they already are.
  bool sorted = true;
  for (size_t i = 1; i < ms.size() && sorted; ++i) sorted = ms[i - 1].key < ms[i].key;
  std::array<const Member*, 16> small;
  std::vector<const Member*> big;
  const Member** order = small.data();
  if (!sorted) {
    if (ms.size() > small.size()) {
      big.resize(ms.size());
      order = big.data();
    }
    for (size_t i = 0; i < ms.size(); ++i) order[i] = &ms[i];
    std::sort(order, order + ms.size(), [](const Member* a, const Member* b) { return a->key < b->key; });
    // Keys that repeat are in whatever order the writer's own sort leaves them: such an
    // object is the writer's to write, whole.
    for (size_t i = 1; i < ms.size(); ++i) {
      if (order[i - 1]->key == order[i]->key) return ::base::json::AppendObject(out_, o);
    }
  }
  out_.push_back('{');
  for (size_t i = 0; i < ms.size(); ++i) {
    const Member& m = sorted ? ms[i] : *order[i];
    if (i) out_.push_back(',');
    AppendString(out_, m.key);
    out_.push_back(':');
    if (auto st = AppendValue(m.value); !st) return st;
    if (auto st = Spill(); !st) return st;
  }
  out_.push_back('}');
  return {};
}

Status AppendValueInPieces(const Value& v, const PieceWriter& write, size_t piece) {
  PieceBuffer buf(write, piece);
  if (auto st = buf.AppendValue(v); !st) return st;
  return buf.Flush();
}

// --- telling a text to be a record's form ---

namespace detail {

namespace {

bool IsFormDigit(char c) { return c >= '0' && c <= '9'; }

// An integer literal of at most 15 digits is written as itself (AppendNumber).
constexpr size_t kFormDigitsAsRead = 15;

}  // namespace

bool FormScanner::Take(char c) {
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

bool FormScanner::Word(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool FormScanner::TakeField(std::string_view name, bool first) {
  const std::string_view rest = text_.substr(pos_);
  const size_t comma = first ? 0 : 1;
  if (rest.size() < comma + name.size() + 3 || (!first && rest[0] != ',') || rest[comma] != '"' ||
      rest.substr(comma + 1, name.size()) != name || rest[comma + 1 + name.size()] != '"' ||
      rest[comma + 2 + name.size()] != ':') {
    return false;
  }
  pos_ += comma + name.size() + 3;
  return true;
}

bool FormScanner::StringToken(std::string_view& decoded, std::string& scratch, bool& in_scratch) {
  in_scratch = false;
  if (!Take('"')) return false;
  const size_t begin = pos_;
  const size_t n = text_.size();
  bool escaped = false;
  size_t i = begin;
  for (;;) {
    if (i >= n) return false;
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c == '\\') {
      // Checked below against the writer, with the reader's own reading of it.
      escaped = true;
      i += 2;
      continue;
    }
    // Raw control bytes are the reader's errors; the writer escapes the rest.
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Not UTF-8 reads as U+FFFD, and U+2028/U+2029 are written escaped.
    const size_t len = internal::Utf8SeqLen(text_, i);
    if (len == 0 || (len == 3 && c == 0xE2 && static_cast<unsigned char>(text_[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text_[i + 2]) & 0xFE) == 0xA8)) {
      return false;
    }
    i += len;
  }
  pos_ = i + 1;
  if (!escaped) {
    decoded = text_.substr(begin, i - begin);
    return true;
  }
  const std::string_view token = text_.substr(begin - 1, pos_ - begin + 1);
  auto read = Read(token);
  if (!read || !read->IsString()) return false;
  std::string written;
  written.reserve(token.size());
  AppendString(written, read->AsString());
  if (written != token) return false;
  scratch = std::move(read->AsString());
  decoded = scratch;
  in_scratch = true;
  return true;
}

bool FormScanner::String(bool& empty) {
  std::string scratch;
  std::string_view decoded;
  bool in_scratch = false;
  if (!StringToken(decoded, scratch, in_scratch)) return false;
  empty = decoded.empty();
  return true;
}

// An integer field's literal: what the integer decoder takes (no fraction, no exponent)
// in the form AppendInt writes (no "-0").
std::optional<std::string_view> FormScanner::IntegerLiteral() {
  const size_t begin = pos_;
  const size_t n = text_.size();
  size_t i = pos_;
  if (i < n && text_[i] == '-') ++i;
  const size_t digits = i;
  if (i < n && text_[i] == '0') {
    ++i;
  } else {
    while (i < n && IsFormDigit(text_[i])) ++i;
  }
  if (i == digits || (i < n && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E'))) return std::nullopt;
  const std::string_view literal = text_.substr(begin, i - begin);
  if (literal == "-0") return std::nullopt;
  pos_ = i;
  return literal;
}

bool FormScanner::Signed(int64_t lo, int64_t hi, bool& empty) {
  const auto literal = IntegerLiteral();
  if (!literal) return false;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(literal->data(), literal->data() + literal->size(), v);
  if (ec != std::errc() || end != literal->data() + literal->size() || v < lo || v > hi) return false;
  empty = v == 0;
  return true;
}

bool FormScanner::Unsigned(uint64_t hi, bool& empty) {
  if (pos_ < text_.size() && text_[pos_] == '-') return false;
  const auto literal = IntegerLiteral();
  if (!literal) return false;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(literal->data(), literal->data() + literal->size(), v);
  if (ec != std::errc() || end != literal->data() + literal->size() || v > hi) return false;
  empty = v == 0;
  return true;
}

bool FormScanner::Bool(bool& empty) {
  if (Word("true")) {
    empty = false;
    return true;
  }
  empty = true;
  return Word("false");
}

bool FormScanner::Null() { return Word("null"); }

// A number literal (JSON's grammar) of a free-form value, which the writer writes as
// itself once read.
bool FormScanner::FreeNumber() {
  const size_t begin = pos_;
  const size_t n = text_.size();
  size_t i = pos_;
  if (i < n && text_[i] == '-') ++i;
  const size_t int_begin = i;
  if (i < n && text_[i] == '0') {
    ++i;
  } else {
    while (i < n && IsFormDigit(text_[i])) ++i;
  }
  if (i == int_begin) return false;
  const size_t int_digits = i - int_begin;
  bool plain = true;
  if (i < n && text_[i] == '.') {
    plain = false;
    const size_t d = ++i;
    while (i < n && IsFormDigit(text_[i])) ++i;
    if (i == d) return false;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    plain = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    const size_t d = i;
    while (i < n && IsFormDigit(text_[i])) ++i;
    if (i == d) return false;
  }
  pos_ = i;
  if (plain && int_digits <= kFormDigitsAsRead) return true;
  // Anything else is written as the shortest form of its double.
  const std::string_view literal = text_.substr(begin, i - begin);
  std::string written;
  if (auto st = AppendNumber(written, Number::FromText(std::string(literal))); !st) return false;
  return written == literal;
}

bool FormScanner::FreeValue(size_t depth, bool& null) {
  null = false;
  if (pos_ >= text_.size()) return false;
  bool empty = false;
  switch (text_[pos_]) {
    case '{':
      return FreeObject(depth, empty);
    case '[':
      return FreeArray(depth);
    case '"':
      return String(empty);
    case 't':
      return Word("true");
    case 'f':
      return Word("false");
    case 'n':
      null = true;
      return Word("null");
    default:
      return FreeNumber();
  }
}

bool FormScanner::FreeArray(size_t depth) {
  if (!Nests(depth) || !Take('[')) return false;
  if (Take(']')) return true;
  for (;;) {
    bool null = false;
    if (!FreeValue(depth + 1, null)) return false;
    if (Take(',')) continue;
    return Take(']');
  }
}

bool FormScanner::FreeObject(size_t depth, bool& empty) {
  if (!Nests(depth) || !Take('{')) return false;
  empty = Take('}');
  if (empty) return true;
  // The previous member's name, to hold the names to ascending byte order (the writer's
  // order; a name that repeats reads as one member).
  std::string previous_owned, scratch;
  std::string_view previous;
  for (bool first = true;; first = false) {
    std::string_view name;
    bool in_scratch = false;
    if (!StringToken(name, scratch, in_scratch)) return false;
    if (!first && !(previous < name)) return false;
    if (in_scratch) {
      previous_owned.swap(scratch);
      previous = previous_owned;
    } else {
      previous = name;
    }
    bool null = false;
    if (!Take(':') || !FreeValue(depth + 1, null)) return false;
    if (Take(',')) continue;
    return Take('}');
  }
}

}  // namespace detail

}  // namespace base::json
