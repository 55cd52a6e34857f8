// URI references and JSON pointers as schema identifiers use them: RFC 3986 resolution
// against a base, fragments and pointer lookup inside one document.
//   auto abs = uri::Resolve("http://x.org/a/b.json", "c.json#/$defs/n");  // "http://x.org/a/c.json#/$defs/n"
//   auto [doc, frag] = uri::SplitFragment(*abs);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace base::jsonschema::uri {

struct Split {
  std::string uri;       // without the fragment
  std::string fragment;  // without the '#'
};
Split SplitFragment(std::string_view u);

// The reference resolved against base; nullopt when base cannot be a base for it (a URN
// has no path to resolve a relative path against). An empty base leaves ref as written.
std::optional<std::string> Resolve(std::string_view base, std::string_view ref);

// One pointer token with '~' and '/' escaped.
std::string EscapeToken(std::string_view t);

// Follows a JSON pointer ("" or "/a/0"); nullptr when it names nothing.
const base::json::Value* FollowPointer(const base::json::Value& root, std::string_view pointer);

}  // namespace base::jsonschema::uri
