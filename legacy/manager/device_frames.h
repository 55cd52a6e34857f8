// The byte and text forms of legacy device traffic that the manager builds or reads
// without touching the host data: IR payloads and 433/IR library frames, the climate
// key names of IR appliances, heartbeat frames with their payload, the state objects of
// relay commands and replies, the unit list of a VRV gateway, and the double-control
// texts of super panels. Every reader is bounded by the length it is given.
//   auto code = DecodeBase64Prefix("AQID");                  // {1, 2, 3}
//   auto payload = BuildIrPayload(38000, code);              // {0x94, 0x70, 1, 2, 3}
//   HeartFrame f(bytes, len);  if (f.Valid()) f.P(1) ...
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace legacy::manager {

// The legacy Base64 decoder's bytes of text (it stops at the first non-alphabet byte).
std::vector<uint8_t> DecodeBase64Prefix(const std::string& text);
// The frequency's low 16 bits big-endian, then the code.
std::vector<uint8_t> BuildIrPayload(uint32_t frequency, const std::vector<uint8_t>& code);
// The transmitter's library frame of a learned code (d + 6 bytes, d the code's length).
std::vector<uint8_t> BuildIrLibraryFrame(uint32_t type, uint32_t send_number, std::vector<uint8_t> code);
// The level-0 line naming a library type without a frame layout of its own; null for 1, 2, 4, 9.
const char* IrLibraryTypeError(uint32_t type);
// "%s_T%d_%s" of the mode text, the temperature and the fan text.
std::string IrClimateKeyName(int32_t mode, int32_t temperature, int32_t fan);

// A heartbeat frame of the QMD17 bus with its payload copied into a zero-filled area.
class HeartFrame {
 public:
  static constexpr size_t kPayloadAt = 19;
  static constexpr size_t kMaxPayload = 22;  // bytes 19..40, before the signal bytes
  static constexpr size_t kArea = 64;
  HeartFrame(const uint8_t* data, size_t size);
  // False for a frame too short for its header or for the payload length it announces.
  bool Valid() const { return valid_; }
  const char* Fault() const { return fault_; }
  uint8_t Byte(size_t i) const { return data_ != nullptr && i < size_ ? data_[i] : 0; }
  bool Marked() const { return Byte(17) == 0xFF; }
  // The announced payload length L (0 without the marker).
  uint32_t Length() const { return Marked() ? Byte(18) : 0; }
  // Payload byte n: 0 without the marker or past what was copied.
  uint8_t P(size_t n) const { return n < kArea ? area_[n] : 0; }
  int Signal() const;
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  bool valid_ = false;
  const char* fault_ = "";
  uint8_t area_[kArea] = {};
};

// Eight or seven 0/1 digits joined by "," from the bits of b in the given order.
std::string BitListText(uint8_t b, const std::vector<int>& order);

// Heartbeat state objects.
Json::Value SwitchHeartState(const HeartFrame& f);
Json::Value ThermostatHeartState(const HeartFrame& f);
Json::Value RgbDimmerHeartState(const HeartFrame& f);
Json::Value VrvHeartState(const HeartFrame& f);
// "[1,2,9]" from the unit map P2..P5; "[]" when no bit is set.
std::string VrvUnitListText(const HeartFrame& f);

// The relay items of a command text ("no_K:A" joined by ","), in order; an item not of
// that form is (0, 0).
std::vector<std::pair<int32_t, int32_t>> ParseRelayItems(const std::string& text);
// The channel status object of a relay command.
Json::Value RelayStatusObject(const std::vector<std::pair<int32_t, int32_t>>& items);
// The reply status object of the hub's own control reply (at least four bytes).
Json::Value DumpReplyStatusObject(const uint8_t* bytes);

// Thermostat fields of an RS485 thermostat frame (hex text).
struct ThermostatFrame {
  uint32_t state = 0;
  int32_t power = 0, mode = 0;
  uint32_t fan = 0, room = 0, set = 0;
};
ThermostatFrame ParseThermostatFrame(const std::string& hex);

// Double control. A text holds groups "D:K,T:E" joined by "$": key K of device D is
// coupled with key E of device T, and the partner holds the mirror group.
// The target ("T:E") of the group that starts with "D:K,"; *found_elsewhere tells
// whether the word occurs in the text at all.
std::optional<std::string> DoubleControlTarget(const std::string& text, uint32_t dev_id, int32_t key,
                                               bool* found_elsewhere);
// The texts of the devices a bind or an unbind touches, by device id.
using DoubleControlTexts = std::map<uint32_t, std::string>;
// The other devices named in the groups of text that hold the item token ("D:K").
std::vector<uint32_t> DoubleControlPartners(const std::string& text, const std::string& token);
// Drops every group holding token from each text of texts.
void UnlinkDoubleControl(DoubleControlTexts* texts, const std::string& token);
// Couples item a with item b ("D:K" each): drops the old groups of both, then appends
// "a,b" to a's text and "b,a" to b's. False (texts unchanged) when a text would hold
// capacity characters or more.
bool BindDoubleControl(DoubleControlTexts* texts, uint32_t a_dev, const std::string& a, uint32_t b_dev,
                       const std::string& b, size_t capacity);

}  // namespace legacy::manager
