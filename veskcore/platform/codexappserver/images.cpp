// Turn images and the workspace sandbox: the image items of turn/start, the writable
// output directory of a turn and the images the model generates during it.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "veskcore/platform/codexappserver/client_impl.h"

namespace veskcore::codexappserver {
namespace {

namespace j = base::json;

// The letter, digit and hex tests are spelled out for ASCII, so the current C locale can't change
// which URLs pass.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes a URL never carries unescaped.
bool HasControl(std::string_view s) {
  // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
  // negative, count as below 0x20 and get non-ASCII text refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Characters of a registered host name, an IP literal or a port, percent escapes checked.
bool ValidHost(std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]%";
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      // Both hex digits must lie inside the host: "%41" passes, while "%4" fails because i + 2
      // reaches the size.
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
      i += 2;
      continue;
    }
    if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The host name of an authority without its port; nothing when the authority is malformed.
std::optional<std::string_view> HostName(std::string_view hostport) {
  // A bracketed IP literal contains colons itself, so its port is looked for only after the
  // closing bracket. For "[::1]:8443" the bracket closes at index 4 and the result is "::1".
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      for (char c : rest.substr(1)) {
        if (!IsDigit(c)) return std::nullopt;
      }
    }
    return hostport.substr(1, close - 1);
  }
  std::string_view name = hostport;
  // "cdn.example:8443" splits at index 11 into "cdn.example" and a port of digits. A colon with
  // nothing after it is accepted too, since the digit loop then has nothing to refuse.
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    for (char c : hostport.substr(colon + 1)) {
      if (!IsDigit(c)) return std::nullopt;
    }
    name = hostport.substr(0, colon);
  }
  if (!ValidHost(name)) return std::nullopt;
  return name;
}

// An "https" URL with a host and no user information, or a "data" URL of an image.
bool ImageURLAllowed(std::string_view url) {
  if (url.empty() || HasControl(url)) return false;
  std::string_view rest = url;
  // The fragment goes first, so that a colon or question mark inside it can't be taken for the end
  // of the scheme or the start of the query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(rest[0])) return false;
  for (char c : rest.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string scheme = base::ToLowerASCII(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (scheme == "data") return rest.substr(0, 1) != "/" && rest.starts_with("image/");
  if (scheme != "https" || !rest.starts_with("//")) return false;
  rest = rest.substr(2);
  // Without a slash, find gives npos and the whole remainder is the authority.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  auto host = HostName(authority);
  return host && !host->empty();
}

// The match is exact, so "High" is refused. An empty detail is also refused here, which is why the
// caller asks only when one is set.
bool DetailAllowed(std::string_view detail) {
  return detail == "auto" || detail == "low" || detail == "high" || detail == "original";
}

// realpath follows symbolic links and removes "..", and it fails for a path that doesn't exist.
// Comparing such results lets StrictlyBelow work on plain text.
std::optional<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  std::string out(buf);
  if (out.empty() || out.front() != '/') return std::nullopt;
  return out;
}

// True when `dir` lies strictly below `root` (both resolved and absolute).
bool StrictlyBelow(const std::string& root, const std::string& dir) {
  if (dir == root) return false;
  // The root directory already ends in the separator, so the general test below would look for a
  // slash one character too late.
  if (root == "/") return dir.size() > 1;
  // The character after the prefix must be a slash, otherwise "/a/ws-old" would count as lying
  // below "/a/ws".
  return dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 && dir[root.size()] == '/';
}

}  // namespace

// Images are checked in list order and the first bad one ends the call. After an error params may
// already hold items of earlier images, so the caller must not send it.
base::Status applyImageOptions(j::Object& params, const std::optional<std::string>& threadDir,
                               const TurnOptions& options) {
  j::Value* input = params.Find("input");
  for (const ImageInput& image : options.Images) {
    // Exactly one source must be set: the two flags are equal both when neither is given and when
    // both are.
    if (image.URL.empty() == image.LocalPath.empty()) return base::Fail(kImageSourceInvalid);
    if (!image.Detail.empty() && !DetailAllowed(image.Detail)) return base::Fail(kImageDetailInvalid);
    j::Object item;
    if (!image.URL.empty()) {
      if (!ImageURLAllowed(image.URL)) return base::Fail(kImageURLInvalid);
      item = j::Object{{"type", "image"}, {"url", image.URL}};
    } else {
      struct stat st {};
      // LocalPath can't be empty here, because the source check has already passed with an empty
      // URL. stat follows links, so a link to a regular file is accepted.
      if (image.LocalPath.front() != '/' || ::stat(image.LocalPath.c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode)) {
        return base::Fail(kImageFileInvalid);
      }
      item = j::Object{{"type", "localImage"}, {"path", image.LocalPath}};
    }
    if (!image.Detail.empty()) item.Set("detail", image.Detail);
    if (input && input->IsArray()) input->AsArray().push_back(std::move(item));
  }
  if (options.OutputDirectory.empty()) return base::Ok();
  std::optional<std::string> root = threadDir ? Resolve(*threadDir) : std::nullopt;
  if (!root) return base::Fail(kOutputDirectoryInvalid);
  // A relative path has to be refused before Resolve, as realpath would take it from this
  // process's current directory and not from the thread's.
  if (options.OutputDirectory.front() != '/') return base::Fail(kOutputDirectoryInvalid);
  std::optional<std::string> out = Resolve(options.OutputDirectory);
  if (!out) return base::Fail(kOutputDirectoryInvalid);
  struct stat st {};
  if (::stat(out->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(kOutputDirectoryInvalid);
  // Both sides are resolved, so a link inside the workspace that points elsewhere is judged by its
  // target.
  if (!StrictlyBelow(*root, *out)) return base::Fail(kOutputDirectoryOutsideWorkspace);
  // The resolved path is sent in all three places, never the caller's spelling, so what was
  // checked is what the turn gets.
  params.Set("cwd", *out);
  params.Set("runtimeWorkspaceRoots", j::Array{*out});
  params.Set("approvalPolicy", "never");
  params.Set("sandboxPolicy", j::Object{{"type", "workspaceWrite"},
                                        {"writableRoots", j::Array{*out}},
                                        {"networkAccess", false},
                                        {"excludeTmpdirEnvVar", true},
                                        {"excludeSlashTmp", true}});
  return base::Ok();
}

// A known ID is replaced in its old position. Arrivals a, b, a therefore give the list a, b with
// the second version of a.
void retainImage(std::vector<ImageGeneration>& list, ImageGeneration next) {
  for (auto& image : list) {
    if (image.ID == next.ID) {
      image = std::move(next);
      return;
    }
  }
  list.push_back(std::move(next));
}

// Files a finished image under its turn. Decoding and the ID checks run before the mutex is taken;
// items that fail either are dropped without an error.
void Client::Impl::handleImageCompleted(const std::string& turnID, const j::Value& item,
                                        std::string_view line) {
  ImageGeneration image;
  j::DecodeContext ctx(j::Members::kLenient, line);
  if (!j::Codec<ImageGeneration>::Decode(item, image, ctx)) return;
  if (turnID.empty() || image.ID.empty()) return;
  std::lock_guard lock(mu);
  // Three cases under one lock: a running turn takes the image directly, a finished turn ignores
  // it, and for a turn not known yet the image is parked in orphanImages under the turn's ID.
  if (auto it = turns.find(turnID); it != turns.end()) {
    retainImage(it->second->images, std::move(image));
  } else if (!finishedTurns.Contains(turnID)) {
    std::vector<ImageGeneration>* list = orphanImages.Find(turnID);
    if (!list) list = &orphanImages.Put(turnID, {});
    retainImage(*list, std::move(image));
  }
}

}  // namespace veskcore::codexappserver
