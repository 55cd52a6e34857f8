/*
 * Checks and normalises the identifiers, string lists, aspect ratios, timestamps and JSON keys
 * that video records carry. The general checks ignore white space around a value, while the
 * application-policy checks first refuse it and then reuse the same tests. HasEdgeSpace serves
 * both: it picks the path that trims or rejects the value outright. The two forbidden-key searches
 * share one tree walk, FirstKey, and differ only in their key table. No function keeps changeable
 * state between calls, so they can be called in any order.
 */
#include "workflow/video/video_contract.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <set>

#include "base/text.h"

namespace workflow {
namespace {

namespace j = base::json;

bool IsIDStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IsIDChar(unsigned char c) { return IsIDStart(c) || c == '.' || c == '_' || c == '-'; }

// ASCII white space at either end is the common case; anything else goes through the
// Unicode trim.
bool HasEdgeSpace(std::string_view s) {
  if (s.empty()) return false;
  auto edge = [](unsigned char c) { return c <= ' ' || c >= 0x80; };
  // Bytes from 0x80 up count as possible edges because a non-ASCII space is encoded with such
  // bytes in UTF-8.
  if (!edge(static_cast<unsigned char>(s.front())) && !edge(static_cast<unsigned char>(s.back())))
    return false;
  // Trimming only removes text, so a changed length proves edge space. A word ending in "é"
  // reaches this line too, but keeps its length and gives false.
  return base::TrimSpace(s).size() != s.size();
}

bool IsPatternID(std::string_view s) {
  if (s.empty() || !IsIDStart(static_cast<unsigned char>(s[0]))) return false;
  // Starting at the second character is valid because the empty case has already returned. "9.a"
  // passes, ".a" does not.
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return IsIDChar(static_cast<unsigned char>(c)); });
}

constexpr std::string_view kRoutingKeys[] = {"model",         "secret",           "endpoint",
                                             "provider",      "model_ref",        "secret_ref",
                                             "adapter_ref",   "provider_id",      "provider_ref",
                                             "executor_type", "execution_target", "execution_target_ref"};
constexpr std::string_view kSecretKeys[] = {"token",      "secret",     "api_key",         "password",
                                            "credential", "secret_ref", "credential_value"};

// Iterative depth-first walk: objects by member, lists in order; the first key that,
// trimmed and lowered, is in keys.
template <size_t N>
std::string FirstKey(const j::Value& root, const std::string_view (&keys)[N]) {
  // The explicit stack keeps deeply nested input from using up the call stack. It holds pointers
  // into root, so the tree must not change during the walk.
  std::vector<const j::Value*> stack{&root};
  while (!stack.empty()) {
    const j::Value* v = stack.back();
    stack.pop_back();
    if (const j::Object* o = v->IfObject()) {
      for (const j::Member& m : *o) {
        std::string key = base::ToLowerASCII(base::TrimSpace(m.key));
        // All keys of an object are tested before any child is visited: with kSecretKeys,
        // {"a":{"token":1},"secret":2} gives "secret". The key comes back trimmed and lowered, not
        // as written.
        if (std::find(std::begin(keys), std::end(keys), key) != std::end(keys)) return key;
      }
      // Children pushed in reverse so that they are visited in member order.
      for (auto it = o->end(); it != o->begin();) {
        --it;
        stack.push_back(&it->value);
      }
    } else if (const j::Array* a = v->IfArray()) {
      for (auto it = a->rbegin(); it != a->rend(); ++it) stack.push_back(&*it);
    }
  }
  return {};
}

// A signed 64-bit decimal: optional sign, at least one digit, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t start = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    start = 1;
  }
  // from_chars accepts a leading '-' but not '+', so the sign is cut off here and only a minus is
  // put back.
  std::string_view digits = s.substr(start);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parse the magnitude with the sign so that the most negative value reads too.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone do not guarantee a fit: a number beyond 64 bits sets ec and is refused instead of
  // wrapping.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

bool ValidVideoProductionID(std::string_view value) {
  if (!HasEdgeSpace(value)) return IsPatternID(value);
  return IsPatternID(base::TrimSpace(value));
}

bool InVocabulary(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool InVocabularyTrimmed(std::string_view value, std::initializer_list<std::string_view> words) {
  if (!HasEdgeSpace(value)) return InVocabulary(value, words);
  return InVocabulary(base::TrimSpace(value), words);
}

bool IsVideoSourceMediaType(std::string_view value) {
  return InVocabulary(value, {"video", "image", "audio", "text", "project", "package"});
}

base::Status UniqueNonEmpty(std::string_view code, const std::vector<std::string>& values) {
  std::set<std::string, std::less<>> seen;
  for (const std::string& v : values) {
    std::string t = base::TrimSpace(v);
    if (t.empty()) return base::Fail(std::string(code) + "_empty");
    auto [it, inserted] = seen.insert(std::move(t));
    // After a failed insert, it points at the equal item already in the set. The message uses that
    // one because t was handed over with std::move. With code "x", {"a", " a "} gives
    // "x_duplicate:a".
    if (!inserted) return base::Fail(std::string(code) + "_duplicate:" + *it);
  }
  return base::Ok();
}

base::Status UniqueNonEmpty(std::string_view code, const VideoStrings& values) {
  return UniqueNonEmpty(code, Items(values));
}

std::vector<std::string> UniqueSortedStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    std::string t = HasEdgeSpace(v) ? base::TrimSpace(v) : v;
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> UniqueSortedStrings(const VideoStrings& values) {
  return UniqueSortedStrings(Items(values));
}

bool EqualStringSets(const VideoStrings& left, const VideoStrings& right) {
  std::vector<std::string> a = Items(left), b = Items(right);
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Comparing sorted copies respects repeats: {a,a,b} and {a,b,b} have equal sizes but still
  // differ.
  return a == b;
}

bool ValidVideoAspectRatio(std::string_view value) {
  const std::string trimmed = base::TrimSpace(value);
  const std::string_view s = trimmed;
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  auto w = ParseInt64(s.substr(0, colon));
  auto h = ParseInt64(s.substr(colon + 1));
  if (!w || !h) return false;
  if (*w < 1 || *w > 9999 || *h < 1 || *h > 9999) return false;
  // The range check above keeps zero and negatives away from gcd. "9:16" passes; "1080:1920" fails
  // because its gcd is 120.
  return std::gcd(*w, *h) == 1;
}

bool ValidExactVideoApplicationPolicyID(std::string_view value) {
  // The edge test is needed because ValidVideoProductionID alone would accept " a ".
  return !HasEdgeSpace(value) && ValidVideoProductionID(value);
}

bool ValidExactVideoApplicationPolicyHash(std::string_view value) {
  return !HasEdgeSpace(value) && ValidSHA256Ref(value);
}

bool ExactVideoApplicationPolicyValue(std::string_view value, std::initializer_list<std::string_view> words) {
  return !HasEdgeSpace(value) && InVocabulary(value, words);
}

bool IsCanonicalVideoApplicationPolicyUTCTimestamp(const base::Timestamp& t) {
  if (t.IsZero()) return false;
  auto text = t.FormatRFC3339Nano();
  auto utc = t.UTC().FormatRFC3339Nano();
  // A time that cannot be formatted gives false. One held at +08:00 fails even if it names the
  // same instant as a UTC time, since its text does not end in Z.
  return text && utc && text->ends_with('Z') && *text == *utc;
}

std::string ForbiddenRoutingField(const j::Value& value) { return FirstKey(value, kRoutingKeys); }

base::Status RejectRoutingAuthority(const std::vector<j::Object>& values) {
  for (const j::Object& o : values) {
    std::string key = ForbiddenRoutingField(j::Value(o));
    if (!key.empty()) return base::Fail("video_production_manifest_routing_field_forbidden:" + key);
  }
  return base::Ok();
}

std::string ForbiddenSecretLikeField(const j::Value& value) { return FirstKey(value, kSecretKeys); }

}  // namespace workflow
