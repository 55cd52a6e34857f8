// Content hashes of sealed contracts, one rule for every sealing operation and its
// validating twin (workflow, robot, application and video contracts): a deep copy, its
// set-like lists in canonical order, its hash member emptied, written as record JSON (or
// canonical JSON), SHA-256, "sha256:" and 64 lower-case hex digits.
//   const workflow::ContentHashRule<Profile> kProfileHash{
//       .hash = [](Profile& p) -> std::string& { return p.content_hash; },
//       .canonicalize = [](Profile& p) { std::ranges::sort(p.gate_codes); }};
//   auto sealed = workflow::SealContentHash(profile, kProfileHash);
//   auto st = workflow::VerifyContentHash(received, kProfileHash, {.mismatch = "profile_hash_mismatch"});
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json/record.h"

namespace workflow {

inline constexpr std::string_view kContentHashPrefix = "sha256:";

// "sha256:" and 64 lower-case hex digits, surrounding white space accepted.
bool ValidSHA256Ref(std::string_view value);

// "sha256:" and the lower-case hex SHA-256 of exactly these bytes.
std::string ContentHashOfBytes(std::string_view bytes);

enum class HashForm { kRecordJSON, kCanonicalJSON };

template <class T>
struct ContentHashRule {
  // The hash member (as a rule `content_hash`).
  std::string& (*hash)(T&) = nullptr;
  // Puts the set-like lists into their canonical order; none when the contract has none.
  void (*canonicalize)(T&) = nullptr;
  HashForm form = HashForm::kRecordJSON;
  // Validation refuses lists out of canonical order instead of hashing a re-sorted copy.
  bool require_canonical_order = false;
};

// The error codes a contract names for its validating twin; an empty code skips that check.
struct ContentHashCodes {
  std::string_view malformed;     // the stated hash is not a content reference
  std::string_view out_of_order;  // a set-like list arrived out of canonical order
  std::string_view mismatch;      // the recomputed hash differs from the stated one
};

// Digest of a record without a hash member: its record JSON, hashed.
template <class T>
[[nodiscard]] base::Result<std::string> HashRecordJSON(const T& record) {
  auto bytes = base::json::Encode(record);
  if (!bytes) return std::unexpected(bytes.error());
  return ContentHashOfBytes(*bytes);
}

template <class T>
[[nodiscard]] base::Result<std::string> HashCanonicalJSON(const T& record) {
  auto bytes = base::json::EncodeCanonical(record);
  if (!bytes) return std::unexpected(bytes.error());
  return ContentHashOfBytes(*bytes);
}

// Steps 1-5 of the rule on a copy; the caller's record is not changed. Errors are the
// JSON writer's.
template <class T>
[[nodiscard]] base::Result<std::string> ComputeContentHash(T copy, const ContentHashRule<T>& rule) {
  if (rule.canonicalize) rule.canonicalize(copy);
  rule.hash(copy).clear();
  return rule.form == HashForm::kCanonicalJSON ? HashCanonicalJSON(copy) : HashRecordJSON(copy);
}

// The sealed copy: canonical list order and the hash member set.
template <class T>
[[nodiscard]] base::Result<T> SealContentHash(T record, const ContentHashRule<T>& rule) {
  // The copy taken by value is the working copy: canonical order, hash emptied, written.
  if (rule.canonicalize) rule.canonicalize(record);
  std::string& field = rule.hash(record);
  field.clear();
  auto hash = rule.form == HashForm::kCanonicalJSON ? HashCanonicalJSON(record) : HashRecordJSON(record);
  if (!hash) return std::unexpected(hash.error());
  field = std::move(*hash);
  return record;
}

// True when canonicalising would not change the record's bytes.
template <class T>
[[nodiscard]] base::Result<bool> InCanonicalOrder(const T& record, const ContentHashRule<T>& rule) {
  if (!rule.canonicalize) return true;
  auto before = base::json::Encode(record);
  if (!before) return std::unexpected(before.error());
  T sorted = record;
  rule.canonicalize(sorted);
  auto after = base::json::Encode(sorted);
  if (!after) return std::unexpected(after.error());
  return *before == *after;
}

// The validating twin: the stated hash's form, the list order (when the rule requires
// it), then the recomputed hash compared byte for byte with the stated one.
template <class T>
[[nodiscard]] base::Status VerifyContentHash(const T& record, const ContentHashRule<T>& rule,
                                             const ContentHashCodes& codes) {
  T copy = record;
  const std::string stated = rule.hash(copy);
  if (!codes.malformed.empty() && !ValidSHA256Ref(stated)) return base::Fail(codes.malformed);
  if (rule.require_canonical_order && !codes.out_of_order.empty()) {
    auto ordered = InCanonicalOrder(copy, rule);
    if (!ordered) return std::unexpected(ordered.error());
    if (!*ordered) return base::Fail(codes.out_of_order);
  }
  auto recomputed = ComputeContentHash(std::move(copy), rule);
  if (!recomputed) return std::unexpected(recomputed.error());
  if (*recomputed != stated) return base::Fail(codes.mismatch);
  return base::Ok();
}

}  // namespace workflow
