// The JSON codecs of the work-template records, compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_templates.h"
#include "base/json/writer.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

BASE_JSON_RECORD_CODEC_DEFINE(WorkTemplateNode)
BASE_JSON_RECORD_CODEC_DEFINE(WorkTemplateEdge)
BASE_JSON_RECORD_CODEC_DEFINE(WorkTemplate)

base::Result<std::string> encodeWorkTemplateFile(const std::vector<WorkTemplate>& list) {
  return json::EncodeIndented(list);
}

base::Result<std::vector<WorkTemplate>> decodeWorkTemplateFile(std::string_view text) {
  return json::Decode<std::vector<WorkTemplate>>(text);
}

base::Result<WorkTemplate> decodeWorkTemplate(std::string_view text) {
  return json::Decode<WorkTemplate>(text);
}

base::Result<json::Value> workTemplateValue(const WorkTemplate& t) { return json::ToValue(t); }

base::Result<json::Value> workTemplatesValue(const std::vector<WorkTemplate>& list) {
  return json::ToValue(list);
}

}  // namespace apps::marrowfin::adapter::coreapplication
