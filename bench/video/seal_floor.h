// The floor the video benchmarks compare against: the bytes a seal hashes, parsed into a
// RapidJSON DOM once, then written by RapidJSON's Writer and hashed with SHA-256 per
// iteration. Benchmarks only; each bench is a single translation unit.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace benchfloor {

// Aborts unless the DOM writes exactly `bytes` back: a floor that hashed other bytes
// would measure something else.
inline rapidjson::Document DomOf(const std::string& bytes) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(bytes.c_str(), bytes.size());
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  d.Accept(w);
  const std::string got(sb.GetString(), sb.GetSize());
  if (d.HasParseError() || got != bytes) {
    size_t at = 0;
    while (at < got.size() && at < bytes.size() && got[at] == bytes[at]) ++at;
    const size_t from = at > 40 ? at - 40 : 0;
    std::fprintf(stderr, "the floor writes other bytes than the record form at %zu: %s | %s\n", at,
                 bytes.substr(from, 80).c_str(), got.substr(from, 80).c_str());
    std::abort();
  }
  return d;
}

// A sealed record's form with its hash emptied: the bytes its seal hashes.
template <class T>
std::string Emptied(T record) {
  record.content_hash.clear();
  return *base::json::Encode(record);
}

inline void WriteAndHash(benchmark::State& state, const std::vector<rapidjson::Document>& docs) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    for (const auto& d : docs) {
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      d.Accept(w);
      SHA256(reinterpret_cast<const unsigned char*>(sb.GetString()), sb.GetSize(), md);
      benchmark::DoNotOptimize(md);
    }
  }
}

}  // namespace benchfloor
