// The media-type table of artifact transfers, built into the program so every machine
// gives the same answer: upload content types from file extensions, and the extension of
// a downloaded file from its "Content-Type" when nothing else names it.
//   mediaTypeForExtension(".PNG");                  // "image/png"
//   extensionsForMediaType("Image/JPEG; q=1");     // {".jpe", ".jpeg", ".jpg"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veskcore::adapter {

// The media type of an extension (with its dot, any letter case); "" when unknown.
std::string mediaTypeForExtension(std::string_view extension);
// The extensions listed for a media type (parameters and letter case ignored), in
// ascending order; empty when unknown.
std::vector<std::string> extensionsForMediaType(std::string_view media_type);

}  // namespace veskcore::adapter
