#include "legacy/platform/profile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace legacy::platform {
namespace {

// One lock for every profile file of the process, as the Windows functions serialise.
std::mutex g_profile_mutex;  // guards reads and rewrites of every profile file

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> ReadLines(const char* file, bool* exists) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  *exists = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// "[name]" gives the trimmed name; anything else is not a section header.
bool SectionOf(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

bool KeyOf(std::string_view line, std::string_view* key, std::string_view* value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

struct Found {
  long section = -1;  // header line of the first matching section
  long key = -1;      // line of the key inside it
  long last = -1;     // last non-blank line of the section
};

Found Find(const std::vector<std::string>& lines, std::string_view section, std::string_view key) {
  Found f;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name, k, v;
    if (SectionOf(lines[i], &name)) {
      if (inside) break;  // only the first matching section counts
      if (SameName(name, section)) {
        inside = true;
        f.section = f.last = static_cast<long>(i);
      }
      continue;
    }
    if (!inside) continue;
    if (!Trim(lines[i]).empty()) f.last = static_cast<long>(i);
    if (f.key < 0 && KeyOf(lines[i], &k, &v) && SameName(k, key)) f.key = static_cast<long>(i);
  }
  return f;
}

std::string TempPrefix(const char* file) { return std::string(file) + ".tmp-"; }
bool ReplaceFile(const char* file, const char* text, size_t size);

}  // namespace

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                                 size_t size, const char* file) {
  if (buf == nullptr || size == 0) return 0;
  std::string value = def != nullptr ? def : "";
  if (section != nullptr && key != nullptr && file != nullptr) {
    std::lock_guard lock(g_profile_mutex);
    bool exists = false;
    auto lines = ReadLines(file, &exists);
    Found f = Find(lines, Trim(section), Trim(key));
    if (f.key >= 0) {
      std::string_view k, v;
      KeyOf(lines[f.key], &k, &v);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      value.assign(v);
    }
  }
  size_t n = std::min(value.size(), size - 1);
  std::memcpy(buf, value.data(), n);
  buf[n] = 0;
  return static_cast<uint32_t>(n);
}

int32_t GetPrivateProfileInt(const char* section, const char* key, int32_t def, const char* file) {
  char buf[512];
  const char* marker = "\x01";  // no real value is a lone 0x01
  GetPrivateProfileString(section, key, marker, buf, sizeof buf, file);
  if (std::strcmp(buf, marker) == 0) return def;
  return LeadingInt(buf);  // values are trimmed, so no white space leads
}

int32_t LeadingInt(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
  int64_t sign = 1, v = 0;
  if (*p == '-' || *p == '+') sign = (*p++ == '-') ? -1 : 1;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 0xFFFFFFFFLL) break;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(sign * v));
}

namespace {

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

bool Write(const char* section, const char* key, const std::optional<std::string_view>& value,
           const char* file) {
  if (section == nullptr || key == nullptr || file == nullptr) return false;
  if (ProfileTextRefused(section, key, value.value_or("")) != nullptr) return false;
  std::lock_guard lock(g_profile_mutex);
  bool exists = false;
  auto lines = ReadLines(file, &exists);
  std::string_view sec = Trim(section), k = Trim(key);
  Found f = Find(lines, sec, k);
  std::string line = std::string(k) + "=" + std::string(value.value_or(""));
  if (f.key >= 0) {
    if (!value) {
      lines.erase(lines.begin() + f.key);
    } else {
      lines[f.key] = line;
    }
  } else if (!value) {
    return true;
  } else if (f.section >= 0) {
    lines.insert(lines.begin() + f.last + 1, line);
  } else {
    lines.push_back("[" + std::string(sec) + "]");
    lines.push_back(line);
  }
  std::string text;
  for (const auto& l : lines) text += l + '\n';
  return ReplaceFile(file, text.data(), text.size());
}

}  // namespace

const char* ProfileTextRefused(std::string_view section, std::string_view key, std::string_view value) {
  // A line break would end the line and start a section or key the caller never named;
  // "[" at a key's start reads back as a section header, "=" moves the key's end.
  if (HasLineBreakOrNul(section) || section.find(']') != section.npos) return "section";
  const std::string_view k = Trim(key);
  if (HasLineBreakOrNul(key) || (!k.empty() && k.front() == '[') || k.find('=') != k.npos) return "key";
  if (HasLineBreakOrNul(value)) return "value";
  return nullptr;
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file) {
  return Write(section, key,
               value != nullptr ? std::optional<std::string_view>(value) : std::optional<std::string_view>(),
               file);
}

bool WritePrivateProfileString(const char* section, const char* key, std::string_view value,
                               const char* file) {
  return Write(section, key, value, file);
}

bool WriteProfileFile(const char* file, const char* text, size_t size) {
  if (file == nullptr || (text == nullptr && size != 0)) return false;
  std::lock_guard lock(g_profile_mutex);
  return ReplaceFile(file, text, size);
}

namespace {

// Called with g_profile_mutex held: one temporary name per process is then enough.
bool ReplaceFile(const char* file, const char* text, size_t size) {
  std::string tmp = TempPrefix(file) + std::to_string(::getpid());
  // The replacement keeps the file's mode (an INI may hold the access key, and its owner
  // may have closed it to others); a new file is the owner's alone.
  struct stat st {};
  const mode_t mode = ::stat(file, &st) == 0 ? (st.st_mode & 07777) : 0600;
  // A failure leaves errno as its step set it, for a caller that reports the reason.
  auto fail = [&tmp](int error) {
    std::remove(tmp.c_str());
    errno = error;
    return false;
  };
  if (auto written = base::WriteFile(tmp, std::string_view(text, size), 0600); !written)
    return fail(written.error().SystemErrno());
  if (::chmod(tmp.c_str(), mode) != 0) return fail(errno);
  if (std::rename(tmp.c_str(), file) != 0) return fail(errno);
  return true;
}

}  // namespace

void RemoveStaleProfileTemps(const char* file) {
  if (file == nullptr) return;
  namespace fs = std::filesystem;
  const fs::path prefix = TempPrefix(file);
  const std::string stem = prefix.filename().string();
  fs::path dir = prefix.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string digits = name.substr(stem.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Our own pid has written nothing yet; another live process may be mid-rewrite.
    if (pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

}  // namespace legacy::platform
