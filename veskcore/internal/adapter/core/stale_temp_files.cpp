#include "veskcore/internal/adapter/core/stale_temp_files.h"

#include <string>
#include <system_error>

#include "base/log.h"

namespace veskcore::adapter {

namespace fs = std::filesystem;

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool AllAlnum(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

bool Strip(std::string_view& s, std::string_view prefix, std::string_view suffix) {
  if (s.size() < prefix.size() + suffix.size() || !s.starts_with(prefix) || !s.ends_with(suffix))
    return false;
  s = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
  return true;
}

void RemoveIfStale(const fs::directory_entry& entry, fs::file_time_type cutoff, std::size_t& removed) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return;
  if (!isOwnTempFileName(entry.path().filename().string())) return;
  auto written = entry.last_write_time(ec);
  if (ec || written > cutoff) return;
  if (fs::remove(entry.path(), ec)) {
    ++removed;
  } else if (ec) {
    base::Log("stale temporary file ", entry.path().string(), " not removed: ", ec.message());
  }
}

void SweepDir(const fs::path& dir, fs::file_time_type cutoff, std::size_t& removed) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    RemoveIfStale(*it, cutoff, removed);
  }
}

}  // namespace

bool isOwnTempFileName(std::string_view name) {
  std::string_view rest = name;
  if (Strip(rest, ".checkpoint-", ".json")) return AllDigits(rest);
  rest = name;
  if (Strip(rest, ".content-", ".tmp") && AllDigits(rest)) return true;
  rest = name;
  if (!Strip(rest, "", ".tmp")) return false;
  auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view base = rest.substr(0, dot), token = rest.substr(dot + 1);
  if (base.starts_with('.')) return base.size() > 1 && AllAlnum(token);
  // Without the leading dot only the JSON caches' form: "name.json.<digits>.tmp".
  return base.size() > 5 && base.ends_with(".json") && AllDigits(token);
}

std::size_t removeStaleTempFiles(const fs::path& root, std::chrono::seconds min_age,
                                 const std::vector<fs::path>& more_dirs) {
  const fs::file_time_type cutoff = fs::file_time_type::clock::now() - min_age;
  std::size_t removed = 0;
  SweepDir(root, cutoff, removed);
  SweepDir(root / "skills", cutoff, removed);
  for (const fs::path& dir : more_dirs) SweepDir(dir, cutoff, removed);
  std::error_code ec;
  const fs::path data = root / "data";
  for (fs::recursive_directory_iterator it(data, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    RemoveIfStale(*it, cutoff, removed);
  }
  if (removed > 0) base::Log("removed ", removed, " stale temporary files under ", root.string());
  return removed;
}

}  // namespace veskcore::adapter
