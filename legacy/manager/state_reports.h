// Device state reports: the devvar report envelope that the HTTP client (359) posts to
// the cloud's "/brivex/devvar/set", and the reports the manager builds from a device
// record (relay channels, an RS485 thermostat, a super panel's double control).
//   ReportDeviceState(poster, log, *dev);     // {"config":1,...,"status_1":1,...}
//   PostDevvarReport(poster, {.dev_id = "25", .key = "dev_status", .value = text});
#pragma once

#include <cstdint>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

inline constexpr const char* kDevvarSetPath = "/brivex/devvar/set";

// How a producer writes the envelope's home id and product code.
enum class HomeIdForm { kText, kNumber };
enum class ProductCodeForm { kAbsent, kText, kNumber };

struct DevvarReport {
  std::string dev_id;  // the device id in decimal
  std::string key = "dev_status";
  std::string value;  // the state object's text, carried as a string
  HomeIdForm home_id = HomeIdForm::kText;
  ProductCodeForm product_code_form = ProductCodeForm::kAbsent;
  int32_t product_code = 0;
  bool with_time = true;
};

// The envelope as compact JSON text with its trailing newline.
std::string BuildDevvarEnvelope(const devices::SmartHostData& host, const DevvarReport& report);
// Posts the envelope to 359 from the poster's station.
void PostDevvarReport(xmbs::XMBS_MsgQueueBase& poster, const DevvarReport& report);

// The relay channels of a switch or key panel from channel_state and channel_mask.
std::string DeviceStateText(const devices::QMD17InfoNode& device);
void ReportDeviceState(xmbs::XMBS_MsgQueueBase& poster, xmbs::XMBS_TraceLog* log,
                       const devices::QMD17InfoNode& device);
std::string ThermostatStateText(int32_t status, int32_t mode, int32_t wind, int32_t room, int32_t set);
void ReportThermostatState(xmbs::XMBS_MsgQueueBase& poster, const devices::QMD17InfoNode& device,
                           int32_t status, int32_t mode, int32_t wind, int32_t room, int32_t set);
void ReportSuperPannelDoubleControl(xmbs::XMBS_MsgQueueBase& poster, xmbs::XMBS_TraceLog* log,
                                    const devices::QMD17InfoNode& device);

}  // namespace legacy::manager
