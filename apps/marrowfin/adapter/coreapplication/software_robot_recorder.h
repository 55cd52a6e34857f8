// The recorder's small rules: the last element of a desktop process path, the managed
// application reference of a recorded window, the recorder's random nonces, the
// screenshot references of a stored event, and the start URL of a web recording.
//   managedApplicationRef("C:\\Windows\\Notepad.exe", 7)  // "managed-app://windows/notepad"
//   auto start = normalizeWebRecordingStartURL(" HTTP://Erp.Example:8443/app ");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace apps::marrowfin::adapter::coreapplication {

inline constexpr std::string_view kRecordingSessionPrefix = "software-robot-recording-";
inline constexpr std::string_view kWebRecordingSessionPrefix = "software-robot-web-recording-";
inline constexpr std::string_view kReplayGrantPrefix = "software-robot-replay-";
inline constexpr std::string_view kRecordingEvidencePrefix = "local://software-robot-recordings/";
// Web recorder bodies are read through this limit; a larger one is not decodable.
inline constexpr size_t kWebRecordingBodyLimit = 65536;

// The last element of a desktop path, either separator counting: trailing separators and
// a drive or share prefix are ignored; "" gives "." and a path of separators "\".
std::string lastPathElement(std::string_view path);
// "managed-app://windows/" + the lower-cased last element less its extension as written
// (case-sensitive), or "managed-app://windows/process-<pid>" when nothing is left.
std::string managedApplicationRef(std::string_view process_path, uint32_t process_id);
// 32 lower-case hex digits of 16 bytes from the system's cryptographic source.
[[nodiscard]] base::Result<std::string> randomSoftwareRobotNonce();
// The non-blank texts of "screenshot_refs" (a list) in the arguments, as stored.
std::vector<std::string> screenshotReferences(const base::json::Object* arguments);

struct webRecordingStartURL {
  std::string origin;           // scheme (lower case) "://" host as written, port kept
  std::string managed_app_ref;  // "managed-app://web/" + the host lower-cased, port kept
  std::string start_url;        // the URL written back with its lower-case scheme
};
// HTTP or HTTPS in any case, a host, no user information; else
// "software_robot_web_start_url_invalid".
[[nodiscard]] base::Result<webRecordingStartURL> normalizeWebRecordingStartURL(std::string_view text);

}  // namespace apps::marrowfin::adapter::coreapplication
