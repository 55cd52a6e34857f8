// Any frame bytes, through the decoder and the command dispatch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessicore/socket/socket_commands.h"
#include "tessicore/socket/socket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tessicore::SkillCallService skills = tessicore::SkillCallService::CreateWithBuiltins();
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  if (auto decoded = tessicore::socket::DecodeSocketFrame(frame)) {
    (void)tessicore::socket::DispatchSocketCommand(skills, decoded->code, decoded->payload);
  }
  // The payload alone, as if it had arrived in a valid frame of either code.
  (void)tessicore::socket::DispatchSocketCommand(skills, 0x80, frame);
  (void)tessicore::socket::DispatchSocketCommand(skills, 0x5F, frame);
  return 0;
}
