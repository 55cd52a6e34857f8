#include "veskcore/internal/codingagent/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::codingagent {

namespace {

bool LowerHex(std::string_view id, std::size_t n) {
  if (id.size() != n) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool candidateID(std::string_view id) { return LowerHex(id, 32); }
bool commitID(std::string_view id) { return LowerHex(id, 40); }

bool workspacePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (char c : path) {
    if (c == '\\' || c == ':' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view seg = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty() || seg == "." || seg == ".." || base::EqualFold(seg, ".git")) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool pathAllowed(std::string_view path, const std::vector<std::string>& rules) {
  if (!workspacePath(path)) return false;
  for (const std::string& rule : rules) {
    if (rule == path) return true;
    if (!rule.empty() && rule.back() == '/' && path.starts_with(rule)) return true;
  }
  return false;
}

base::Result<std::string> safeFile(const std::string& root, std::string_view rel) {
  std::filesystem::path current(root);
  bool missing = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rel.find('/', start);
    current /= std::string(rel.substr(start, end == std::string_view::npos ? end : end - start));
    if (!missing) {
      struct stat st {};
      if (::lstat(current.c_str(), &st) != 0) {
        if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno));
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        return base::Fail(kErrSymlinkRejected);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return current.string();
}

base::Status writeJSONBytes(const std::string& target, std::string_view indented) {
  const std::string tmp = target + ".tmp";
  if (auto st = base::WriteFile(tmp, indented, 0600); !st) return st;
  // WriteFile keeps the mode of a file left over from an earlier failed write.
  if (::chmod(tmp.c_str(), 0600) != 0) return base::Fail(base::Error::FromErrno(errno));
  return atomicfile::Replace(tmp, target);
}

std::vector<std::string> gitEnvironment(const std::vector<std::string>& process_env) {
  // Only the base set (the search path, HOME, locale, time zone, temporary folders) and
  // the network settings are inherited: clones and fetches go over https, and with no
  // configuration file of the user's the environment is where git finds a proxy. No
  // GIT_* entry, no SSH_ASKPASS (the prompt git falls back to when no other is set), no
  // secret. Everything else git is to use is appended here.
  std::vector<std::string> env = base::AllowedEnvironment(process_env, {.network = true});
  const auto value = [&](std::string_view name) { return base::EnvironmentValue(env, name).value_or(""); };
  // git (over curl with GnuTLS) reads neither SSL_CERT_FILE nor SSL_CERT_DIR, only its
  // own names: the trust store the user set for every TLS client is handed on under
  // those, in curl's order (its bundle first).
  std::string ca_file = value("CURL_CA_BUNDLE");
  if (ca_file.empty()) ca_file = value("SSL_CERT_FILE");
  const std::string ca_dir = value("SSL_CERT_DIR");
  env.reserve(env.size() + 10);
  // /dev/null, not a relative name: a file called so in the repository must not become
  // the configuration.
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_AUTHOR_NAME=" + std::string(kGitIdentityName));
  env.push_back("GIT_AUTHOR_EMAIL=" + std::string(kGitIdentityEmail));
  env.push_back("GIT_COMMITTER_NAME=" + std::string(kGitIdentityName));
  env.push_back("GIT_COMMITTER_EMAIL=" + std::string(kGitIdentityEmail));
  // No pager, whatever PAGER says.
  env.push_back("GIT_PAGER=cat");
  if (!ca_file.empty()) env.push_back("GIT_SSL_CAINFO=" + ca_file);
  if (!ca_dir.empty()) env.push_back("GIT_SSL_CAPATH=" + ca_dir);
  return env;
}

std::vector<std::string> gitArguments(const std::string& dir, const std::vector<std::string>& args) {
  // Every command a repository's configuration can make git start is set to nothing or
  // to the plain default: hooks, the file-system monitor, the SSH program, the pager,
  // the password prompt, credential helpers and the signing programs. Command-line
  // settings win over the repository's own. Filter drivers have names of the
  // repository's choosing: see gitFilterOverrides.
  std::vector<std::string> argv = {"-c", "core.hooksPath=/dev/null",
                                   "-c", "core.autocrlf=false",
                                   "-c", "commit.gpgsign=false",
                                   "-c", "core.fsmonitor=false",
                                   "-c", "core.sshCommand=ssh",
                                   "-c", "core.pager=cat",
                                   "-c", "core.askPass=",
                                   "-c", "credential.helper=",
                                   "-c", "gpg.program=",
                                   "-c", "gpg.ssh.program=",
                                   "-c", "gpg.x509.program=",
                                   "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> gitConfiguredFilters(std::string_view listing) {
  std::vector<std::string> drivers;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view entry = listing.substr(start, end - start);
    start = end + 1;
    const std::size_t nl = entry.find('\n');
    const std::string_view key = entry.substr(0, nl);
    const std::string_view value = nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1);
    // filter.<driver>.<key>: the driver name may itself hold dots; the key is lower case.
    if (!key.starts_with("filter.") || value.empty()) continue;
    const std::size_t dot = key.rfind('.');
    if (dot <= 7) continue;
    const std::string_view var = key.substr(dot + 1);
    if (var != "clean" && var != "smudge" && var != "process") continue;
    std::string driver(key.substr(7, dot - 7));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end())
      drivers.push_back(std::move(driver));
  }
  return drivers;
}

std::vector<std::string> gitFilterOverrides(const std::vector<std::string>& drivers) {
  std::vector<std::string> args;
  for (const std::string& d : drivers) {
    for (const char* var : {".clean=", ".smudge=", ".process=", ".required=false"}) {
      args.push_back("-c");
      args.push_back("filter." + d + var);
    }
  }
  return args;
}

}  // namespace veskcore::codingagent
