#include "legacy/manager/state_reports.h"

#include <json/value.h>

#include <cstdio>
#include <ctime>

#include "legacy/devices/data_file.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {

std::string BuildDevvarEnvelope(const devices::SmartHostData& host, const DevvarReport& report) {
  Json::Value env(Json::objectValue);
  env["sid"] = host.sid;
  env["mobile"] = host.mobile;
  env["home_id"] = report.home_id == HomeIdForm::kText ? host.home_id : std::to_string(host.home_id_number);
  env["dev_id"] = report.dev_id;
  env["key"] = report.key;
  env["value"] = report.value;
  env["callback"] = "";
  env["sync"] = 0;
  if (report.with_time) env["time"] = static_cast<Json::UInt>(static_cast<uint32_t>(std::time(nullptr)));
  if (report.product_code_form == ProductCodeForm::kText) {
    env["productcode"] = std::to_string(report.product_code);
  } else if (report.product_code_form == ProductCodeForm::kNumber) {
    env["productcode"] = report.product_code;
  }
  return xmbs::JsonToCompactText(env);
}

void PostDevvarReport(xmbs::XMBS_MsgQueueBase& poster, const DevvarReport& report) {
  PostDirectHttp(poster, kDevvarSetPath, BuildDevvarEnvelope(devices::SmartHostData::Instance(), report));
}

std::string DeviceStateText(const devices::QMD17InfoNode& device) {
  Json::Value state(Json::objectValue);
  state["config"] = 1;
  state["signal"] = 5;
  const int count = devices::GetProductChannelCount(device.product_code);
  char name[24];
  for (int n = 1; n <= count; ++n) {
    const uint32_t bit = 1u << (n - 1);
    std::snprintf(name, sizeof name, "status_%d", n);
    state[name] = (device.channel_mask & bit) != 0 ? ((device.channel_state & bit) != 0 ? 1 : 0) : 2;
  }
  std::snprintf(name, sizeof name, "status_%d", count + 1);
  state[name] = 1;
  state["status"] = state["status_1"];
  return xmbs::JsonToCompactText(state);
}

void ReportDeviceState(xmbs::XMBS_MsgQueueBase& poster, xmbs::XMBS_TraceLog* log,
                       const devices::QMD17InfoNode& device) {
  const std::string text = DeviceStateText(device);
  devices::TraceLine(log, 0, "ReportDeviceState button_data -->[%s]\n", text.c_str());
  PostDevvarReport(poster, {.dev_id = std::to_string(static_cast<int32_t>(device.dev_id)),
                            .key = "dev_status",
                            .value = text,
                            .home_id = HomeIdForm::kText,
                            .product_code_form = ProductCodeForm::kText,
                            .product_code = device.product_code,
                            .with_time = true});
}

std::string ThermostatStateText(int32_t status, int32_t mode, int32_t wind, int32_t room, int32_t set) {
  Json::Value state(Json::objectValue);
  state["status"] = status;
  static constexpr int32_t kModes[] = {1, 4, 3, 2, 5, 6, 7, 8};
  if (mode >= 0 && mode <= 7) state["mode"] = kModes[mode];
  int32_t speed = wind;
  if (wind == 1 || wind == 2) speed = 5;
  if (wind == 3) speed = 3;
  if (wind == 4 || wind == 5) speed = 1;
  state["wind_speed"] = speed;
  state["temp"] = set;
  state["temp_a"] = room;
  state["temp_min"] = 16;
  state["temp_max"] = 30;
  state["button_lock"] = 0;
  state["running_time"] = 0;
  state["temp_c"] = 0;
  state["screen"] = 1;
  state["sensor"] = 0;
  state["temp_unit"] = 1.0;
  char text[64];
  std::snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d,%d,%d", 1, 0, 1, 1, 0, 0, 0, 0);
  state["mode_support"] = text;
  std::snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d,%d", 0, 1, 0, 1, 0, 1, 0);
  state["wind_speed_support"] = text;
  return xmbs::JsonToCompactText(state);
}

void ReportThermostatState(xmbs::XMBS_MsgQueueBase& poster, const devices::QMD17InfoNode& device,
                           int32_t status, int32_t mode, int32_t wind, int32_t room, int32_t set) {
  PostDevvarReport(poster, {.dev_id = std::to_string(static_cast<int32_t>(device.dev_id)),
                            .key = "dev_status",
                            .value = ThermostatStateText(status, mode, wind, room, set),
                            .home_id = HomeIdForm::kNumber,
                            .product_code_form = ProductCodeForm::kAbsent,
                            .product_code = 0,
                            .with_time = true});
}

void ReportSuperPannelDoubleControl(xmbs::XMBS_MsgQueueBase& poster, xmbs::XMBS_TraceLog* log,
                                    const devices::QMD17InfoNode& device) {
  const DevvarReport report{.dev_id = std::to_string(static_cast<int32_t>(device.dev_id)),
                            .key = "dev_doubcontrol",
                            .value = device.double_control.c_str(),
                            .home_id = HomeIdForm::kText,
                            .product_code_form = ProductCodeForm::kText,
                            .product_code = device.product_code,
                            .with_time = true};
  const std::string body = BuildDevvarEnvelope(devices::SmartHostData::Instance(), report);
  devices::TraceLine(log, 0, "Handle_SetSuperPannel_DoubleControl source devVar -->[%d][%s]\n",
                     static_cast<int>(device.dev_id), body.c_str());
  PostDirectHttp(poster, kDevvarSetPath, body);
}

}  // namespace legacy::manager
