// Answers of the HTTP client's data-set pulls: each reloads its freshly written file
// into the host data. The pulls are not chained; every data set arrives by itself.
#include <atomic>
#include <cstdint>

#include "legacy/devices/dev_list.h"
#include "legacy/devices/home_profile.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/kv_stream.h"
#include "legacy/devices/local_files.h"
#include "legacy/manager/automation_engine.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"

namespace legacy::manager {
namespace {

constexpr uint32_t kKeyPullResult = 0x5A008F;
constexpr uint32_t kMsgShellNotice = 0x402D005F;
constexpr int32_t kNoticeProduct = 64026;

// The cloud session's thread writes the mode by atomic exchange.
int32_t FreshMode() { return std::atomic_ref<int32_t>(devices::SmartHostData::Instance().fresh_mode).load(); }
bool FreshAll() { return FreshMode() == 0; }

}  // namespace

bool ManagerClient::PullAnswerHead(xmbs::XMBS_CTpdu& msg, const char* handler, uint32_t level,
                                   uint32_t failure_level) {
  uint32_t result = 0;
  (void)msg.GetUInt(kKeyPullResult, &result);
  Log(level, "%s---%d\n", handler, static_cast<int>(result));
  if (result != 0) Log(failure_level, "trace message\n");
  return result == 0;
}

void ManagerClient::NotifyShellOfReload(uint32_t what) {
  if (devices::SmartHostData::Instance().host_product_code == kNoticeProduct)
    PostUInt(kStationSocket, kMsgShellNotice, kKeyPacketId, what);
}

uint32_t ManagerClient::HandleRespPullDeviceList(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullDeviceList", 0, 0)) return 0;
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  if (devices::LoadLocalData_DevList(host) != 0) {
    Log(0, "trace message\n");
    return 0;
  }
  OnInitSpecialDevice();
  NotifyShellOfReload(1);
  const int32_t mode = FreshMode();
  if (mode == 0) Log(0, "HandleRespPullDeviceList loaded(FRESH_ALLDATA), new mode no chained pull\n");
  if (mode == 1) Log(0, "HandleRespPullDeviceList loaded(FRESH_DEVLISTDATA_ALL), new mode no chained pull\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullDeviceVar(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullDeviceVar", 0, 0)) return 0;
  if (devices::LoadLocalData_DevVar(devices::SmartHostData::Instance()) != 0) {
    Log(0, "trace message\n");
    return 0;
  }
  Log(0, "HandleRespPullDeviceVar loaded, new mode no chained pull\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullDeviceConfig(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullDeviceConfig", 4, 4)) return 0;
  if (devices::LoadLocalData_HomeProfile(devices::SmartHostData::Instance()) != 0) {
    Log(4, "trace message\n");
    return 0;
  }
  Log(4, "HandleRespPullDeviceConfig loaded, new mode no chained pull\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullScene(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullScene", 4, 4)) return 0;
  if (LoadSceneInfo() != 0) {
    Log(4, "trace message\n");
    return 0;
  }
  NotifyShellOfReload(2);
  if (FreshAll()) Log(4, "HandleRespPullScene loaded(FRESH_ALLDATA), new mode no chained pull\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullEvent(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullEvent", 4, 4)) return 0;
  if (LoadEventInfo() != 0) {
    Log(4, "trace message\n");
    return 0;
  }
  if (FreshAll()) Log(4, "HandleRespPullEvent loaded(FRESH_ALLDATA), new mode no chained pull\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullRelation(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullRelation", 4, 4)) return 0;
  if (LoadRelationInfo() != 0) {
    Log(4, "trace message\n");
    return 0;
  }
  if (FreshAll()) Log(4, "HandleRespPullRelation loaded(FRESH_ALLDATA), new mode no chained pull\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullIR433(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullIR433", 4, 4)) return 0;
  if (devices::LoadLocalData_IR433Info(devices::SmartHostData::Instance()) != 0) Log(4, "trace message\n");
  if (FreshAll()) Log(4, "HandleRespPullIR433 loaded(FRESH_ALLDATA), new mode no chained pull\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullVRNQAeInfo(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullVRNQAeInfo", 0, 4)) return 0;
  (void)devices::LoadLocalData_VRNQAeInfo(devices::SmartHostData::Instance());
  Log(0, "trace message\n");
  if (FreshAll()) Log(0, "HandleRespPullVRNQAeInfo loaded(FRESH_ALLDATA), new mode no chained pull\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullVRNQGroupInfo(xmbs::XMBS_CTpdu& msg) {
  if (!PullAnswerHead(msg, "HandleRespPullVRNQGroupInfo", 0, 4)) return 0;
  (void)devices::LoadLocalData_VrnqGroup(devices::SmartHostData::Instance());
  Log(0, "trace message\n");
  return 0;
}

uint32_t ManagerClient::HandleRespPullAutomationRule(xmbs::XMBS_CTpdu& msg) {
  uint32_t result = 0;
  (void)msg.GetUInt(kKeyPullResult, &result);
  Log(4, "HandleRespPullAutomationRule---%d\n", static_cast<int>(result));
  if (result != 0) {
    Log(4, "HandleRespPullAutomationRule failed=%d\n", static_cast<int>(result));
    return 0;
  }
  if (const int32_t rc = LoadAutomationRuleInfo(); rc != 0) {
    Log(4, "HandleRespPullAutomationRule load failed=%d\n", rc);
    return 0;
  }
  Log(4, "HandleRespPullAutomationRule loaded ok\n");
  return 0;
}

int32_t ManagerClient::LoadRelationInfo() {
  int32_t refresh = relation_refresh_.load();
  const int32_t rc = devices::LoadLocalData_RelationInfo(devices::SmartHostData::Instance(), &refresh);
  relation_refresh_.store(refresh);  // the loader clears the one-device restriction it used
  return rc;
}

int32_t ManagerClient::LoadSceneInfo() { return scenes_.Load(); }

int32_t ManagerClient::LoadEventInfo() { return events_.Load(); }

int32_t ManagerClient::LoadAutomationRuleInfo() {
  return LoadLocalData_AutomationRuleInfo(devices::SmartHostData::Instance());
}

}  // namespace legacy::manager
