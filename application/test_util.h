// Test helpers: fixtures from testdata/ and edits of JSON values by dotted paths
// ("sources.0.role_codes").
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "base/timestamp.h"

namespace application::testing {

// A file that can't be read marks the test as failed and yields "", so the caller goes on with
// empty text.
inline std::string Fixture(const std::string& name) {
  auto text = base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text) << name << ": " << text.error().text();
  return text.value_or("");
}

// Text that is not valid JSON marks the test as failed and yields a default value in its place.
inline base::json::Value FixtureValue(const std::string& name) {
  auto v = base::json::Read(Fixture(name));
  EXPECT_TRUE(v) << name;
  return v ? *v : base::json::Value();
}

// A fixed instant keeps expiry checks independent of the day the tests run.
inline base::Timestamp Now() { return *base::ParseRFC3339("2026-12-15T00:00:00Z"); }

// The value at a dotted path; nullptr when the path names nothing.
inline base::json::Value* At(base::json::Value& root, const std::string& path) {
  base::json::Value* cur = &root;
  std::stringstream ss(path);
  // Takes one segment per turn and stops early once a step finds nothing. For "chunks.1.index" it
  // goes from the root to the list, to its second entry, then to that entry's member. An empty
  // path has no segments and yields the root.
  for (std::string seg; cur && std::getline(ss, seg, '.');) {
    if (auto* o = cur->IfObject()) {
      cur = o->Find(seg);
    } else if (auto* a = cur->IfArray()) {
      // Under a list the segment must be a decimal index; std::stoul throws on other text.
      size_t i = std::stoul(seg);
      cur = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      cur = nullptr;
    }
  }
  return cur;
}

inline void Set(base::json::Value& root, const std::string& path, base::json::Value v) {
  auto dot = path.rfind('.');
  base::json::Value* parent = dot == std::string::npos ? &root : At(root, path.substr(0, dot));
  // A fatal assertion returns from this function only, and works just because the function returns
  // void. The calling test goes on with the document unedited.
  ASSERT_NE(parent, nullptr) << path;
  std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
  if (auto* o = parent->IfObject()) {
    o->Set(last, std::move(v));
  } else {
    (*parent->IfArray())[std::stoul(last)] = std::move(v);
  }
}

inline void Erase(base::json::Value& root, const std::string& path) {
  auto dot = path.rfind('.');
  base::json::Value* parent = dot == std::string::npos ? &root : At(root, path.substr(0, dot));
  ASSERT_NE(parent, nullptr) << path;
  // Only members of an object can be removed, not entries of a list.
  parent->AsObject().Erase(dot == std::string::npos ? path : path.substr(dot + 1));
}

inline std::string Text(const base::json::Value& v) {
  auto t = base::json::Write(v);
  EXPECT_TRUE(t);
  return t ? *t : "";
}

// Success becomes "", so a table can hold passing and failing rows in one column.
inline std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// A fresh directory under the system's temporary folder, removed with its content.
using TempDir = base::testkit::TempDir;

inline std::string ReadFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  // Binary mode keeps line ends as given on Windows too.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
}

}  // namespace application::testing
