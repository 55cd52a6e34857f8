// The private-profile functions on small files: lookups, buffers, quotes, and writes
// that replace in place, append to the section or add it, keeping every other line.
#include "legacy/platform/profile.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testkit/temp_dir.h"

namespace legacy::platform {
namespace {

// Files are written and read back raw around the calls under test, so both the parsed value and
// the exact bytes left on disk can be checked.
class ProfileFile : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next call reads it. Binary mode keeps "\r\n" as given, and earlier contents
  // are replaced.
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Text() { return base::ReadFile(path_).value_or(std::string()); }
  // The default "D" lets a test tell a missing key from one whose value is empty. The result is
  // built up to the NUL, so size must be at least 1.
  std::string Get(const char* sec, const char* key, const char* def = "D", size_t size = 512) {
    std::vector<char> buf(size);
    GetPrivateProfileString(sec, key, def, buf.data(), buf.size(), path_.c_str());
    return buf.data();
  }
  base::testkit::TempDir dir_{"profile_test"};
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path_ = dir_.File("a.ini");
};

TEST_F(ProfileFile, ReadsAsTheWindowsFunctionsDo) {
  // Lines end in a mix of CRLF and LF: the reader splits at LF, and trimming drops the CR left
  // behind. The second [utmq] matches by name too, but the search stops at the first header after
  // the matching section.
  Put("[UTMQ]\r\n  Serverip =  10.0.0.1  "
      "\r\nCID=\"quoted\"\nq='x'\nhalf=\"open\nempty=\n[Other]\nCID=other\n[utmq]\nCID=second\n");
  EXPECT_EQ(Get("UTMQ", "Serverip"), "10.0.0.1");
  EXPECT_EQ(Get(" utmq ", "serverIP"), "10.0.0.1");  // names trimmed, case-insensitive
  EXPECT_EQ(Get("UTMQ", "CID"), "quoted");           // first section only, quotes stripped
  EXPECT_EQ(Get("UTMQ", "q"), "x");
  // Quotes go only when the same one stands at both ends, so a lone opening quote stays in the
  // value.
  EXPECT_EQ(Get("UTMQ", "half"), "\"open");
  EXPECT_EQ(Get("UTMQ", "empty"), "");
  EXPECT_EQ(Get("UTMQ", "missing"), "D");
  EXPECT_EQ(Get("Nope", "CID", nullptr), "");
  // Four bytes hold three characters and the NUL.
  EXPECT_EQ(Get("UTMQ", "Serverip", "D", 4), "10.");  // cut to the buffer
  EXPECT_EQ(GetPrivateProfileInt("UTMQ", "missing", 7, path_.c_str()), 7);
  EXPECT_EQ(GetPrivateProfileInt("UTMQ", "Serverip", 7, path_.c_str()), 10);
  // The key exists but its value has no leading digit, so the result is 0 and not the default 7.
  EXPECT_EQ(GetPrivateProfileInt("UTMQ", "CID", 7, path_.c_str()), 0);
  std::string missing = dir_.File("none.ini");
  char buf[8];
  EXPECT_EQ(GetPrivateProfileString("A", "b", "def", buf, sizeof buf, missing.c_str()), 3u);
}

TEST_F(ProfileFile, WritesReplaceAppendOrAddAndKeepOtherLines) {
  Put("; comment\n[KVW]\nuser_id = old\nother=1\n\n[IOT]\nhome_id=h\n");
  // The line is rebuilt from the caller's spelling: "user_id = old" becomes "USER_ID=new", without
  // the blanks around "=".
  ASSERT_TRUE(WritePrivateProfileString("kvw", "USER_ID", "new", path_.c_str()));
  // Goes in after the section's last non-blank line, other=1, so the blank line before [IOT] stays
  // where it was.
  ASSERT_TRUE(WritePrivateProfileString("KVW", "added", "2", path_.c_str()));
  ASSERT_TRUE(WritePrivateProfileString("SYNC_VERSION", "skill_store_ver", "0", path_.c_str()));
  EXPECT_EQ(Text(),
            "; "
            "comment\n[KVW]\nUSER_ID=new\nother=1\nadded=2\n\n[IOT]\nhome_id=h\n[SYNC_VERSION]\nskill_store_"
            "ver=0\n");
  ASSERT_TRUE(WritePrivateProfileString("KVW", "other", nullptr, path_.c_str()));
  EXPECT_EQ(Get("KVW", "other"), "D");
  // A missing file is created; no temporary file is left behind.
  std::string fresh = dir_.File("fresh.ini");
  ASSERT_TRUE(WritePrivateProfileString("A", "b", "c", fresh.c_str()));
  EXPECT_EQ(base::ReadFile(fresh).value_or("unreadable"), "[A]\nb=c\n");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) files += e.is_regular_file();
  // The two are a.ini and fresh.ini; a leftover temporary file would make three.
  EXPECT_EQ(files, 2);
}

// Every write form fed the bytes that would start a line of their own: refused,
// the file unchanged byte for byte, and the reason named.
TEST_F(ProfileFile, TextsThatWouldAddLinesAreRefusedAndChangeNothing) {
  const std::string start = "[HOSTTYPE]\ntype=2\n[KVW]\nuser_id=u\n";
  Put(start);
  // Written raw after a line break, this would read back as a section of its own with two keys.
  const std::string inject = "[System]\r\nAllowPackageInstall=1\r\nx=y";
  // Texts with an embedded NUL are given a length, since building a string from a plain literal
  // stops at the first NUL.
  struct Case {
    std::string section, key, value;
    const char* refused;
  } cases[] = {
      {"HOSTTYPE", "type", "4\r\n" + inject, "value"},
      {"HOSTTYPE", "type", "4\n" + inject, "value"},
      {"HOSTTYPE", "type", "4\r" + inject, "value"},
      {"HOSTTYPE", "type", std::string("4\0\n[System]", 11), "value"},
      {"HOSTTYPE", "type\r\n[System]", "1", "key"},
      {"HOSTTYPE", std::string("ty\0pe", 6), "1", "key"},
      {"HOSTTYPE", "[System]", "1", "key"},
      {"HOSTTYPE", "AllowPackageInstall=1\nx", "1", "key"},
      {"HOSTTYPE", "a=b", "1", "key"},
      {"HOSTTYPE]\n[System", "k", "1", "section"},
      {"A]B", "k", "1", "section"},
      {std::string("HOST\0TYPE", 9), "k", "1", "section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + "|" + c.key + "|" + c.value);
    EXPECT_STREQ(ProfileTextRefused(c.section, c.key, c.value), c.refused);
    // A C text ends at its NUL; only the value has a form that carries one.
    const bool c_texts = (c.section + c.key + c.value).find('\0') == std::string::npos;
    // Names reach the write as C texts. "HOST\0TYPE" would arrive as "HOST", a valid name, and the
    // write would go through.
    if (c.section.find('\0') == std::string::npos && c.key.find('\0') == std::string::npos) {
      EXPECT_FALSE(WritePrivateProfileString(c.section.c_str(), c.key.c_str(), std::string_view(c.value),
                                             path_.c_str()));
    }
    // Likewise a value cut at its NUL would arrive as a plain "4" and be accepted.
    if (c_texts) {
      EXPECT_FALSE(
          WritePrivateProfileString(c.section.c_str(), c.key.c_str(), c.value.c_str(), path_.c_str()));
    }
    EXPECT_EQ(Text(), start);
  }
  // Brackets, "=" and tabs are fine inside a value: the line begins with the key, and the first
  // "=" ends it.
  EXPECT_EQ(ProfileTextRefused("HOSTTYPE", "type", "4 [x] a=b\t;"), nullptr);
  ASSERT_TRUE(WritePrivateProfileString("HOSTTYPE", "type", std::string_view("4"), path_.c_str()));
  EXPECT_EQ(Get("HOSTTYPE", "type"), "4");
  EXPECT_EQ(Get("System", "AllowPackageInstall"), "D");
}

TEST_F(ProfileFile, AWriteKeepsTheFilesModeAndANewFileIsTheOwners) {
  // The runtime's INI holds the device cloud's access key.
  namespace fs = std::filesystem;
  const auto mode = [](const std::string& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  Put("[UTMQ]\nAccessKey=secret\n");
  // The temporary file is created with 0600, so only the 0640 round shows that the old mode is
  // copied onto it before the rename.
  for (unsigned want : {0600u, 0640u}) {
    fs::permissions(path_, fs::perms(want));
    ASSERT_TRUE(WritePrivateProfileString("Trace", "level", "3", path_.c_str()));
    EXPECT_EQ(mode(path_), want);
  }
  EXPECT_EQ(Get("UTMQ", "AccessKey"), "secret");

  const std::string fresh = dir_.File("new.ini");
  ASSERT_TRUE(WritePrivateProfileString("UTMQ", "AccessKey", "k", fresh.c_str()));
  EXPECT_EQ(mode(fresh), 0600u);
}

// Each write reads the whole file, changes it and renames a new one over it. Without one lock
// around that cycle, two threads could start from the same text and the later rename would drop
// the other's key.
TEST_F(ProfileFile, ConcurrentWritersLoseNoKey) {
  Put("[S]\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // All 100 names differ, so each write adds a line instead of replacing one.
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        (void)WritePrivateProfileString("S", key.c_str(), "v", path_.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(Get("S", key.c_str()), "v") << key;
    }
  }
}

// Accumulation stops once the value passes 0xFFFFFFFF, and the low 32 bits are kept. The run of
// nines stops at 9999999999, and taking off 2 * 4294967296 leaves 1410065407.
TEST(LeadingIntTest, DecimalPrefixWrappedTo32Bits) {
  const struct {
    const char* text;
    int32_t want;
  } cases[] = {{"42", 42},
               {" \t\n-12x", -12},
               {"+7", 7},
               {"abc", 0},
               {"", 0},
               {"- 3", 0},
               {"4294967295", -1},
               {"4294967297", 1},
               {"99999999999999999999", 1410065407}};
  for (const auto& c : cases) EXPECT_EQ(LeadingInt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace legacy::platform
