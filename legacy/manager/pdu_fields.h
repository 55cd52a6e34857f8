// Reading one field of a bus message where an absent field means empty or 0, as the
// command builders and uplink handlers treat it.
//   uint32_t dev = U32(msg, 0x5A0001);  std::string id = Str(msg, 0x5A0003);
#pragma once

#include <cstdint>
#include <string>

#include "legacy/xmbs/pdu.h"

namespace legacy::manager {

inline std::string Str(const xmbs::XMBS_CTpdu& msg, uint32_t key) {
  xmbs::XMBS_CTstring s;
  (void)msg.GetString(key, &s);
  return s.c_str();
}

inline uint32_t U32(const xmbs::XMBS_CTpdu& msg, uint32_t key) {
  uint32_t v = 0;
  (void)msg.GetUInt(key, &v);
  return v;
}

}  // namespace legacy::manager
