// RapidJSON as the legacy runtime uses it: a failed library assertion (an absent
// member read, a value of the wrong type, a member of a non-object) throws
// JsonAssertFailure instead of aborting, so a loader rejects a bad record. Include this
// header before any RapidJSON header in every legacy file that uses the library.
//   #include "legacy/xmbs/rapidjson_assert.h"
//   #include <rapidjson/document.h>
//   try { int v = doc["dev_id"].GetInt(); } catch (const JsonAssertFailure&) { ... }
#pragma once

#ifdef RAPIDJSON_ASSERT
#error "include legacy/xmbs/rapidjson_assert.h before any RapidJSON header"
#endif

#include <stdexcept>

namespace legacy::xmbs {

class JsonAssertFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace legacy::xmbs

#define RAPIDJSON_ASSERT(x) \
  ((x) ? static_cast<void>(0) : throw ::legacy::xmbs::JsonAssertFailure("rapidjson: " #x))
