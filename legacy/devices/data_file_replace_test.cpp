// The temporary file of a data-file rewrite: its name carries the writer's pid and is the
// one the start-up clean-up knows, so what a kill leaves of it does not pile up.
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/data_file.h"

namespace legacy::devices {
namespace {

// Names created in dir while fn runs, in order.
template <class Fn>
std::vector<std::string> NamesCreatedDuring(const std::string& dir, Fn fn) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
  fn();
  std::vector<std::string> names;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0) names.emplace_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return names;
}

TEST(DataFileReplace, TheTemporaryCarriesThePidAndIsTheNameTheCleanUpKnows) {
  const base::testkit::TempDir dir("legacy_devices");
  const std::vector<std::string> created = NamesCreatedDuring(dir.path().string(), [&] {
    ASSERT_TRUE(WriteFileReplacing(dir.File("dev_list.json"), R"({"dev_list":[]})"));
  });
  ASSERT_EQ(created.size(), 1u);
  const std::string prefix = ".dev_list.json.tmp." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(created[0].starts_with(prefix)) << created[0];
  pid_t writer = 0;
  EXPECT_TRUE(IsReplacingTemporaryName(created[0], &writer)) << created[0];
  EXPECT_EQ(writer, ::getpid());
  EXPECT_EQ(base::ReadFile(dir.File("dev_list.json")).value_or(""), R"({"dev_list":[]})");
}

TEST(DataFileReplace, TemporaryNamesOfEveryFormAndTheirLookAlikes) {
  struct Case {
    const char* name;
    bool matches;
    pid_t writer;
  };
  const Case cases[] = {
      {".dev_list.json.tmp.4242.Zx81Qa", true, 4242},
      {".dev_list.json.tmp.Ab3dE9", true, 0},       // before the pid was in the name
      {".a.tmp.000000", true, 0},                   // six digits are mkstemp's too
      {".x.tmp.99999999999.Ab3dE9", false, 0},      // more digits than a pid has
      {".x.tmp.9999999999.Ab3dE9", true, 0},        // no pid is this large
      {".dev_list.json.tmp.Ab3dE", false, 0},       // five random characters
      {".dev_list.json.tmp.Ab3-E9", false, 0},      // not mkstemp's alphabet
      {"dev_list.json.tmp.4242.Zx81Qa", false, 0},  // not hidden
      {"..tmp.Ab3dE9", false, 0},                   // no target name
      {".dev_list.json.tmp.42x.Zx81Qa", false, 0},  // no pid
      {".dev_list.json.tmp4242.Zx81Qa", false, 0},
      {".dev_list.json.Ab3dE9", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t writer = -1;
    EXPECT_EQ(IsReplacingTemporaryName(c.name, &writer), c.matches);
    if (c.matches) {
      EXPECT_EQ(writer, c.writer);
    }
  }
}

}  // namespace
}  // namespace legacy::devices
