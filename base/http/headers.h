// HTTP header lists shared by the server and the client: entries keep the order and
// the spelling they were given in, lookups ignore letter case in names.
//   base::http::Headers h;
//   h.Add("Content-Type", "application/json");
//   h.Get("content-type");  // "application/json"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

// True when the two header names are equal ignoring ASCII letter case.
[[nodiscard]] bool HeaderNameEquals(std::string_view a, std::string_view b);

// True for a character of an HTTP token (a header name, a transfer coding).
[[nodiscard]] bool IsTokenChar(char c);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends an entry; earlier entries of the same name stay.
  void Add(std::string name, std::string value);
  // Replaces every entry of this name by one entry at the place of the first one
  // (or at the end when there was none).
  void Set(std::string name, std::string value);
  // Removes every entry of this name.
  void Remove(std::string_view name);

  // The value of the first entry of this name, or "" when there is none.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  // How many entries have this name: a credential sent twice is not one credential.
  [[nodiscard]] std::size_t Count(std::string_view name) const;
  // Every value of this name, in order.
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;

  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace base::http
