// Small stateless helpers of the legacy runtime: device-bus address texts to bytes and
// table keys, hex and decimal fields, "$"-separated lists, random numbers and UUIDs for
// message ids, epoch milliseconds, signal levels of uplink frames, channel counts of
// switch products, hex dumps, the host identity primitives and the acknowledgement to
// the MQTT client. Short or malformed input gives the failure value, never a read past
// the end.
//   uint32_t key = HashAddr7("01:aa:bb:cc:dd:ee:ff");
//   char uuid[37];  GenerateUuidV4(uuid);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {

// Address texts and keys.
void ParseAddrText(const char* text, uint8_t out[5]);
uint32_t MacTextToKey(const char* text);
// "01:" and the six pairs joined by ":"; "" unless the input starts with twelve hex digits.
std::string FormatAddr7FromMac(const char* mac_digits);
std::string StripMacColons(const char* text);
uint32_t HashAddr7(const char* text);
uint32_t ParseDigitsAsHexId(const char* text);
bool ParseHexU64(const char* text, uint64_t* out);
uint16_t GetHexWordAt(const char* text, int n);

// Lists and fields. A field is at most 99 characters.
int GetDelimitedField(const char* text, int n, const char* delimiter, std::string* out);
int GetTopicSegmentValue(const char* topic, const char* word, char* out, size_t capacity);
int ReplaceSegmentInList(const char* list, const char* token, const char* replacement, int mode, char* out,
                         size_t capacity);

// Numbers, time and identifiers. The random helpers draw from one generator per thread
// seeded from the system's random source: the value and the clock no longer reseed
// them, so ids made within one second do not repeat.
int64_t GetEpochMs();
int RandomSeededByTimeMs(int v);
int RandomSeededByTime(int v);
// Version-4 UUID text of 36 characters into a 37-byte buffer; returns the buffer.
char* GenerateUuidV4(char* out);
// The same from a given seed: equal seeds give equal texts.
char* GenerateUuidV4FromSeed(char* out, uint32_t seed);
// Seeded with k * ((b6 << 8) | b7) * k from the last two bytes of a seven-byte address.
char* GenerateUuidV4FromAddr(char* out, uint32_t k, const char* addr);
// 0..5 from an uplink frame; 0 for a frame shorter than 43 bytes.
int GetSignalLevel(const uint8_t* frame, size_t length);
int GetProductChannelCount(int product_code);

// Diagnostics and host identity.
void LogHexDump(xmbs::XMBS_TraceLog* log, const char* label, const uint8_t* data, int length, int max_shown);
inline constexpr uint32_t kHkeyLocalMachine = 0x80000002u;
// Reads a text value of the host's settings store. On Linux the store holds one value,
// the machine id ("MachineGuid" under SOFTWARE\Microsoft\Cryptography), read from
// /etc/machine-id; every other value is missing (false).
bool ReadRegistryString(uint32_t root, const char* sub_key, const char* value_name, std::string* out);
// The first 16 upper-case hex digits of the SHA-256 digest; false (out unchanged) on failure.
bool Sha256HexUpper(const std::string& bytes, std::string* out);

// Posts 0x402D0033 to the MQTT client (360, also the sender) with the topic and the
// result text {"cost_time":0,"ret":0,"retry":0}.
void ReportControlResult(const char* topic);

}  // namespace legacy::devices
