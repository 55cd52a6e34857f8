// Conventions every sealed record of the video-production pipeline follows: the standard
// seal and its check (over the one record JSON form of base/json), strict contract
// decoding, identifiers, list checks, the routing- and secret-key searches and the aspect
// ratio. Validators of the video records are written on these.
//   if (!workflow::ValidVideoProductionID(req.request_id)) return base::Fail("..._identity_invalid");
//   if (auto st = workflow::UniqueNonEmpty("video_production_request_outputs", outs); !st) return st;
//   auto sealed = workflow::SealContentHash(record, kRecordHash);   // contenthash.h
#pragma once

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/contenthash.h"
#include "workflow/definition.h"

namespace workflow {

// An unmarked list of a video record: absent (written null) and empty (written []) are
// different values and give different hashes.
template <class T>
using VideoList = std::optional<std::vector<T>>;
using VideoStrings = VideoList<std::string>;

// The items of a list that may be absent; an absent list has none.
template <class T>
const std::vector<T>& Items(const VideoList<T>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}
template <class T>
const std::vector<T>& Items(const std::vector<T>& list) {
  return list;
}

// Stable sort by key, ties broken on each element's own contract JSON bytes, so equal
// keys never leave the order (and so a seal) to the order the list arrived in. key
// returns something ordered with < (a string, or a tuple of them: byte order).
template <class T, class KeyFn>
void SortVideoRecords(std::vector<T>& items, KeyFn key) {
  std::vector<std::string> bytes;
  bytes.reserve(items.size());
  for (const T& item : items) {
    auto b = base::json::Encode(item);
    bytes.push_back(b ? std::move(*b) : std::string());
  }
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::ranges::stable_sort(order, [&](size_t a, size_t b) {
    auto ka = key(items[a]);
    auto kb = key(items[b]);
    if (ka < kb) return true;
    if (kb < ka) return false;
    return bytes[a] < bytes[b];
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}
template <class T, class KeyFn>
void SortVideoRecords(VideoList<T>& items, KeyFn key) {
  if (items) SortVideoRecords(*items, key);
}

// --- identifiers, vocabularies, lists ---

// After surrounding white space is removed: an ASCII letter or digit, then any number of
// ASCII letters, digits, '.', '_' and '-'. No length limit.
bool ValidVideoProductionID(std::string_view value);

// The value, exactly as written, is one of the words.
bool InVocabulary(std::string_view value, std::initializer_list<std::string_view> words);
// The value, trimmed, is one of the words.
bool InVocabularyTrimmed(std::string_view value, std::initializer_list<std::string_view> words);

// Each trimmed item is non-blank ("<code>_empty") and differs exactly from every earlier
// trimmed item ("<code>_duplicate:<trimmed item>"). An absent or empty list passes.
[[nodiscard]] base::Status UniqueNonEmpty(std::string_view code, const std::vector<std::string>& values);
[[nodiscard]] base::Status UniqueNonEmpty(std::string_view code, const VideoStrings& values);

// Trimmed, non-blank, de-duplicated, ascending byte order; always a list, possibly empty.
std::vector<std::string> UniqueSortedStrings(const std::vector<std::string>& values);
std::vector<std::string> UniqueSortedStrings(const VideoStrings& values);

// Both lists hold the same texts the same number of times (exact, case-sensitive, no
// trimming); an absent list equals an empty one.
bool EqualStringSets(const VideoStrings& left, const VideoStrings& right);

// "W:H", each a base-10 signed 64-bit integer in 1..9999 (sign and leading zeros
// allowed, no blanks around the colon), in lowest terms; the whole text is trimmed first.
bool ValidVideoAspectRatio(std::string_view value);

// The source media types: video, image, audio, text, project, package (exact text).
bool IsVideoSourceMediaType(std::string_view value);

// --- exact lexemes of a catalogue that stands as authority ---

// No white space at either end, and a production identifier.
bool ValidExactVideoApplicationPolicyID(std::string_view value);
// No white space at either end, and a content reference.
bool ValidExactVideoApplicationPolicyHash(std::string_view value);
// No white space at either end, and exactly one of the words.
bool ExactVideoApplicationPolicyValue(std::string_view value, std::initializer_list<std::string_view> words);
// Set, and held with offset zero.
bool IsCanonicalVideoApplicationPolicyUTCTimestamp(const base::Timestamp& t);

// --- forbidden keys ---

// Depth first over a decoded value: the first object key that, trimmed and lowered, is
// one of model, secret, endpoint, provider, model_ref, secret_ref, adapter_ref,
// provider_id, provider_ref, executor_type, execution_target, execution_target_ref;
// "" when there is none. Only keys count. The walk is iterative.
std::string ForbiddenRoutingField(const base::json::Value& value);
// The search over each object in list order: "video_production_manifest_routing_field_forbidden:<key>".
[[nodiscard]] base::Status RejectRoutingAuthority(const std::vector<base::json::Object>& values);

// The same walk with token, secret, api_key, password, credential, secret_ref and
// credential_value.
std::string ForbiddenSecretLikeField(const base::json::Value& value);
// A typed record is searched by its JSON keys: written, read back, then walked. A
// record that cannot be written holds no key the search could name.
template <class T>
requires base::json::JsonRecord<T> std::string ForbiddenSecretLikeField(const T& record) {
  auto value = base::json::ToValue(record);
  return value ? ForbiddenSecretLikeField(*value) : std::string();
}

// --- strict contract decoding ---

// Exactly one JSON value, at most kMaxJsonDepth levels deep, into target: exact key
// match first, then one without regard to letter case (the record declares
// CaseInsensitive()); an unknown key, a wrong type, a fraction or exponent in an integer
// field or a bad time fail; the last of repeated keys wins; null leaves a field unset;
// text after the value fails with "contract_json_trailing_value". Errors are the
// reader's and decoder's own.
template <class T>
[[nodiscard]] base::Status DecodeStrictContractJSON(std::string_view raw, T& target) {
  base::json::DecodeOptions options;
  options.members = base::json::Members::kStrict;
  options.read.contract = true;
  options.read.max_depth = kMaxJsonDepth;
  return base::json::DecodeInto(raw, target, options);
}

// Strict decoding whose every failure is the record's own code (no reader text reaches
// a peer).
template <class T>
[[nodiscard]] base::Result<T> DecodeVideoContract(std::string_view raw, std::string_view code) {
  T out{};
  if (auto st = DecodeStrictContractJSON(raw, out); !st) return base::Fail(code);
  return out;
}

// --- the standard seal ---
// Sealers and seal checks use ContentHashRule (contenthash.h) with the record form:
// SealContentHash for the sealed canonical copy, VerifyContentHash with only the
// mismatch code for the check (a reseal compared byte for byte, without trimming).

}  // namespace workflow
