/*
 * Holds named text variables in fixed tables and turns selected ones into JSON. Public calls take
 * mutex_ and hand over to helpers that expect it to be held already; since the lock is not
 * recursive, a helper must not call a public method that locks. The JSON builders compose their
 * text in a std::string and copy it out only if it fits whole. Section names for device ids live
 * in a separate table with its own spin lock, and Reset does not touch it.
 */
#include "legacy/devices/devvar_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "legacy/platform/profile.h"

namespace legacy::devices {
namespace {

// The comparison covers the stored name's NUL. A stored name has at most 47 characters, so a
// longer name differs at the 48th and does not match its own cut form.
bool SameName(const char* stored, const char* name) {
  return std::strncmp(stored, name, DevvarStore::kNameSize) == 0;
}

// Copies at most size - 1 bytes and always ends with a NUL, so size must be at least 1. The cut
// counts bytes, not characters.
void CopyCut(char* dst, const char* src, size_t size) {
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// The JSON escape of one byte: control bytes as \u%04X, quote and backslash escaped.
void EscapeByte(std::string& out, unsigned char c) {
  // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, pass through
  // unchanged; as signed chars they would be negative and land in this branch.
  if (c < 0x20) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", c);
    out += buf;
  } else {
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
}

void AppendQuoted(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text; *p != 0; ++p) EscapeByte(out, static_cast<unsigned char>(*p));
  out += '"';
}

// An optional sign and one or more digits, nothing else, within 64 bits.
bool IntegerText(const char* text, int64_t* value) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  // A lone sign such as "-" is not a number and stays a string in the JSON. The digit check that
  // follows also refuses blanks, which strtoll alone would skip.
  if (*p == 0) return false;
  for (const char* q = p; *q != 0; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  // strtoll reports overflow only through errno and does not clear it on success, so an older
  // ERANGE would otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE || end == nullptr || *end != 0) return false;  // too large: stays a string
  *value = v;
  return true;
}

// The whole text into out when it fits below capacity; else out emptied and failure.
int32_t Deliver(const std::string& text, char* out, int32_t capacity, int32_t failure) {
  // The test is strict to leave a byte for the NUL: 23 characters need a capacity of 24. Callers
  // have checked that capacity is above 0, which the cast and the write to out[0] rely on.
  if (text.size() < static_cast<size_t>(capacity)) {
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return static_cast<int32_t>(text.size());
  }
  out[0] = 0;
  return failure;
}

}  // namespace

DevvarStore::DevvarStore() { Reset(); }

void DevvarStore::Reset() {
  std::unique_lock lock(mutex_);
  ResetLocked();
}

void DevvarStore::ResetLocked() {
  // Zero bytes mean unused in every slot, so this frees all sections and variables at once. "self"
  // is added next and therefore gets index 0.
  std::memset(sections_, 0, sizeof sections_);
  (void)AddSectionLocked("self");
}

int32_t DevvarStore::FindSection(const char* section) const {
  std::shared_lock lock(mutex_);
  return FindSectionLocked(section);
}

int32_t DevvarStore::FindSectionLocked(const char* section) const {
  if (section == nullptr) return -1;
  for (int32_t i = 0; i < kSections; ++i) {
    if (sections_[i].used != 0 && SameName(sections_[i].name, section)) return i;
  }
  return -1;
}

int32_t DevvarStore::AddSection(const char* section) {
  std::unique_lock lock(mutex_);
  return AddSectionLocked(section);
}

// A section that is already there counts as success, so callers can use this as "make sure it
// exists". Otherwise the lowest unused slot is taken.
int32_t DevvarStore::AddSectionLocked(const char* section) {
  if (section == nullptr || *section == 0) return -1;
  if (FindSectionLocked(section) >= 0) return 0;
  for (auto& s : sections_) {
    if (s.used != 0) continue;
    CopyCut(s.name, section, kNameSize);
    s.used = 1;
    return 0;
  }
  return -1;
}

// The index is a snapshot: once the lock is released, another thread may delete the variable or
// reset the store.
int32_t DevvarStore::FindVar(int32_t section_index, const char* name) const {
  std::shared_lock lock(mutex_);
  return FindVarLocked(section_index, name);
}

int32_t DevvarStore::FindVarLocked(int32_t section_index, const char* name) const {
  if (section_index < 0 || section_index >= kSections || name == nullptr) return -1;
  const Section& s = sections_[section_index];
  for (int32_t i = 0; i < kVars; ++i) {
    if (s.vars[i].used != 0 && SameName(s.vars[i].name, name)) return i;
  }
  return -1;
}

int32_t DevvarStore::FindFreeVar(int32_t section_index) const {
  if (section_index < 0 || section_index >= kSections) return -1;
  std::shared_lock lock(mutex_);
  const Section& s = sections_[section_index];
  for (int32_t i = 0; i < kVars; ++i) {
    if (s.vars[i].used == 0) return i;
  }
  return -1;
}

// Takes no lock, so the caller must hold mutex_. An index of -1 from a failed section search is
// accepted and gives -1, which lets GetText chain both searches without a check between them.
int32_t DevvarStore::FindVarFromEnd(int32_t section_index, const char* name) const {
  if (section_index < 0 || name == nullptr || *name == 0) return -1;
  const Section& s = sections_[section_index];
  for (int32_t i = kVars - 1; i >= 0; --i) {
    if (s.vars[i].used != 0 && std::strcmp(s.vars[i].name, name) == 0) return i;
  }
  return -1;
}

std::string DevvarStore::GetText(const char* section, const char* name) const {
  std::shared_lock lock(mutex_);
  int32_t si = FindSectionLocked(section);
  int32_t vi = FindVarFromEnd(si, name);
  return vi < 0 ? std::string() : std::string(sections_[si].vars[vi].value);
}

int32_t DevvarStore::GetInt(const char* section, const char* name, int32_t def) const {
  std::string v = GetText(section, name);
  // Empty text means def, but text without a leading number gives 0: with def 99, "" gives 99 and
  // "abc" gives 0.
  return v.empty() ? def : platform::LeadingInt(v.c_str());
}

int32_t DevvarStore::SetText(const char* section, const char* name, const char* value) {
  if (section == nullptr || name == nullptr || value == nullptr) return -1;
  char cut[kNameSize];  // a longer section name is stored cut, and found again by it
  // Cutting first makes the add and the search below use the very name that is stored, so a long
  // section name leads back to its existing section.
  CopyCut(cut, section, kNameSize);
  std::unique_lock lock(mutex_);
  if (AddSectionLocked(cut) != 0) return -1;
  int32_t si = FindSectionLocked(cut);
  if (si < 0) return -1;
  Section& s = sections_[si];
  // An existing variable is looked for before a free slot, so a full section still accepts new
  // values for the names it has.
  int32_t vi = FindVarLocked(si, name);
  if (vi < 0) {
    for (int32_t i = 0; i < kVars && vi < 0; ++i) {
      if (s.vars[i].used == 0) vi = i;
    }
    if (vi < 0) return -1;
    CopyCut(s.vars[vi].name, name, kNameSize);
    s.vars[vi].used = 1;
  }
  CopyCut(s.vars[vi].value, value, kValueSize);
  return 0;
}

void DevvarStore::SetInt(const char* section, const char* name, int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  (void)SetText(section, name, buf);
}

int32_t DevvarStore::DeleteVar(const char* section, const char* name) {
  std::unique_lock lock(mutex_);
  int32_t si = FindSectionLocked(section);
  int32_t vi = FindVarLocked(si, name);
  if (vi < 0) return -1;
  // Clearing the slot makes it free for a new name; the other variables keep their indexes.
  std::memset(&sections_[si].vars[vi], 0, sizeof(Var));
  return 0;
}

// Linear probing from the id's low byte: 768 starts at slot 0 and -5 at slot 251. Slots are never
// released, so the first unpublished one proves that the id is not in the table, and it is also
// where the id may be inserted.
const char* DevvarStore::ProbeId(int32_t id, int32_t* free_slot) const {
  int32_t at = static_cast<uint8_t>(id);
  if (free_slot != nullptr) *free_slot = -1;
  for (int32_t step = 0; step < kIdSlots; ++step, at = (at + 1) % kIdSlots) {
    const IdSlot& slot = ids_[at];
    // The acquire load pairs with the release store in IdToSection: a reader that sees published
    // set also sees the finished id and name.
    if (slot.published.load(std::memory_order_acquire) == 0) {
      if (free_slot != nullptr) *free_slot = at;
      return nullptr;
    }
    if (slot.id == id) return slot.name;
  }
  return nullptr;
}

const char* DevvarStore::IdToSection(int32_t id) {
  if (id == -1) return nullptr;
  if (const char* name = ProbeId(id, nullptr)) return name;
  while (id_lock_.exchange(1, std::memory_order_acquire) == 1) std::this_thread::yield();
  int32_t free_slot = -1;
  // The id is probed again under the spin lock, because another thread may have inserted it since
  // the first look. Without this, one id could take two slots.
  const char* name = ProbeId(id, &free_slot);
  if (name == nullptr && free_slot >= 0) {
    IdSlot& slot = ids_[free_slot];
    slot.id = id;
    std::snprintf(slot.name, sizeof slot.name, "%d", id);
    // Published last, since readers probe without the lock and may use the slot from this moment
    // on.
    slot.published.store(1, std::memory_order_release);
    name = slot.name;
  }
  id_lock_.exchange(0, std::memory_order_release);
  if (name != nullptr) return name;
  // Every slot is taken: a published name is never rewritten, so this id is formatted
  // into the calling thread's own buffer.
  thread_local char overflow[16];
  std::snprintf(overflow, sizeof overflow, "%d", id);
  return overflow;
}

// The result is built from copies, so the caller can go through it without holding the lock.
std::vector<DevvarStore::SectionCopy> DevvarStore::CopySections() const {
  std::vector<SectionCopy> out;
  std::shared_lock lock(mutex_);
  for (const Section& s : sections_) {
    if (s.used == 0) continue;
    SectionCopy copy;
    copy.name = s.name;
    for (const Var& v : s.vars)
      if (v.used != 0) copy.vars.emplace_back(v.name, v.value);
    out.push_back(std::move(copy));
  }
  return out;
}

int32_t DevvarStore::BuildSectionJson(const char* section, char* out, int32_t capacity) const {
  if (section == nullptr || out == nullptr || capacity <= 0) return -1;
  std::string text;
  {
    // The lock covers the section lookup and the reading of its variables, and is released before
    // the text is copied to the caller's buffer.
    std::shared_lock lock(mutex_);
    int32_t si = FindSectionLocked(section);
    if (si < 0) return -1;
    const Section& s = sections_[si];
    text = "{\"device\":";
    AppendQuoted(text, s.name);
    text += ",\"props\":{";
    bool first = true;
    for (const Var& v : s.vars) {
      if (v.used == 0) continue;
      if (!first) text += ',';
      first = false;
      AppendQuoted(text, v.name);
      text += ':';
      AppendQuoted(text, v.value);
    }
    text += "}}";
  }
  return Deliver(text, out, capacity, -2);
}

// The caller must hold the lock and pass a valid section index. Output follows the order of keys,
// not of slots; null or empty keys and missing or empty variables are left out. Skip indexes of -1
// match nothing.
std::string DevvarStore::PropsJson(int32_t si, const char* const* keys, int32_t key_count,
                                   const std::string& prefix, int32_t skip_a, int32_t skip_b) const {
  std::string props = "{";
  bool first = true;
  for (int32_t i = 0; i < key_count; ++i) {
    const char* key = keys[i];
    if (key == nullptr || *key == 0 || i == skip_a || i == skip_b) continue;
    int32_t vi = FindVarFromEnd(si, key);
    if (vi < 0 || sections_[si].vars[vi].value[0] == 0) continue;
    const char* name = key;
    // With prefix "dev_status.", "dev_status.signal" is written as "signal". A key that equals the
    // prefix keeps its full name, because nothing would remain of it.
    if (!prefix.empty() && std::strncmp(key, prefix.c_str(), prefix.size()) == 0 && key[prefix.size()] != 0) {
      name = key + prefix.size();
    }
    if (!first) props += ',';
    first = false;
    AppendQuoted(props, name);
    props += ':';
    const char* value = sections_[si].vars[vi].value;
    int64_t number = 0;
    // Numbers are written unquoted in normal form, so "+7" becomes 7 and "007" becomes 7.
    if (IntegerText(value, &number)) {
      props += std::to_string(number);
    } else {
      AppendQuoted(props, value);
    }
  }
  props += '}';
  return props;
}

int32_t DevvarStore::BuildDeviceJson(const char* section, const char* const* keys, int32_t key_count,
                                     const char* group, int32_t form, const char* item_key,
                                     const char* time_key, const char* expiration_key, char* out,
                                     int32_t capacity) const {
  if (out == nullptr || capacity <= 0) return -1;
  // Emptied before the remaining checks, so each later failure leaves an empty string in out.
  out[0] = 0;
  if (keys == nullptr || key_count <= 0 || form < 0 || form > 2) return -1;
  if (form == 2 && (item_key == nullptr || *item_key == 0)) return -1;
  std::string prefix;
  if (group != nullptr && *group != 0) {
    prefix = std::string(group) + ".";
    if (prefix.size() < 2 || prefix.size() > 63) return -1;
  }
  int32_t time_at = -1, expiration_at = -1;
  // Form 2 carries the time and the expiration as fields of their own, so their positions in keys
  // are found here and left out of the props. A time_key that is not among keys gives a time of 0.
  if (form == 2) {
    for (int32_t i = 0; i < key_count; ++i) {
      if (keys[i] == nullptr) continue;
      if (time_at < 0 && time_key != nullptr && std::strcmp(keys[i], time_key) == 0) time_at = i;
      if (expiration_at < 0 && expiration_key != nullptr && std::strcmp(keys[i], expiration_key) == 0) {
        expiration_at = i;
      }
    }
  }
  std::string text;
  {
    std::shared_lock lock(mutex_);
    int32_t si = FindSectionLocked(section);
    if (si < 0) return -1;
    std::string props = PropsJson(si, keys, key_count, prefix, time_at, expiration_at);
    if (form == 0) {
      text = std::move(props);
    } else if (form == 1) {
      text = "{\"device\":";
      AppendQuoted(text, sections_[si].name);
      text += ",\"props\":" + props + "}";
    } else {
      auto integer_at = [&](int32_t at) -> int64_t {
        int64_t v = 0;
        if (at < 0) return 0;
        int32_t vi = FindVarFromEnd(si, keys[at]);
        return vi >= 0 && IntegerText(sections_[si].vars[vi].value, &v) ? v : 0;
      };
      text = "{\"key\":";
      AppendQuoted(text, item_key);
      text += ",\"value\":";
      // The finished props object is quoted as a string, so its own quotes and backslashes are
      // escaped a second time.
      AppendQuoted(text, props.c_str());
      text += ",\"dev_id\":";
      AppendQuoted(text, sections_[si].name);
      text += ",\"time\":" + std::to_string(integer_at(time_at)) +
              ",\"expiration\":" + std::to_string(integer_at(expiration_at)) + "}";
    }
  }
  return Deliver(text, out, capacity, -2);
}

int32_t DevvarStore::BuildDeviceReport(int32_t device_id, const char* const* keys, int32_t key_count,
                                       const char* group, const char* item_key, const char* time_key,
                                       char* out, int32_t capacity) {
  if (out == nullptr || capacity <= 0) return -1;
  out[0] = 0;
  if (item_key == nullptr || *item_key == 0) return -1;
  // IdToSection only formats the name and creates no section, so a device without variables fails
  // in BuildDeviceJson and the report gives -2.
  const char* section = IdToSection(device_id);
  char props[2048];
  if (section == nullptr || BuildDeviceJson(section, keys, key_count, group, 0, nullptr, nullptr, nullptr,
                                            props, sizeof props) < 1) {
    return -2;
  }
  // GetText locks for itself, so this method must not hold mutex_ here.
  const std::string mobile = GetText("self", "Mobile"), sid = GetText("self", "SID"),
                    home = GetText("self", "HomeIDString");
  int64_t time = 0;
  if (time_key != nullptr && !IntegerText(GetText(section, time_key).c_str(), &time)) time = 0;
  std::string text = "{\"key\":";
  AppendQuoted(text, item_key);
  for (const auto& [name, value] : {std::pair{"mobile", &mobile}, {"sid", &sid}, {"home_id", &home}}) {
    if (value->empty()) continue;
    text += std::string(",\"") + name + "\":";
    AppendQuoted(text, value->c_str());
  }
  text += ",\"value\":";
  // Added without quotes: here the value is a JSON object, unlike the string in form 2 of
  // BuildDeviceJson.
  text += props;
  text += ",\"dev_id\":";
  AppendQuoted(text, section);
  text += ",\"time\":" + std::to_string(time) + ",\"sync\":0}";
  return Deliver(text, out, capacity, -3);
}

int32_t DevvarStore::AppendJsonEscaped(char* buffer, int32_t capacity, const char* text) {
  if (buffer == nullptr || capacity <= 0) return -1;
  if (text == nullptr) return 0;
  // strnlen stays inside the buffer even if it has no NUL, and the next line then puts one in the
  // last byte.
  size_t len = strnlen(buffer, static_cast<size_t>(capacity) - 1);
  buffer[len] = 0;
  int32_t appended = 0;
  std::string piece;
  for (const char* p = text; *p != 0; ++p) {
    piece.clear();
    EscapeByte(piece, static_cast<unsigned char>(*p));
    for (char c : piece) {
      if (len + 1 >= static_cast<size_t>(capacity)) return -2;
      buffer[len++] = c;
      buffer[len] = 0;
      ++appended;
      // A buffer filled to its last usable byte reports -2 even when the whole text went in. What
      // was written stays there, ended by a NUL.
      if (len + 1 == static_cast<size_t>(capacity)) return -2;
    }
  }
  return appended;
}

int32_t DevvarStore::AppendText(char* buffer, int32_t capacity, const char* text) {
  if (buffer == nullptr || capacity <= 0) return -1;
  if (text == nullptr) return 0;
  size_t len = strnlen(buffer, static_cast<size_t>(capacity) - 1);
  buffer[len] = 0;
  // One byte is kept for the NUL, so a buffer of 6 that holds "abc" has room for 2 more.
  size_t room = static_cast<size_t>(capacity) - 1 - len;
  size_t n = std::min(room, std::strlen(text));
  std::memcpy(buffer + len, text, n);
  buffer[len + n] = 0;
  return static_cast<int32_t>(n);
}

}  // namespace legacy::devices
