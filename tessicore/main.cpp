// tessicore: the native core. Reads its settings from the command line, starts the
// configured front ends, prints the boot report as one JSON line and then serves
// (--serve) or stops and exits. "--help" prints the options and exits before anything starts.
//   tessicore --http-listen --socket-listen --serve
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/descriptor_limit.h"
#include "tessicore/manager/entry_error.h"
#include "tessicore/manager/native_manager.h"
#include "tessicore/manager/native_options.h"
#include "tessicore/manager/native_usage.h"

int main(int argc, char** argv) {
  if (tessicore::WantsNativeHelp(argc, argv)) {
    std::cout << tessicore::NativeUsage() << std::flush;
    return 0;
  }
  // Before anything opens a descriptor. Refused, the core goes on with the limit it has.
  const auto descriptor_limit = base::RaiseDescriptorLimit();
  for (const std::string& line : tessicore::UnusableNativeOptions(argc, argv)) std::cerr << line << "\n";
  tessicore::NativeRuntimeConfig config = tessicore::ParseNativeOptions(argc, argv);
  const bool serve = tessicore::HasFlag(argc, argv, "--serve");
  auto manager = std::make_unique<tessicore::NativeManager>(config);
  if (!descriptor_limit) manager->runtime_log().Warn("manager_client", descriptor_limit.error().text());
  if (auto started = manager->Start(); !started) {
    std::cerr << tessicore::NativeEntryErrorJson(started.error().text(), manager->start_failure()) << "\n"
              << std::flush;
    manager.reset();
    return 1;
  }
  std::cout << manager->BootReportJson() << "\n" << std::flush;
  if (serve) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  manager->Stop();
  manager.reset();
  return 0;
}
