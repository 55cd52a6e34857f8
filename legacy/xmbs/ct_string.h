// XMBS_CTstring: the runtime's own narrow text. Its buffer is never null (the empty
// string is one NUL byte) and every assignment allocates exactly the size needed.
//   XMBS_CTstring name("station");  name += '1';  if (name == "station1") ...
#pragma once

#include <cstddef>
#include <cstdint>

namespace legacy::xmbs {

class XMBS_CTstring {
 public:
  XMBS_CTstring();
  XMBS_CTstring(const char* text);  // NOLINT: implicit like the text it holds
  XMBS_CTstring(const XMBS_CTstring& other);
  XMBS_CTstring(XMBS_CTstring&& other) noexcept;
  XMBS_CTstring(const XMBS_CTstring& a, const XMBS_CTstring& b);
  XMBS_CTstring(const XMBS_CTstring& a, const char* b);
  XMBS_CTstring(const char* a, const XMBS_CTstring& b);
  virtual ~XMBS_CTstring();

  XMBS_CTstring& operator=(const XMBS_CTstring& other);
  XMBS_CTstring& operator=(XMBS_CTstring&& other) noexcept;
  XMBS_CTstring& operator=(const char* text);
  XMBS_CTstring& operator+=(char c);
  XMBS_CTstring& operator+=(const XMBS_CTstring& other);

  // Assigns len bytes (which may hold no NUL); used by the frame reader.
  void Assign(const char* data, size_t len);

  bool operator==(const XMBS_CTstring& other) const;
  bool operator==(const char* text) const;
  bool operator!=(const XMBS_CTstring& other) const { return !(*this == other); }
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator<(const XMBS_CTstring& other) const;
  bool operator>(const XMBS_CTstring& other) const;

  const char* c_str() const { return text_ != nullptr ? text_ : ""; }
  uint32_t GetLength() const;
  bool IsEmpty() const { return GetLength() == 0; }

 private:
  void Set(const char* a, size_t alen, const char* b, size_t blen);

  char* text_;
};

}  // namespace legacy::xmbs
