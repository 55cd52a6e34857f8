// Artifact references and the local names made from them: recognising a reference, its
// extension, the URL escapes of the transfer routes, the desktop reference of a runtime
// file, lexical path cleaning and the confinement of a name to one directory.
//   artifactRefExtension("artifact://cloud/a/b.PNG?x=1");   // ".PNG"
//   desktopRuntimeArtifactRef("desk 01", "out/a.png");      //
//   "artifact://desktop/desk%2001/runtime/b3V0L2EucG5n" confinedFileName("../x"); // fails:
//   "artifact_file_name_invalid"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "veskcore/internal/adapter/core/config.h"

namespace veskcore::adapter {

inline constexpr std::string_view kCloudArtifactPrefix = "artifact://cloud/";
inline constexpr std::string_view kDesktopArtifactPrefix = "artifact://desktop/";

// A name from outside (a file name sent by the cloud, a URL path element) that would
// leave its directory: a separator, NUL, "." or "..", or an empty name.
inline constexpr std::string_view kErrArtifactFileNameInvalid = "artifact_file_name_invalid";

// The reference's extension from its URL path ("" when the last element has no "."
// or the reference does not parse as a URL).
std::string artifactRefExtension(std::string_view ref);
// The last element of the reference's URL path, percent-decoded and trimmed ("" when
// the reference does not parse).
std::string artifactRefLastElement(std::string_view ref);

// Form encoding of a query component: unreserved bytes stay, a blank is "+", every
// other byte is "%XX".
std::string queryEscape(std::string_view s);
// One URL path segment: unreserved bytes and "$&+:=@" stay, every other byte is "%XX".
std::string pathSegmentEscape(std::string_view s);

// Lexical cleaning: doubled separators and "." elements removed, "x/.." folded, no
// trailing "/"; "" becomes ".", a rooted ".." stays at the root.
std::string cleanPath(std::string_view path);

// The part of a path after its last "/" or "\" (paths from Windows peers use "\").
std::string artifactBaseName(std::string_view path);

// The runtime directory as configured: RuntimeDir trimmed, ".runtime" when blank.
std::string artifactRuntimeDir(const Config& cfg);
// Its absolute, cleaned form followed by "/".
[[nodiscard]] base::Result<std::string> artifactRuntimeRoot(const Config& cfg);
// True when the cleaned path followed by "/" begins with root (byte for byte).
bool insideRuntimeRoot(std::string_view cleaned, std::string_view root);
// The same test on the file's real location: the path with every link resolved must lie
// inside the real location of the root. A missing file is not inside.
bool realPathInsideRoot(std::string_view cleaned, std::string_view root);

// "artifact://desktop/" + instance as one path segment + "/runtime/" + the relative path
// ("/" separators) in URL-safe Base64 without padding.
std::string desktopRuntimeArtifactRef(std::string_view instance_code, std::string_view relative_path);

// The name itself when it can stand as one file name inside a directory; otherwise
// "artifact_file_name_invalid".
[[nodiscard]] base::Result<std::string> confinedFileName(std::string_view name);

}  // namespace veskcore::adapter
