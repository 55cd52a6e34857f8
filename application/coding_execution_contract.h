// Contracts of the three coding execution tools (start, inspect, interrupt a candidate
// coding operation): responsibility, side-effect class, retry rule and the JSON Schemas
// of arguments and result. The capability dispatcher recognises coding tools by it; the
// coding agent checks a dispatch's arguments against the input schema.
//   auto c = application::CodingExecutionContract("coding_execution_inspect");
//   if (!c) return base::Fail("not_a_coding_tool");   // c->Input is the schema text
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace application {

inline constexpr std::string_view kCodingExecutionStart = "coding_execution_start";
inline constexpr std::string_view kCodingExecutionInspect = "coding_execution_inspect";
inline constexpr std::string_view kCodingExecutionInterrupt = "coding_execution_interrupt";

struct CodingExecutionToolContract {
  std::string Code;
  std::string Version;
  std::string Responsibility;
  std::string SideEffect;
  std::string Retry;
  std::string Input;   // JSON Schema of the arguments
  std::string Output;  // JSON Schema of the result
  bool operator==(const CodingExecutionToolContract&) const = default;
};

// The contract of one of the three tool names, compared exactly; nullopt for any other
// name, which is then no coding execution tool.
std::optional<CodingExecutionToolContract> CodingExecutionContract(std::string_view tool_name);

}  // namespace application
