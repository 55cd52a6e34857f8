// Shared by the manager's source files: station ids, message ids and PDU keys it posts
// and reads, and the INI file of the host with its readers and writers.
//   std::string sid = ReadIni("IOT", "sid", 511);   WriteIni("UTMQ", "voice", "1");
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

inline constexpr const char* kIniPath = "./data/Hostserver.ini";

// Stations.
inline constexpr uint32_t kStationHttpClient = 359;
inline constexpr uint32_t kStationMqttClient = 360;
inline constexpr uint32_t kStationQmd17 = 361;
inline constexpr uint32_t kStationSocket = 365;
inline constexpr uint32_t kStationRs485 = 366;
inline constexpr uint32_t kStationModbus = 368;
inline constexpr uint32_t kStationUart = 371;
inline constexpr uint32_t kStationHubBus = 373;
inline constexpr uint32_t kStationKorv = 376;

// Messages.
inline constexpr uint32_t kMsgPullHostData = 0x002D0004;
inline constexpr uint32_t kMsgStartMqtt = 0x002D0006;
inline constexpr uint32_t kMsgRs485Control = 0x002D0012;
inline constexpr uint32_t kMsgBindHost = 0x002D0013;
inline constexpr uint32_t kMsgRegisterHost = 0x002D0016;
inline constexpr uint32_t kRespQueryStationState = 0x202D001D;
inline constexpr uint32_t kMsgPullCommNodeList = 0x002D0028;
inline constexpr uint32_t kMsgAdmitDevices = 0x402D0035;
inline constexpr uint32_t kMsgDirectHttp = 0x402D0037;
inline constexpr uint32_t kMsgModbusPoll = 0x402D0064;
inline constexpr uint32_t kMsgModbusRun = 0x402D00B0;
inline constexpr uint32_t kMsgHubLegacyCommand = 0x402D00B2;
inline constexpr uint32_t kMsgLogicPacket = 0x402D00BD;
inline constexpr uint32_t kMsgCheckDataVersion = 0x402D00C1;
inline constexpr uint32_t kMsgHubAeCommand = 0x402D00D0;

// PDU keys.
inline constexpr uint32_t kKeyMobileApp = 0x5A0005;
inline constexpr uint32_t kKeyMobile = 0x5A0008;
inline constexpr uint32_t kKeyPassword = 0x5A0009;
inline constexpr uint32_t kKeyChipId = 0x5A000C;
inline constexpr uint32_t kKeyDeviceId = 0x5A0016;
inline constexpr uint32_t kKeySubAddr = 0x5A0018;
inline constexpr uint32_t kKeyScripting = 0x5A001F;
inline constexpr uint32_t kKeyPacketId = 0x5A0020;
inline constexpr uint32_t kKeyResult = 0x5A002B;
inline constexpr uint32_t kKeySceneId = 0x5A0035;
inline constexpr uint32_t kKeySource = 0x5A004B;
inline constexpr uint32_t kKeyCommand = 0x5A004C;
inline constexpr uint32_t kKeyTopic = 0x5A004D;
inline constexpr uint32_t kKeyReason = 0x5A004E;
inline constexpr uint32_t kKeyFlag = 0x5A0050;
inline constexpr uint32_t kKeyProductCode = 0x5A0051;
inline constexpr uint32_t kKeyName = 0x5A0053;
inline constexpr uint32_t kKeyValue = 0x5A0054;
inline constexpr uint32_t kKeyPath = 0x5A0058;
inline constexpr uint32_t kKeyBody = 0x5A0059;
inline constexpr uint32_t kKeySystemCommand = 0x5A005E;
inline constexpr uint32_t kKeyHostAddrField = 0x5A0069;
inline constexpr uint32_t kKeyPid = 0x5A006A;
inline constexpr uint32_t kKeyProThread = 0x5A007A;

// At most max characters of an INI value, def when the key is missing.
std::string ReadIni(const char* section, const char* key, size_t max, const char* def = "");
int32_t ReadIniInt(const char* section, const char* key, int32_t def);
// Writes one INI value; a key or value that would add lines of its own is refused,
// logged on log and false.
bool WriteIni(xmbs::XMBS_TraceLog* log, const char* section, const char* key, std::string_view value);

// Posts 0x402D0037 (cloud path, body) from the poster's station to the HTTP client.
void PostDirectHttp(xmbs::XMBS_MsgQueueBase& poster, const char* path, const std::string& body);

}  // namespace legacy::manager
