// The adapter's socket input: frames decoded from arbitrary bytes (or, without the frame
// magic, the bytes as one request body), each body decoded as a command, and the
// replies built from it are valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/internal/socketipc/command.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace {

namespace ipc = veskcore::socketipc;

void Command(std::string_view body) {
  auto rq = base::json::Decode<ipc::CommandRequest>(body);
  if (!rq) {
    const std::string reply =
        ipc::EncodeCommandResult({"invalid_json", "failed", rq.error().text(), std::nullopt});
    if (!base::json::IsValid(reply)) std::abort();
    return;
  }
  auto ack = ipc::runtimeControlAck(*rq);
  if (ack && !base::json::IsValid(*ack)) std::abort();
  auto dispatch = base::json::Encode(ipc::legacySkillDispatch(*rq));
  if (!dispatch || !base::json::IsValid(*dispatch)) std::abort();
  const std::string reply =
      ipc::EncodeCommandResult({"runtime_control_result", "success", "ok", ack ? *ack : "null"});
  if (!base::json::IsValid(reply)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size < sizeof ipc::kFrameMagic || std::memcmp(data, ipc::kFrameMagic, sizeof ipc::kFrameMagic) != 0) {
    Command(in);
    return 0;
  }
  ipc::StringReader reader(in);
  for (;;) {
    auto frame = ipc::DecodeFrame(reader);
    if (!frame) break;
    // What was read encodes back to the same frame.
    const std::string again = ipc::EncodeFrame(frame->packet_type, frame->payload);
    ipc::StringReader back(again);
    auto decoded = ipc::DecodeFrame(back);
    if (!decoded || decoded->payload != frame->payload || decoded->packet_type != frame->packet_type)
      std::abort();
    Command(frame->payload);
  }
  return 0;
}
