// The built-in video catalogues as JSON text (one object with the members
// "source_mode_catalog" and "production_focus_catalog"), read once by their builders.
//   auto catalogs = base::json::Read(workflow::BuiltInVideoCatalogsJSON());
#pragma once

#include <string_view>

namespace workflow {

std::string_view BuiltInVideoCatalogsJSON();

}  // namespace workflow
