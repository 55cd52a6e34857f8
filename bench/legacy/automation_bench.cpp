// Event -> scene dispatch of the automation engine with 1,000 rules loaded on the
// reporting device; the matching rule is the last one, so every rule is compared.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/manager/automation_engine.h"
#include "legacy/manager/manager_client.h"

namespace {
using legacy::manager::ManagerClient;

// Counts the scene starts instead of queueing them.
class CountingManager : public ManagerClient {
 public:
  using ManagerClient::ManagerClient;
  ~CountingManager() override { Stop(); }
  int PostMessage(const legacy::xmbs::XMBS_CTpdu&) override {
    posts.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::atomic<uint64_t> posts{0};
};

void BM_EventToSceneDispatch(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "tessiva_automation_bench";
  std::filesystem::create_directories(dir / "data");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto& host = legacy::devices::SmartHostData::Instance();
  auto* dev = new legacy::devices::QMD17InfoNode();
  dev->dev_id = 25;
  host.device_table[25] = dev;
  const int rules = static_cast<int>(state.range(0));
  {
    std::ofstream out(legacy::manager::kAutomationRulesPath, std::ios::trunc);
    out << R"({"data":[)";
    for (int i = 0; i < rules; ++i) {
      if (i != 0) out << ',';
      out << R"({"trigger_type":"device_event","name":"r)" << i
          << R"(","trigger":{"device_id":"25","se":"key_)" << i
          << R"(","event":"_click"},"actions":[{"type":"scene","scene_id":")" << (i + 1) << "\"}]}";
    }
    out << "]}";
  }
  if (legacy::manager::LoadLocalData_AutomationRuleInfo(host) != 0) state.SkipWithError("rules not loaded");
  {
    CountingManager manager(362, "ManagerClient", nullptr);
    const std::string se = "key_" + std::to_string(rules - 1);
    for (auto _ : state)
      legacy::manager::EngineDispatch(host, &manager, 25, se.c_str(), "_click", "1", false);
    if (manager.posts.load() != static_cast<uint64_t>(state.iterations()))
      state.SkipWithError("missed scene");
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EventToSceneDispatch)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
