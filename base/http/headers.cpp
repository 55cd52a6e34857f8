/*
 * Keeps header fields in one flat vector and answers each lookup with a linear scan through
 * HeaderNameEquals, so repeated names and their order survive. Token characters come from a table
 * built at compile time.
 */
#include "base/http/headers.h"

#include <algorithm>
#include <array>

namespace base::http {

namespace {
// Folds ASCII only and ignores the locale; bytes above 127 pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters of an HTTP token, by byte value.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace

// The cast keeps the index within 0 to 255 where char is signed.
bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return HeaderNameEquals(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // name has been moved from by now, so the comparisons below need the stored copy. It stays put
  // because remove_if starts one entry later. Setting "a" to 9 in A:1, B:2, a:3 leaves a:9, B:2.
  const std::string& kept = first->first;
  auto tail = std::remove_if(first + 1, entries_.end(),
                             [&](const Entry& e) { return HeaderNameEquals(e.first, kept); });
  entries_.erase(tail, entries_.end());
}

void Headers::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return HeaderNameEquals(e.first, name); });
}

// The view points into the stored entry, so changing the list can invalidate it. An empty value
// looks the same as a missing header; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (HeaderNameEquals(e.first, name)) return e.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return HeaderNameEquals(e.first, name); });
}

std::size_t Headers::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](const Entry& e) { return HeaderNameEquals(e.first, name); }));
}

// Returns copies, which stay valid when the list changes later.
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (HeaderNameEquals(e.first, name)) out.push_back(e.second);
  }
  return out;
}

}  // namespace base::http
