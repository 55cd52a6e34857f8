// Fuzzes what reaches the skill path from outside: the proxy's request line (with a
// real job token, so the checks past the token run; every host resolves to a blocked
// address, so nothing leaves the machine) and the gate's catalogue files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/testkit/fuzz_scratch.h"
#include "legacy/skills/skill_http_proxy.h"
#include "legacy/skills/skill_security.h"

namespace {

struct FuzzSetup {
  std::filesystem::path root;
  std::string token;
  FuzzSetup() {
    root = base::testkit::FuzzScratchDir("skill_inputs_fuzz");
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "skills");
    std::ofstream(root / "skills" / "weather.py") << "def run(**kw):\n    return {}\n";
    auto& proxy = legacy::skills::SkillHttpProxy::Instance();
    proxy.SetResolverForTesting({{"api.example.test", "10.0.0.1"}, {"a.example.test", "::ffff:10.0.0.1"}});
    token = proxy.IssueToken("api.example.test,*.example.test", true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzSetup setup;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::string line = text;
      for (size_t at = line.find("$TOKEN"); at != std::string::npos; at = line.find("$TOKEN", at))
        line.replace(at, 6, setup.token);
      (void)legacy::skills::SkillHttpProxy::Instance().HandleLine(line);
      break;
    }
    case 1:
    case 2: {
      const char* name = data[0] % 3 == 1 ? "skill_workspace.json" : "skill_manifest.json";
      std::ofstream(setup.root / "data" / name, std::ios::binary | std::ios::trunc) << text;
      legacy::skills::SkillSecurityRequest d;
      std::string error;
      (void)legacy::skills::SkillSecurity::CheckSkillAllowed("weather", d, nullptr, error, setup.root);
      break;
    }
  }
  return 0;
}
