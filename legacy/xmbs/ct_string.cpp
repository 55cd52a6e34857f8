/*
 * Builds, joins, assigns and compares NUL-terminated byte strings, each object owning one heap
 * array that its destructor frees. Copies, joins and appends go through Set, which allocates a
 * fresh array for the result, while moves swap the two pointers. The length is not stored but
 * found again by scanning for the first NUL, so asking for it costs time in proportion to the
 * text.
 */
#include "legacy/xmbs/ct_string.h"

#include <cstring>
#include <utility>

namespace legacy::xmbs {
namespace {
size_t Len(const char* s) { return s == nullptr ? 0 : std::strlen(s); }
}  // namespace

XMBS_CTstring::XMBS_CTstring() : text_(new char[1]{0}) {}
XMBS_CTstring::XMBS_CTstring(const char* text) : text_(nullptr) { Set(text, Len(text), nullptr, 0); }
XMBS_CTstring::XMBS_CTstring(const XMBS_CTstring& other) : text_(nullptr) {
  Set(other.c_str(), other.GetLength(), nullptr, 0);
}
// The source is left with the new one-byte array, so it remains a valid empty string.
XMBS_CTstring::XMBS_CTstring(XMBS_CTstring&& other) noexcept : text_(new char[1]{0}) {
  std::swap(text_, other.text_);
}
XMBS_CTstring::XMBS_CTstring(const XMBS_CTstring& a, const XMBS_CTstring& b) : text_(nullptr) {
  Set(a.c_str(), a.GetLength(), b.c_str(), b.GetLength());
}
XMBS_CTstring::XMBS_CTstring(const XMBS_CTstring& a, const char* b) : text_(nullptr) {
  Set(a.c_str(), a.GetLength(), b, Len(b));
}
XMBS_CTstring::XMBS_CTstring(const char* a, const XMBS_CTstring& b) : text_(nullptr) {
  Set(a, Len(a), b.c_str(), b.GetLength());
}
XMBS_CTstring::~XMBS_CTstring() { delete[] text_; }

// Either input may point into the current buffer, because both are copied before it is freed.
// Joining "ab" and "c" takes 2 + 1 + 1 = 4 bytes.
void XMBS_CTstring::Set(const char* a, size_t alen, const char* b, size_t blen) {
  char* fresh = new char[alen + blen + 1];
  if (alen != 0) std::memcpy(fresh, a, alen);
  if (blen != 0) std::memcpy(fresh + alen, b, blen);
  fresh[alen + blen] = 0;
  delete[] text_;
  text_ = fresh;
}

// A NUL inside data is copied but ends the text for every reader: "a\0b" with len 3 fills four
// bytes, yet GetLength gives 1.
void XMBS_CTstring::Assign(const char* data, size_t len) { Set(data, len, nullptr, 0); }

XMBS_CTstring& XMBS_CTstring::operator=(const XMBS_CTstring& other) {
  if (this != &other) Set(other.c_str(), other.GetLength(), nullptr, 0);
  return *this;
}
XMBS_CTstring& XMBS_CTstring::operator=(XMBS_CTstring&& other) noexcept {
  std::swap(text_, other.text_);
  return *this;
}
XMBS_CTstring& XMBS_CTstring::operator=(const char* text) {
  // A null text has length 0 and so makes the string empty.
  if (text != text_) Set(text, Len(text), nullptr, 0);
  return *this;
}
XMBS_CTstring& XMBS_CTstring::operator+=(char c) {
  Set(c_str(), GetLength(), &c, 1);
  return *this;
}
XMBS_CTstring& XMBS_CTstring::operator+=(const XMBS_CTstring& other) {
  if (!other.IsEmpty()) {
    XMBS_CTstring copy(other);  // other may be *this
    Set(c_str(), GetLength(), copy.c_str(), copy.GetLength());
  }
  return *this;
}

bool XMBS_CTstring::operator==(const XMBS_CTstring& other) const {
  return std::strcmp(c_str(), other.c_str()) == 0;
}
bool XMBS_CTstring::operator==(const char* text) const {
  return std::strcmp(c_str(), text == nullptr ? "" : text) == 0;
}
bool XMBS_CTstring::operator<(const XMBS_CTstring& other) const {
  return std::strcmp(c_str(), other.c_str()) < 0;
}
bool XMBS_CTstring::operator>(const XMBS_CTstring& other) const {
  return std::strcmp(c_str(), other.c_str()) > 0;
}
uint32_t XMBS_CTstring::GetLength() const { return static_cast<uint32_t>(Len(text_)); }

}  // namespace legacy::xmbs
