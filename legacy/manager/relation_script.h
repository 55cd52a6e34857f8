// The JSON script of a relation: its "type" and target number.
//   RelationScript s = ParseRelationScript(R"({"type":"scene","target_id":"15"})");
//   if (s.parsed && s.type == "scene" && s.target > 0) ...
#pragma once

#include <cstdint>
#include <string>

namespace legacy::manager {

struct RelationScript {
  bool parsed = false;  // a JSON object
  std::string type;     // "type", empty when absent or not a text
  // "target_id" (a decimal text or an integer) when present, else an integer "id";
  // 0 when neither gives one. Numbers beyond the 32-bit id range read as 0.
  int64_t target = 0;
};

RelationScript ParseRelationScript(const char* script);

}  // namespace legacy::manager
