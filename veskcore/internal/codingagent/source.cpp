// Product source: binding a source to one configured project and reading its read paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// The limits work together: four files of 64000 bytes use up the total of 256000, long before 80
// files are reached. After that, a further allowed file fits only if it is empty.
constexpr std::size_t kMaxFileBytes = 64000;
constexpr std::size_t kMaxFiles = 80;
constexpr std::size_t kMaxTotalBytes = 256000;
// Keep these in lower case: directory names are lowered before the comparison, so "Vendor" is
// skipped as well, at any depth.
constexpr std::string_view kExcludedDirs[] = {"bin",    "obj",      ".git",     ".next",       ".venv",
                                              "vendor", ".runtime", "upstream", "node_modules"};
constexpr std::string_view kErrNarrower = "coding_analysis_source_requires_narrower_read_paths";

// The lexical clean form: "." and ".." resolved, no trailing separator (but for "/").
std::string CleanPath(const std::string& p) {
  // Works on the text alone and never touches the disk: "/a/b/../c/" becomes "/a/c".
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// https, a host, no user information, query or fragment, nothing blank or control inside.
bool GitURLAcceptable(std::string_view url) {
  // The unsigned type matters: as a signed char, a byte of 0x80 or above would be negative and
  // count as a control character.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || !base::EqualFold(url.substr(0, colon), "https")) return false;
  if (url.find('?') != std::string_view::npos || url.find('#') != std::string_view::npos) return false;
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first slash, so an "@" later in the path is still accepted.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // A bracketed IPv6 host has colons of its own, so it is cut at the bracket, not at the port
  // colon: "[::1]:443" gives "::1". Empty brackets give an empty host and are refused.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

base::Error FsError(const std::error_code& ec) { return base::Error::FromErrno(ec.value()); }

// One pass over a source tree. It holds rules by reference, so the caller's vector must outlive
// it. The limits apply to the whole walk, which is why the files and the byte total live here and
// not in Dir.
struct Walk {
  const std::vector<std::string>& rules;
  std::map<std::string, std::string> files;
  // Bytes of the stored files. File never reads past what is left, so this can't exceed
  // kMaxTotalBytes and the subtraction there can't wrap.
  std::size_t total = 0;
  std::string buffer;  // one read buffer for every file

  // Recurses depth first; rel_prefix is empty at the root and otherwise ends in "/". The first
  // error ends the whole walk.
  base::Status Dir(const fs::path& dir, const std::string& rel_prefix) {
    // The entry types come with the listing, links not followed (no stat per entry).
    std::vector<std::pair<std::string, fs::file_type>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      fs::file_type type = fs::file_type::unknown;
      // Asked first, because is_directory and is_regular_file follow links and would report the
      // target's type.
      if (it->is_symlink(ec)) {
        type = fs::file_type::symlink;
      } else if (!ec && it->is_directory(ec)) {
        type = fs::file_type::directory;
      } else if (!ec && it->is_regular_file(ec)) {
        type = fs::file_type::regular;
      }
      // The increment would overwrite ec, so leave the loop while it still holds the error.
      if (ec) break;
      entries.emplace_back(it->path().filename().string(), type);
    }
    if (ec) return base::Fail(FsError(ec));
    // Listing order depends on the file system; sorting makes the walk, and the file at which a
    // limit strikes, the same each time.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      if (type == fs::file_type::symlink) continue;
      const std::string rel = rel_prefix + name;
      if (type == fs::file_type::directory) {
        const std::string lower = base::ToLowerASCII(name);
        if (std::find(std::begin(kExcludedDirs), std::end(kExcludedDirs), lower) != std::end(kExcludedDirs))
          continue;
        if (auto s = Dir(dir / name, rel + "/"); !s) return s;
        continue;
      }
      // Rules filter files, not directories: the walk enters every directory that isn't excluded
      // and tests the full relative path here.
      if (!pathAllowed(rel, rules)) continue;
      // An allowed FIFO or device is an error, while links were silently skipped above. With 80
      // files stored, the next allowed entry fails before it is opened, even if it would turn out
      // not to be text.
      if (type != fs::file_type::regular || files.size() >= kMaxFiles) return base::Fail(kErrNarrower);
      if (auto s = File(dir / name, rel); !s) return s;
    }
    return base::Ok();
  }

  base::Status File(const fs::path& full, const std::string& rel) {
    // Opened without following a link and without blocking on a FIFO swapped in since
    // the listing, and read no further than the limits allow (one byte more tells a file
    // over them), so whatever stands there now is bounded.
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return base::Ok();  // became a link: links are never read
      return base::Fail(base::Error::FromErrno(errno));
    }
    // With 200000 bytes stored, 56000 are left, so that replaces the limit of 64000. A file of
    // 56000 bytes still fits; the extra byte in the buffer reveals one of 56001.
    const std::size_t cap = std::min(kMaxFileBytes, kMaxTotalBytes - total);
    buffer.resize(cap + 1);
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        return base::Fail(base::Error::FromErrno(err));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > cap) return base::Fail(kErrNarrower);
    const std::string_view text(buffer.data(), got);
    // Files that aren't text are left out without an error and don't count towards the total,
    // though the size limit above applied to them.
    if (!TextFile(text)) return base::Ok();
    total += got;
    // Copied, because text points into the shared buffer that the next file overwrites.
    files.emplace(rel, std::string(text));
    return base::Ok();
  }

  // Valid UTF-8 without NUL. Source text is mostly ASCII: eight bytes at a time up to the
  // first byte with its high bit set, the full check from there.
  static bool TextFile(std::string_view text) {
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      // memcpy avoids an unaligned read. The mask is the same for each byte, so byte order doesn't
      // matter.
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
    }
    // Everything before i is ASCII, so no character is split: with the first high bit at byte 13,
    // the loop stops at i = 8 and the check starts there. It also covers a tail shorter than eight
    // bytes.
    return base::IsValidUTF8(text.substr(i));
  }
};

}  // namespace

namespace internal {

base::Result<std::map<std::string, std::string>> readAnalysisSource(const std::string& root,
                                                                    const std::vector<std::string>& rules) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(root, ec);
  if (ec) return base::Fail(FsError(ec));
  // canonical resolves links, so a link in any part of root makes the two paths differ. Letter
  // case is ignored.
  if (!base::EqualFold(CleanPath(resolved.string()), CleanPath(root))) {
    return base::Fail("coding_source_symlink_rejected");
  }
  Walk walk{rules, {}, 0, {}};
  if (auto st = walk.Dir(resolved, ""); !st) return base::Fail(st.error());
  if (walk.files.empty()) return base::Fail("coding_analysis_source_empty");
  return std::move(walk.files);
}

}  // namespace internal

// Matches the request to one configured project, reads that project's allowed files and returns
// their texts with a descriptive object. A description source returns early and needs no project.
// record_dir is used only for a git clone.
base::Result<Service::Source> Service::collectProductSource(const base::Context& ctx,
                                                            const json::Object& args,
                                                            const std::string& record_dir) const {
  const std::string kind = internal::argText(args, "source_kind");
  const std::string locator = internal::argText(args, "source_locator");
  Source out;
  out.object = json::Object{
      {"kind", kind}, {"locator", locator}, {"files", json::Array{}}, {"coverage", "description_only"}};
  if (kind == "description") return out;

  const Project* project = nullptr;
  std::string project_id;
  for (const auto& [id, p] : config_.Projects) {
    bool match = false;
    if (kind == "directory") {
      match = fs::path(locator).is_absolute() && base::EqualFold(CleanPath(p.Root), CleanPath(locator));
    } else if (kind == "git") {
      match = p.RepositoryURL == locator;
    }
    if (!match) continue;
    // The loop goes on after a match to find a second one: two projects with the same root or
    // repository URL are refused, not settled by map order.
    if (project) return base::Fail("coding_project_binding_ambiguous");
    project = &p;
    project_id = id;
  }
  if (!project || project->CloudModelPolicy != "minimal" || project->ReadPaths.empty()) {
    return base::Fail("coding_source_not_configured");
  }
  std::string root = project->Root;
  const std::string clone = record_dir + "/source";
  if (kind == "git") {
    if (!GitURLAcceptable(locator)) return base::Fail("coding_git_url_invalid");
    // The "--" ends the options, so the locator can't be read as one. Git runs in record_dir
    // because the clone directory doesn't exist yet.
    if (auto r =
            git(ctx, record_dir, "", {"clone", "--depth=1", "--no-recurse-submodules", "--", locator, clone});
        !r) {
      return base::Fail(r.error());
    }
    root = clone;
  }
  if (!fs::path(root).is_absolute()) return base::Fail("coding_source_root_invalid");
  auto files = internal::readAnalysisSource(root, project->ReadPaths);
  if (!files) return base::Fail(files.error());

  json::Array paths, manifest;
  for (const auto& [path, text] : *files) {  // the map keeps byte order
    paths.push_back(path);
    const auto lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    manifest.push_back(json::Object{
        {"path", path},
        {"role", pathAllowed(path, project->RequirementPaths) ? "requirements_document" : "project_context"},
        {"line_count", lines}});
  }
  // Each requirement rule must match at least one file that was actually stored, so a document
  // that was skipped as a link or as non-text fails the call instead of going missing unnoticed.
  for (const std::string& rule : project->RequirementPaths) {
    const bool read = std::any_of(files->begin(), files->end(),
                                  [&](const auto& f) { return pathAllowed(f.first, std::vector{rule}); });
    if (!read) return base::Fail("coding_requirement_document_not_read");
  }
  out.object.Set("project_id", project_id);
  out.object.Set("manifest", std::move(manifest));
  out.object.Set("files", std::move(paths));
  out.object.Set("coverage", "configured_read_paths_only");
  if (kind == "git") {
    auto head = git(ctx, clone, "", {"rev-parse", "HEAD"});
    if (!head) return base::Fail(head.error());
    out.object.Set("commit", *head);
  }
  // Moved last, since the manifest and the requirement check above still read the map.
  out.files = std::move(*files);
  return out;
}

}  // namespace veskcore::codingagent
