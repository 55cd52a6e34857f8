// Installation of a package from the update server ("upgrade" and "download" system
// commands from the cloud). The package carries its own script, which is code from
// outside, so installing is off unless [System] AllowPackageInstall is 1. Every step is
// a program run with an argument vector (never a shell), inside a private staging
// directory made with mkdtemp and removed afterwards.
//   PackageSettings s = ReadPackageSettings();
//   InstallPackage(s, PackageKind::kUpgrade, "/MT7628/fw.tar.gz", log, wait);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

// From [System] of the INI file.
struct PackageSettings {
  bool allowed = false;             // "AllowPackageInstall", default 0
  std::string server;               // "PackageServer": scheme and host of the update server, no default
  std::string downloader = "curl";  // "PackageDownloader": the HTTP client program
  std::string tar = "tar";          // "PackageUnpacker"
};
PackageSettings ReadPackageSettings();

enum class PackageKind { kUpgrade, kDownload };

// The outcome of one install; each failure has been logged.
enum class PackageOutcome {
  kRefused,  // not allowed, or an argument that is not a plain package path
  kDownloadFailed,
  kUnpackFailed,
  kNoChecksumList,
  kChecksumFailed,
  kScriptRan,
};

// The package file name: the text after "/MT7628/" (else after the last "/"); empty
// when it is not a plain file name.
std::string PackageFileName(const std::string& argument);

// MD5 list lines ("<32 hex digits> [ *]<relative path>"): the paths below root that are
// missing, unreadable, outside root or differ. An unparsable line counts as a failure.
std::vector<std::string> FailedChecksums(const std::string& list_text, const std::string& root);

// Runs the install; wait(ms) is the pause between steps.
PackageOutcome InstallPackage(const PackageSettings& settings, PackageKind kind, const std::string& argument,
                              xmbs::XMBS_TraceLog* log, const std::function<void(uint32_t)>& wait);

// Runs argv[0] (searched on PATH) with stdin from /dev/null and stdout captured into
// *out when given. The exit status, or -1 when it could not be started or was killed.
int32_t RunArgv(const std::vector<std::string>& argv, std::string* out);

}  // namespace legacy::manager
