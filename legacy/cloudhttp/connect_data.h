// The cloud MQTT connect data and the cloud API base, stored by the HTTP client from the
// device cloud's connect-data answers and read by the MQTT session on its own thread:
// both sides go through one lock and readers get a copy.
//   CloudMqttConnectData d = CloudConnectSnapshot();  if (!d.server_addr.empty()) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace legacy::cloudhttp {

struct CloudMqttConnectData {
  std::string server_addr;
  int32_t port = 0;
  std::string client_id, user_name, password;
  int32_t keep_alive_s = 0;
  std::vector<std::string> topics;
};

CloudMqttConnectData CloudConnectSnapshot();
void StoreCloudConnect(const CloudMqttConnectData& data);
std::string CloudApiBase();
void StoreCloudApiBase(const std::string& base);

}  // namespace legacy::cloudhttp
