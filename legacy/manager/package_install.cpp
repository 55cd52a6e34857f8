#include "legacy/manager/package_install.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "legacy/devices/data_file.h"
#include "legacy/devices/wifi_info.h"
#include "legacy/manager/manager_internal.h"

namespace legacy::manager {
namespace {
namespace fs = std::filesystem;

constexpr const char* kPackagePrefix = "/MT7628/";
constexpr int kChecksumListChecks = 121;
constexpr uint32_t kChecksumListWaitMs = 2000;

// A path on the update server: starts with "/", printable, no blanks.
bool IsPlainServerPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool Md5HexOfFile(const fs::path& path, std::string* hex) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  char buf[65536];
  while (ok && in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount())) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && !in.bad() && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return false;
  hex->clear();
  char pair[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    *hex += pair;
  }
  return true;
}

// A relative path without "..": it stays below the directory it is joined to.
bool StaysBelow(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const fs::path& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

PackageSettings ReadPackageSettings() {
  PackageSettings s;
  s.allowed = ReadIniInt("System", "AllowPackageInstall", 0) == 1;
  s.server = ReadIni("System", "PackageServer", 255);
  s.downloader = ReadIni("System", "PackageDownloader", 255, "curl");
  s.tar = ReadIni("System", "PackageUnpacker", 255, "tar");
  return s;
}

std::string PackageFileName(const std::string& argument) {
  std::string name;
  if (size_t at = argument.find(kPackagePrefix); at != std::string::npos) {
    name = argument.substr(at + std::strlen(kPackagePrefix));
  } else if (size_t slash = argument.rfind('/'); slash != std::string::npos) {
    name = argument.substr(slash + 1);
  } else {
    name = argument;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F) return "";
  }
  return name;
}

std::vector<std::string> FailedChecksums(const std::string& list_text, const std::string& root) {
  std::vector<std::string> failed;
  std::istringstream lines(list_text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string hex = line.substr(0, 32);
    bool hex_ok = hex.size() == 32;
    for (char& c : hex) {
      hex_ok = hex_ok && std::isxdigit(static_cast<unsigned char>(c));
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t at = 32;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at < line.size() && line[at] == '*') ++at;  // md5sum's binary-mode marker
    const std::string rel = at < line.size() ? line.substr(at) : "";
    std::string actual;
    if (!hex_ok || at == 32 || !StaysBelow(rel) || !Md5HexOfFile(fs::path(root) / rel, &actual) ||
        actual != hex) {
      failed.push_back(rel.empty() ? line : rel);
    }
  }
  return failed;
}

int32_t RunArgv(const std::vector<std::string>& argv, std::string* out) {
  const int32_t rc = devices::RunArgvReadOutput(argv, out);
  return rc < 0 ? -1 : rc;
}

PackageOutcome InstallPackage(const PackageSettings& settings, PackageKind kind, const std::string& argument,
                              xmbs::XMBS_TraceLog* log, const std::function<void(uint32_t)>& wait) {
  const bool upgrade = kind == PackageKind::kUpgrade;
  devices::TraceLine(log, 1, upgrade ? "Receive upgrade command\n" : "Receive download command\n");
  if (!settings.allowed) {
    devices::TraceLine(log, 1,
                       "[ManagerClient] package install refused: [System] AllowPackageInstall is not 1\n");
    return PackageOutcome::kRefused;
  }
  const std::string name = PackageFileName(argument);
  if (name.empty() || !IsPlainServerPath(argument) || settings.server.empty()) {
    devices::TraceLine(log, 1, "[ManagerClient] package install refused: path [%s] server [%s]\n",
                       argument.c_str(), settings.server.c_str());
    return PackageOutcome::kRefused;
  }
  devices::TraceLine(log, 1, "trace message\n");
  std::string tmpl = (fs::temp_directory_path() / "kovanta_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    devices::TraceLine(log, 1, "[ManagerClient] package staging directory not created (errno %d)\n", errno);
    return PackageOutcome::kDownloadFailed;
  }
  const fs::path staging = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{staging};
  wait(1000);

  const fs::path package = staging / name;
  const int32_t fetched = RunArgv({settings.downloader, "--globoff", "--fail", "--silent", "--show-error",
                                   "--proto", "=http,https", "--connect-timeout", "5", "--max-time", "600",
                                   "-C", "-", "-o", package.string(), settings.server + argument},
                                  nullptr);
  if (fetched != 0) {
    devices::TraceLine(log, 1, "[ManagerClient] package download failed: %s exited %d\n",
                       settings.downloader.c_str(), fetched);
    return PackageOutcome::kDownloadFailed;
  }
  devices::TraceLine(log, 1, "trace message\n");  // with the package name

  const fs::path bak = staging / "kovanta_bak";
  std::error_code ec;
  fs::create_directory(bak, ec);
  std::string printed;
  const int32_t unpacked =
      RunArgv({settings.tar, "-xzf", package.string(), "-C", bak.string(), "--no-same-owner"}, &printed);
  if (unpacked != 0) {
    devices::TraceLine(log, 1, "[ManagerClient] package unpack failed: %s exited %d\n", settings.tar.c_str(),
                       unpacked);
    return PackageOutcome::kUnpackFailed;
  }
  if (printed.empty()) devices::TraceLine(log, 1, "trace message\n");

  const fs::path list = bak / "kovanta.md5";
  int checks = 0;
  while (!fs::exists(list, ec)) {
    devices::TraceLine(log, 1, "ERROR:the file %s is NOT exist\n", list.c_str());
    if (++checks >= kChecksumListChecks) return PackageOutcome::kNoChecksumList;
    wait(kChecksumListWaitMs);
  }
  devices::TraceLine(log, 1, "the file %s is exist\n", list.c_str());
  std::ifstream in(list, std::ios::binary);
  const std::string list_text((std::istreambuf_iterator<char>(in)), {});
  const std::vector<std::string> failed = FailedChecksums(list_text, (bak / "kovanta").string());
  if (!failed.empty()) {
    devices::TraceLine(log, 1, "[ManagerClient] package file check failed: [%s] and %d more\n",
                       failed.front().c_str(), static_cast<int>(failed.size() - 1));
    return PackageOutcome::kChecksumFailed;
  }
  devices::TraceLine(log, 1, upgrade ? "Upgrade file check OK\n" : "Download file check OK\n");
  const fs::path script = bak / "kovanta" / (upgrade ? "upgrade.sh" : "download.sh");
  const int32_t ran = RunArgv({"/bin/sh", script.string()}, nullptr);
  devices::TraceLine(log, 1, "[ManagerClient] package script %s exited %d\n", script.filename().c_str(), ran);
  return PackageOutcome::kScriptRan;
}

}  // namespace legacy::manager
