#include "legacy/devices/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "legacy/xmbs/process_state.h"

namespace legacy::devices {
namespace {

std::string ErrnoText(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

bool WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int32_t ReadDataFile(const std::string& path, std::string* out) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 1;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 2;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return 2;
  if (out != nullptr) *out = std::move(text).str();
  return 0;
}

base::Status WriteFileReplacing(const std::string& path, std::string_view text) {
  std::string reason;
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string temp =
      (std::filesystem::path(dir) / ("." + target.filename().string() + ".tmp.XXXXXX")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return base::Fail(ErrnoText("create temporary"));
  // mkstemp creates 0600; the data files are ordinary files of the runtime.
  (void)::fchmod(fd, 0644);
  bool ok = WriteAll(fd, text);
  if (!ok) reason = ErrnoText("write");
  if (ok && ::fsync(fd) != 0) ok = false, reason = ErrnoText("flush");
  if (::close(fd) != 0 && ok) ok = false, reason = ErrnoText("close");
  if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false, reason = ErrnoText("rename");
  if (!ok) {
    ::unlink(name.data());
    return base::Fail(reason);
  }
  // The rename itself reaches the disk with the directory.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

bool PrettyJsonText(const rapidjson::Value& value, std::string* out) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 4);
  try {
    if (!value.Accept(writer)) return false;
  } catch (const xmbs::JsonAssertFailure&) {
    return false;
  }
  if (out != nullptr) out->assign(buffer.GetString(), buffer.GetSize());
  return true;
}

int32_t DecimalPrefix(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p != 0 && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

const rapidjson::Value* JsonMember(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  auto m = object.FindMember(key);
  return m != object.MemberEnd() ? &m->value : nullptr;
}

std::string CompactJsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  value.Accept(w);
  return std::string(out.GetString(), out.GetSize());
}

xmbs::XMBS_TraceLog* DataLog(xmbs::XMBS_TraceLog* host_log) {
  return host_log != nullptr ? host_log : xmbs::g_main_log;
}

}  // namespace legacy::devices
