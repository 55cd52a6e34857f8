// Runs one of the python3 models (oracles) in the test binary's testdata and hands each
// of its cases (one JSON object per output line) to the test. TESSIVA_ORACLE_SEED and
// TESSIVA_ORACLE_COUNT override the seed and the number of random records.
//   const std::string count = oraclefix::Count("300");
//   oraclefix::ForEachCase("video_governance_oracle.py", "20261215", count, {},
//                          [&](const base::json::Object& o) { ... });
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/process.h"

namespace workflow::oraclefix {

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline std::string Count(const char* fallback) { return EnvOr("TESSIVA_ORACLE_COUNT", fallback); }

// Stops at the first failed expectation, so one fault does not bury the log in repeats.
inline void ForEachCase(const std::string& script, const char* default_seed, const std::string& count,
                        const std::vector<std::string>& extra_args,
                        const std::function<void(const base::json::Object&)>& each) {
  ASSERT_TRUE(std::filesystem::exists(kPython)) << "the oracle needs " << kPython;
  base::ProcessOptions options;
  options.program = kPython;
  options.args = {std::string(TESSIVA_TESTDATA_DIR) + "/" + script,
                  EnvOr("TESSIVA_ORACLE_SEED", default_seed), count};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  auto run = base::RunProcess(options, ctx);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  ASSERT_TRUE(run->Success()) << run->Describe() << "\n" << run->stderr_data;
  std::string_view out = run->stdout_data;
  while (!out.empty() && !::testing::Test::HasFailure()) {
    const size_t nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.empty()) continue;
    auto c = base::json::Read(line);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    each(c->AsObject());
  }
}

}  // namespace workflow::oraclefix
