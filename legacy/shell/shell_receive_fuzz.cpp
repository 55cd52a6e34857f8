// The shell channel's receive path over arbitrary bytes: shell frames mixed with device
// bytes, fed in chunks of the size the first byte gives, every frame taken out run as a
// command (answers go nowhere: no channel is open). The commands that run the host's
// network tools or rewrite the device list (36, 37, 38, 87) are left out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "legacy/shell/shell_commands.h"
#include "legacy/shell/shell_stream.h"
#include "legacy/shell/socket_comm_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* module = new legacy::shell::CSocketCommModule(365, legacy::xmbs::XMBS_CTstring(""), nullptr);
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  legacy::shell::ShellStream in;
  std::vector<legacy::shell::ShellFrame> frames;
  for (size_t at = 1; at < size; at += chunk) {
    frames.clear();
    const size_t n = size - at < chunk ? size - at : chunk;
    if (in.Feed(data + at, n, &frames) == legacy::shell::FeedResult::kFrameTooLarge) break;
    for (const auto& f : frames) {
      using namespace legacy::shell;
      if (f.type == kCmdDirectDelete || f.type == kCmdHostWifi || f.type == kCmdUartHeartbeat ||
          f.type == kCmdHeadlessProvision)
        continue;
      HandleShellFrame(*module, 39280, 1, f);
    }
    legacy::devices::RxMatchResult r;
    std::vector<uint8_t> frame;
    while (in.NextDeviceFrame(&r, &frame)) {
    }
  }
  return 0;
}
