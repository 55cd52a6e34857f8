// The built-in video catalogues as JSON text (one object with the members
// "source_mode_catalog" and "production_focus_catalog"), read once by their builders.
//   VideoSourceModeCatalog c;
//   auto st = workflow::DecodeBuiltInVideoCatalog("source_mode_catalog", c);
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/record.h"

namespace workflow {

std::string_view BuiltInVideoCatalogsJSON();

// One member of the built-in data, decoded strictly into its record; an error when the
// data does not read or holds no such member.
template <class T>
[[nodiscard]] base::Status DecodeBuiltInVideoCatalog(std::string_view member, T& out);

namespace detail {
[[nodiscard]] base::Result<base::json::Value> BuiltInVideoCatalogMember(std::string_view member);
}

template <class T>
base::Status DecodeBuiltInVideoCatalog(std::string_view member, T& out) {
  auto value = detail::BuiltInVideoCatalogMember(member);
  if (!value) return std::unexpected(value.error());
  return base::json::FromValue(*value, out, base::json::Members::kStrict);
}

}  // namespace workflow
