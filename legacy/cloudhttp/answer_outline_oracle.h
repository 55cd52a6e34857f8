// The outline of a cloud answer checked against the value tree it stands in for: where
// OutlineAnswer answers, the tree reader must accept the same text and hold the same top
// level. Shared by the table test and the fuzz target.
//   EXPECT_EQ(OutlineDisagreement(text, AnswerReader::kStrict), "");
#pragma once

#include <json/value.h>

#include <exception>
#include <string>

#include "legacy/cloudhttp/answer_scan.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::cloudhttp::testing {

// Builds the record the outline should hold for this member, from the tree. A missing member keeps
// the default record, which is why isMember comes first: reading a missing name gives a null
// value, the same as a written null.
inline OutlineMember TreeMember(const Json::Value& doc, const char* name) {
  OutlineMember m;
  if (!doc.isMember(name)) return m;
  const Json::Value& v = doc[name];
  switch (v.type()) {
    case Json::nullValue:
      m.kind = OutlineKind::kNull;
      break;
    case Json::booleanValue:
      m.kind = OutlineKind::kBool;
      break;
    case Json::intValue:
    case Json::uintValue:
      m.kind = OutlineKind::kInt;
      // Follows the outline's rule for wide integers: 3000000000 is still kInt, but with int32
      // false and value 0. The test also keeps asInt from raising an error on a number out of its
      // range.
      m.int32 = v.isInt();
      m.value = m.int32 ? v.asInt() : 0;
      break;
    case Json::realValue:
      m.kind = OutlineKind::kReal;
      break;
    case Json::stringValue:
      m.kind = OutlineKind::kString;
      break;
    case Json::arrayValue:
      m.kind = OutlineKind::kArray;
      break;
    case Json::objectValue:
      m.kind = OutlineKind::kObject;
      break;
  }
  return m;
}

// Searches at any depth for either name. The recursion is bounded because the caller passes only
// documents the outline accepted, and it refuses nesting past kMaxJsonDepth.
inline bool TreeHasKey(const Json::Value& v, const char* a, const char* b) {
  if (v.isObject()) {
    if (v.isMember(a) || v.isMember(b)) return true;
    for (const std::string& k : v.getMemberNames())
      if (TreeHasKey(v[k], a, b)) return true;
  } else if (v.isArray()) {
    for (const Json::Value& e : v)
      if (TreeHasKey(e, a, b)) return true;
  }
  return false;
}

// A missing or non-string member reads as "", as the outline's handler clears the field for one: a
// job_id of 7 gives "" on both sides.
inline std::string TreeText(const Json::Value& item, const char* name) {
  const Json::Value& m = item[name];
  return m.isString() ? m.asString() : std::string();
}

inline std::string Describe(const char* what, const OutlineMember& scan, const OutlineMember& tree) {
  if (scan.kind == tree.kind && scan.int32 == tree.int32 && scan.value == tree.value) return {};
  return std::string(what) + ": outline kind " + std::to_string(static_cast<int>(scan.kind)) + " value " +
         std::to_string(scan.value) + ", tree kind " + std::to_string(static_cast<int>(tree.kind)) +
         " value " + std::to_string(tree.value) + "; ";
}

// "" when the outline declines text or agrees with the tree; else what differs.
inline std::string OutlineDisagreement(const std::string& text, AnswerReader reader) {
  AnswerOutline o;
  if (!OutlineAnswer(text, reader, &o)) return {};
  Json::Value doc;
  bool parsed = false;
  try {
    parsed = ParseAnswerTree(text, reader, &doc);
  } catch (const std::exception&) {
    // ParseAnswerTree catches exceptions for the strict reader only, so this matters for the
    // legacy one.
    return "the tree reader throws on a text the outline accepts";
  }
  if (!parsed) return "the tree reader refuses a text the outline accepts";
  // Must come before the lookups by name below, which need an object.
  if (!doc.isObject()) return "the outline accepts a top level that is not an object";
  std::string d = Describe("code", o.code, TreeMember(doc, "code")) +
                  Describe("data", o.data, TreeMember(doc, "data")) +
                  Describe("manifest", o.manifest, TreeMember(doc, "manifest")) +
                  Describe("skills", o.skills, TreeMember(doc, "skills")) +
                  Describe("items", o.items, TreeMember(doc, "items"));
  // The outline may see the keys in a twin the tree dropped; it must not miss one the tree holds.
  if (!o.has_skill_entry_keys && TreeHasKey(doc, "ui_meta", "script_content")) d += "entry keys missed; ";
  if (reader == AnswerReader::kStrict) {
    AnswerOutline w;
    std::string data_text;
    // A refusal here is no disagreement: the data pass also declines texts the plain outline
    // takes, such as an escaped NUL inside "data".
    if (OutlineAnswerWithData(text, reader, &w, &data_text)) {
      std::string tree = doc.isMember("data") ? xmbs::JsonToCompactText(doc["data"]) : std::string();
      // The tree's writer ends with a line feed that the data pass leaves out.
      if (!tree.empty() && tree.back() == '\n') tree.pop_back();
      if (data_text != tree) d += "data text \"" + data_text + "\" against the writer's \"" + tree + "\"; ";
      if (!w.code.IsInt(o.code.value) && o.code.int32) d += "the data pass reads another code; ";
    }
  }
  // On a non-const value, operator[] adds a null member for a missing name, so this has to follow
  // the member comparisons above.
  if (doc["items"].isArray()) {
    // Counts objects only, since the outline keeps no entry for other elements: in [1, {..}, [],
    // {..}] the two objects pair with item_objects 0 and 1.
    size_t n = 0;
    for (const Json::Value& item : doc["items"]) {
      if (!item.isObject()) continue;
      // Guards the index below. On this break n equals the outline's size, so the count check
      // after the loop adds no second message.
      if (n >= o.item_objects.size()) {
        d += "fewer item objects; ";
        break;
      }
      const OutlineItem& s = o.item_objects[n++];
      if (s.workflow_id != TreeText(item, "workflow_id") || s.job_id != TreeText(item, "job_id") ||
          s.workflow_name != TreeText(item, "workflow_name"))
        d += "item " + std::to_string(n - 1) + " differs; ";
    }
    // Catches the opposite case, where the outline holds more objects than the tree.
    if (n != o.item_objects.size()) d += "item object count differs; ";
  }
  return d;
}

}  // namespace legacy::cloudhttp::testing
