// Integer result codes of the XMBS runtime (0 is success). Message getters, the frame
// reader, delivery by module id and the server queues report these.
//   if (pdu.GetUInt(key, &v) == kXmbsKeyNotFound) v = fallback;
#pragma once

#include <cstdint>

namespace legacy::xmbs {

inline constexpr int kXmbsOk = 0;
inline constexpr int kXmbsKeyNotFound = 0x10001;
inline constexpr int kXmbsTypeMismatch = 0x10003;
inline constexpr int kXmbsWaitFailed = 0x10008;
inline constexpr int kXmbsNoTarget = 0x1000D;
inline constexpr int kXmbsNoFst = 0x10011;
inline constexpr int kXmbsNoFnd = 0x10012;
// Our own: a frame or code that does not fit the buffer it must go into.
inline constexpr int kXmbsTooLarge = 0x10013;
inline constexpr int kXmbsNoMemory = 0x20001;
inline constexpr int kXmbsTimeout = 0x20002;

// Reserved message ids.
inline constexpr uint32_t kMsgIdUpEvents = 0xA100;
inline constexpr uint32_t kMsgIdCompressed = 0x7E7E7E7E;
inline constexpr uint32_t kEvtXMBS_TimerExpired = 0x40008003;
inline constexpr uint32_t kCmdXMBS_IBusAction_Hand = 0x00018001;
inline constexpr uint32_t kRespXMBS_IBusAction_Hand = 0x20018001;

}  // namespace legacy::xmbs
