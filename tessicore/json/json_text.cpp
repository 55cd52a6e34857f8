#include "tessicore/json/json_text.h"

namespace tessicore::json {

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonQuoted(out, text);
  return out;
}

void AppendJsonQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string WrapText(std::string_view prefix, std::string&& body, std::string_view suffix) {
  const size_t size = prefix.size() + body.size() + suffix.size();
  if (body.capacity() >= size) {
    body.insert(0, prefix);
    body.append(suffix);
    return std::move(body);
  }
  std::string out;
  out.reserve(size);
  out.append(prefix).append(body).append(suffix);
  std::string().swap(body);
  return out;
}

bool IsJsonContainerText(std::string_view text) {
  return !text.empty() && (text.front() == '{' || text.front() == '[');
}

namespace {
void WriteKey(std::string& out, std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  AppendJsonQuoted(out, key);
  out.push_back(':');
}
}  // namespace

void WriteJsonStringMember(std::string& out, std::string_view key, std::string_view value, bool& first) {
  WriteKey(out, key, first);
  AppendJsonQuoted(out, value);
}

void AppendJsonValueText(std::string& out, std::string_view value) {
  if (IsJsonContainerText(value)) {
    out += value;
  } else {
    AppendJsonQuoted(out, value);
  }
}

void WriteJsonValueMember(std::string& out, std::string_view key, std::string_view value, bool& first) {
  WriteKey(out, key, first);
  AppendJsonValueText(out, value);
}

}  // namespace tessicore::json
