#include "tessicore/json/flat_fields.h"

#include <optional>

#include "tessicore/json/json_text.h"

namespace tessicore::json {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

// Position just past the key's colon, or npos. The broker variant needs the colon
// right after the quoted key; the others take the first colon after it.
size_t FindValueStart(std::string_view body, std::string_view key, FieldVariant variant) {
  std::string needle = JsonQuote(key);
  if (variant == FieldVariant::kBroker) needle.push_back(':');
  if (body.size() < needle.size()) return std::string_view::npos;
  const size_t at = body.find(needle);
  if (at == std::string_view::npos) return at;
  if (variant == FieldVariant::kBroker) return at + needle.size();
  const size_t colon = body.find(':', at + needle.size());
  return colon == std::string_view::npos ? colon : colon + 1;
}

}  // namespace

std::string ExtractJsonStringField(std::string_view body, std::string_view key, FieldVariant variant) {
  size_t pos = FindValueStart(body, key, variant);
  if (pos == std::string_view::npos) return {};
  if (variant == FieldVariant::kBroker) {
    pos = body.find_first_not_of(kWhiteSpace, pos);
    if (pos == std::string_view::npos || body[pos] != '"') return {};
  } else {
    pos = body.find('"', pos);
    if (pos == std::string_view::npos) return {};
  }
  std::string value;
  for (size_t i = pos + 1; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return value;
    if (c == '\\') {
      if (++i >= body.size()) break;
      c = body[i];
      if (variant == FieldVariant::kHttp) {
        if (c == 'n')
          c = '\n';
        else if (c == 'r')
          c = '\r';
        else if (c == 't')
          c = '\t';
      }
    }
    value.push_back(c);
  }
  return {};
}

namespace {

struct TextSpan {
  size_t begin = 0;
  size_t size = 0;
};

// Where the raw value of the key lies in the body; nothing when not found or not closed.
std::optional<TextSpan> FindJsonRawField(std::string_view body, std::string_view key, FieldVariant variant) {
  size_t start = FindValueStart(body, key, variant);
  if (start == std::string_view::npos) return std::nullopt;
  start = body.find_first_not_of(kWhiteSpace, start);
  if (start == std::string_view::npos) return std::nullopt;
  const char open = body[start];
  if (open != '{' && (open != '[' || variant == FieldVariant::kSocket)) return std::nullopt;
  const char close = open == '{' ? '}' : ']';
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\' && (in_string || variant != FieldVariant::kBroker)) {
      escaped = true;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == open) {
        ++depth;
      } else if (c == close && --depth == 0) {
        return TextSpan{start, i - start + 1};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ExtractJsonRawField(std::string_view body, std::string_view key, FieldVariant variant) {
  const auto found = FindJsonRawField(body, key, variant);
  if (!found) return "{}";
  return std::string(body.substr(found->begin, found->size));
}

std::string TakeJsonRawField(std::string&& body, std::string_view key, FieldVariant variant) {
  const auto found = FindJsonRawField(body, key, variant);
  if (!found) {
    std::string().swap(body);
    return "{}";
  }
  body.resize(found->begin + found->size);
  body.erase(0, found->begin);
  return std::move(body);
}

}  // namespace tessicore::json
