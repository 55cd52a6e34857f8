// The owned copy of an element array that the key-value pairs and PDUs hold.
//   value.words = ArrayCopy(other.value.words, n);  // null for none
#pragma once

#include <algorithm>
#include <cstdint>

namespace legacy::xmbs {

// A new[] copy of the n elements at from; null when n is 0 or from is null.
template <class T>
T* ArrayCopy(const T* from, uint32_t n) {
  if (n == 0 || from == nullptr) return nullptr;
  T* out = new T[n];
  std::copy(from, from + n, out);
  return out;
}

}  // namespace legacy::xmbs
