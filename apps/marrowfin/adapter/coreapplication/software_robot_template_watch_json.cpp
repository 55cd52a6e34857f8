// The JSON codec of the template watch state, compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_template_watch.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

BASE_JSON_RECORD_CODEC_DEFINE(TemplateWatchState)

base::Result<std::string> encodeTemplateWatchState(const TemplateWatchState& s) {
  return json::EncodeIndented(s);
}

base::Result<TemplateWatchState> decodeTemplateWatchState(std::string_view text) {
  return json::Decode<TemplateWatchState>(text);
}

}  // namespace apps::marrowfin::adapter::coreapplication
