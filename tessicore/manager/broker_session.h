// Seam for the native core's MQTT session (connect, subscribe, publish, receive).
// The session and its broker worker are a later component; until they are built,
// the session is never connected and the manager treats --mqtt-connect as not
// configured, so it starts, reports and stops without a broker.
//   if (session.IsConnected()) ...; session.Close();  // closing an unconnected session does nothing
#pragma once

namespace tessicore {

class NativeBrokerSession {
 public:
  bool IsConnected() const { return false; }
  // Ends a blocked receive of the broker worker once there is one.
  void Close() {}
};

}  // namespace tessicore
