/*
 * Runs adapter asset resolution and the session identity lookup against real files in the
 * fixture's directory. SetUp leaves a valid state: one installed adapter script and one receipt
 * whose digest matches it. The refusal tests start from that state, spoil a single input and, in
 * most cases, compare the exact error text, so they also pin which check answers first. The
 * receipt and the installed file are separate on purpose, because several cases change one and
 * leave the other alone.
 */
#include "veskcore/internal/skillruntime/adapter_assets.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace json = base::json;

namespace veskcore::skillruntime {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr const char* kTool = "app.adapter_tool";
constexpr const char* kBinary = "#!/bin/sh\necho ready\n";

class AdapterAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.AddSkill(kTool, "print('x')\n");
    Install("applications/app/adapters/adp/1.2.0/bin/adapter", kBinary);
    WriteReceipt("applications/app/adapters/adp/1.2.0/bin/adapter", base::Sha256Hex(kBinary));
  }
  void Install(const std::string& rel, std::string_view bytes) { WriteText(fx.dir() / rel, bytes); }
  // Fills the one receipt slot for the tool, data/skill_assets/app.adapter_tool_bin.json, so a
  // later call takes the place of the receipt from SetUp. The size stays 0 although the script has
  // bytes, and the plain resolve test still succeeds, so a zero size is no ground for refusal.
  void WriteReceipt(const std::string& target, const std::string& sha) {
    skillAssetCache r{.schema = std::string(kSkillAssetCacheSchema),
                      .synced_at = "2026-01-01T00:00:00Z",
                      .source = "http://cloud/api/v1/vesk/skills/assets",
                      .skill_code = kTool,
                      .asset_code = "bin",
                      .file_name = "adapter",
                      .asset_type = "executable",
                      .target_path = target,
                      .sha256 = sha,
                      .size_bytes = 0};
    WriteText(fx.dir() / "data" / "skill_assets" / (std::string(kTool) + "_bin.json"),
              json::Encode(r).value());
  }
  base::Result<AdapterAsset> Resolve(const std::string& version = "1.2.0") {
    return ResolveApplicationAdapterAsset(fx.runtime(), "bin", "app", "adp", version, fx.Dispatch(kTool));
  }
  SkillFixture fx;
};

TEST_F(AdapterAssetTest, ResolvesTheRealPathAndExpiry) {
  auto a = Resolve();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // The expected path is made canonical too, because the fixture directory may itself lie behind a
  // symlink and a plain join would then differ from the resolved path.
  EXPECT_EQ(a->path, fs::canonical(fx.dir() / "applications/app/adapters/adp/1.2.0/bin/adapter").string());
  EXPECT_EQ(*a->authorization_expiry.FormatRFC3339(), "2099-01-01T00:00:00Z");
}

TEST_F(AdapterAssetTest, IdentifierRules) {
  // "1..2" is an ordinary file name to the filesystem, yet it must be refused like "..". The empty
  // string is passed explicitly, so the default version does not step in.
  for (const char* v : {"..", "1..2", ".", "1/2", "1\\2", "1:2", ""}) {
    auto a = Resolve(v);
    ASSERT_FALSE(a.has_value()) << v;
    EXPECT_EQ(a.error().text(), kErrAdapterAssetIdentityInvalid) << v;
  }
}

TEST_F(AdapterAssetTest, PathAndFileRules) {
  struct Case {
    const char* name;
    // Runs after SetUp, so it only has to describe how the case departs from a valid install.
    std::function<void()> arrange;
    std::string_view want;
  };
  const std::string root = "applications/app/adapters/adp/1.2.0";
  std::vector<Case> cases = {
      {"no receipt",
       [&] { fs::remove(fx.dir() / "data" / "skill_assets" / (std::string(kTool) + "_bin.json")); },
       kErrAdapterAssetNotInstalled},
      {"install root itself", [&] { WriteReceipt(root, base::Sha256Hex(kBinary)); },
       kErrAdapterAssetPathInvalid},
      {"outside the root", [&] { WriteReceipt("skills/x", base::Sha256Hex(kBinary)); },
       kErrAdapterAssetPathInvalid},
      {"absolute target", [&] { WriteReceipt("/bin/sh", base::Sha256Hex(kBinary)); },
       kErrAdapterAssetPathInvalid},
      {"link out of the root",
       [&] {
         Install("outside/adapter", kBinary);
         // The link's own path lies below the install root and the digest in the receipt is right,
         // so only a check on the resolved path can refuse it.
         fs::create_symlink(fx.dir() / "outside/adapter", fx.dir() / root / "link");
         WriteReceipt(root + "/link", base::Sha256Hex(kBinary));
       },
       kErrAdapterAssetPathInvalid},
      {"directory at the target",
       [&] {
         // A directory below the root passes the path rule, so the refusal has to come from the
         // later file check.
         fs::create_directories(fx.dir() / root / "dir");
         WriteReceipt(root + "/dir", base::Sha256Hex(kBinary));
       },
       kErrAdapterAssetNotReady},
      {"missing file", [&] { WriteReceipt(root + "/gone", base::Sha256Hex(kBinary)); },
       kErrAdapterAssetNotReady},
      {"digest differs", [&] { Install(root + "/bin/adapter", "#!/bin/sh\necho evil\n"); },
       kErrAdapterAssetDigestMismatch},
      {"receipt without digest", [&] { WriteReceipt(root + "/bin/adapter", ""); },
       kErrAdapterAssetDigestMismatch},
  };
  for (const auto& c : cases) {
    // The cases share one fixture object, so the valid script and receipt are put back by hand
    // before each of them.
    SetUp();
    c.arrange();
    auto a = Resolve();
    ASSERT_FALSE(a.has_value()) << c.name;
    EXPECT_EQ(a.error().text(), c.want) << c.name;
    std::error_code ec;
    // Clears what a case left behind, such as the link or the directory, before the next one
    // starts. The error_code overload keeps a failed removal from throwing out of the loop.
    fs::remove_all(fx.dir() / "outside", ec);
    fs::remove_all(fx.dir() / root, ec);
  }
}

TEST_F(AdapterAssetTest, EpochAndExpiry) {
  skill::Dispatch d = fx.Dispatch(kTool);
  // The dispatch is valid apart from an epoch that differs from the fixture's. Only the refusal is
  // pinned here, not its text.
  d.authorization_epoch = "epoch-other";
  auto a = ResolveApplicationAdapterAsset(fx.runtime(), "bin", "app", "adp", "1.2.0", d);
  ASSERT_FALSE(a.has_value());
}

TEST_F(AdapterAssetTest, SessionIdentity) {
  // An empty generation and epoch mean no expectation: the call succeeds and returns the current
  // values. A generation that is given has to match, so "gen-9" is refused below.
  auto id = ApplicationAdapterSessionIdentity(fx.runtime(), kEnterprise, kUser, kInstance, "", "");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(id->session_generation, kGeneration);
  EXPECT_EQ(id->authorization_epoch, kEpoch);
  auto wrong = ApplicationAdapterSessionIdentity(fx.runtime(), kEnterprise, kUser, kInstance, "gen-9", "");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), kErrAdapterIdentityInvalid);
  // This comes last because it replaces the execution cache that the two calls above depend on.
  WriteText(fx.dir() / "data" / "skill_workspace_exec.json", "{not json");
  auto broken = ApplicationAdapterSessionIdentity(fx.runtime(), kEnterprise, kUser, kInstance, "", "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), kErrAdapterAuthorizationInvalid);
}

}  // namespace
}  // namespace veskcore::skillruntime
