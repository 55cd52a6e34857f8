// DevvarStore: the fixed-size variable table of the legacy runtime. 128 sections ("self"
// for the host, a device id in decimal for each device) of 64 named text variables,
// allocated once with the host data; nothing is ever allocated by a read or a write.
// Every thread of the runtime reads and writes it: one reader-writer lock guards the
// sections, and GetText hands out a copy, so no caller sees a value being replaced.
//   store.SetInt("self", "RunningState", 8);
//   int32_t state = store.GetInt("self", "RunningState", 0);
//   const char* section = store.IdToSection(25);   // "25"
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace legacy::devices {

class DevvarStore {
 public:
  static constexpr int kSections = 128;
  static constexpr int kVars = 64;
  static constexpr int kNameSize = 48;
  static constexpr int kValueSize = 192;
  static constexpr int kIdSlots = 256;

  DevvarStore();
  DevvarStore(const DevvarStore&) = delete;
  DevvarStore& operator=(const DevvarStore&) = delete;

  // Clears every section and variable and creates "self" in the first slot.
  void Reset();

  // Index 0..127, or -1 (also for null).
  int32_t FindSection(const char* section) const;
  // 0 when present or created; -1 for a null or empty name or a full table.
  int32_t AddSection(const char* section);
  // Index 0..63, or -1.
  int32_t FindVar(int32_t section_index, const char* name) const;
  int32_t FindFreeVar(int32_t section_index) const;

  // A copy of the value; "" when the section, the variable or an argument is missing.
  std::string GetText(const char* section, const char* name) const;
  // The value's leading decimal number (0 for none); def when empty or missing.
  int32_t GetInt(const char* section, const char* name, int32_t def) const;
  // Creates section and variable as needed (names cut to 47, values to 191); -1 when an
  // argument is null or no slot is free.
  int32_t SetText(const char* section, const char* name, const char* value);
  void SetInt(const char* section, const char* name, int32_t value);
  // 0, or -1 when the section or the variable is missing.
  int32_t DeleteVar(const char* section, const char* name);

  // The id's section name ("-5" for -5), formatted once and kept; null for -1. Once all
  // 256 slots are taken, further ids are formatted into a per-thread buffer that holds
  // until the thread's next call, so a name handed out is never rewritten.
  const char* IdToSection(int32_t id);
  const char* IdToSectionName(int32_t id) { return IdToSection(id); }

  // One section's name and its variables (name, value) in slot order.
  struct SectionCopy {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
  };
  // Every used section in slot order, copied under the lock.
  std::vector<SectionCopy> CopySections() const;

  // {"device":"<section>","props":{"<name>":"<value>",...}} in slot order: length, -1 (bad
  // argument, missing section) or -2 (does not fit; out emptied).
  int32_t BuildSectionJson(const char* section, char* out, int32_t capacity) const;
  // Selected variables of one section in form 0 (props), 1 (device and props) or 2 (a
  // keyed item whose value is the props as a string, with time and expiration).
  int32_t BuildDeviceJson(const char* section, const char* const* keys, int32_t key_count, const char* group,
                          int32_t form, const char* item_key, const char* time_key,
                          const char* expiration_key, char* out, int32_t capacity) const;
  // The device report record for the cloud: length, -1, -2 (no props) or -3 (too long).
  int32_t BuildDeviceReport(int32_t device_id, const char* const* keys, int32_t key_count, const char* group,
                            const char* item_key, const char* time_key, char* out, int32_t capacity);

  // Appends text JSON-escaped (control bytes as \u%04X) to the NUL-terminated buffer:
  // the count appended, 0 for null text, -1 for a bad buffer, -2 once the buffer is full.
  static int32_t AppendJsonEscaped(char* buffer, int32_t capacity, const char* text);
  // Appends what fits of text; the count appended, 0 when full or null, -1 for a bad buffer.
  static int32_t AppendText(char* buffer, int32_t capacity, const char* text);

 private:
  struct Var {
    char name[kNameSize];
    char value[kValueSize];
    int32_t used;
  };
  struct Section {
    char name[kNameSize];
    Var vars[kVars];
    int32_t used;
  };
  struct IdSlot {
    std::atomic<int32_t> published{0};  // set once, after id and name are written
    int32_t id = 0;
    char name[16] = {};
  };

  void ResetLocked();
  int32_t FindSectionLocked(const char* section) const;
  int32_t AddSectionLocked(const char* section);
  int32_t FindVarLocked(int32_t section_index, const char* name) const;
  // Slot index of name searched from the last slot to the first; -1 when none.
  int32_t FindVarFromEnd(int32_t section_index, const char* name) const;
  std::string PropsJson(int32_t section_index, const char* const* keys, int32_t key_count,
                        const std::string& prefix, int32_t skip_a, int32_t skip_b) const;
  const char* ProbeId(int32_t id, int32_t* free_slot) const;

  mutable std::shared_mutex mutex_;  // guards sections_
  Section sections_[kSections];
  IdSlot ids_[kIdSlots];
  std::atomic<int32_t> id_lock_{0};  // spin lock over id-slot insertions
};

}  // namespace legacy::devices
