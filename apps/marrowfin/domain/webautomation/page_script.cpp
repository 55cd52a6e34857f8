#include "apps/marrowfin/domain/webautomation/page_script.h"

#include "base/json/writer.h"

namespace apps::marrowfin::domain::webautomation {

namespace scripts {
extern const std::string_view k_page_helpers;
}  // namespace scripts

std::string Quote(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

std::string WithHelpers(std::string_view script, std::string_view inputs) {
  std::string s = "(";
  s += script;
  s += ")((";
  s += scripts::k_page_helpers;
  s += ")()";
  if (!inputs.empty()) {
    s += ",";
    s += inputs;
  }
  s += ")";
  return s;
}

bool LeftThePage(const base::Error& e) {
  return e.text().find("Inspected target navigated or closed") != std::string::npos ||
         e.text().find("Execution context was destroyed") != std::string::npos;
}

}  // namespace apps::marrowfin::domain::webautomation
