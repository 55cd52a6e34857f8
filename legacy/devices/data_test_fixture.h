// Test fixture of the ./data loaders: a fresh working directory with "data/", a host
// data object emptied before and after each test, a trace log the test can read, and
// documents nested past the readers' depth bound.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/json_suite_testing.h"
#include "legacy/xmbs/rapidjson_assert.h"  // before any RapidJSON header
#include "legacy/xmbs/trace_log.h"
#include "rapidjson/document.h"

namespace legacy::devices::testing {

inline SmartHostData& Host() { return SmartHostData::Instance(); }

inline void ResetHost() {
  SmartHostData& h = Host();
  ForEachEntry(h.device_table, [](uint32_t, void* n) {
    delete static_cast<QMD17InfoNode*>(n);
    return true;
  });
  h.device_table.RemoveAll();
  ForEachEntry(h.smart_device_table, [](uint32_t, void* n) {
    delete static_cast<SmartInfoNode*>(n);
    return true;
  });
  h.smart_device_table.RemoveAll();
  std::set<Device_ByChipID*> entries;
  for (auto* t : {&h.plc_address_table, &h.mac_address_table}) {
    ForEachEntry(*t, [&](uint32_t, void* n) {
      entries.insert(static_cast<Device_ByChipID*>(n));
      return true;
    });
    t->RemoveAll();
  }
  for (Device_ByChipID* e : entries) delete e;
  h.devvar.Reset();
  {
    std::lock_guard lock(h.vrnq_groups_mutex);
    h.vrnq_groups.clear();
  }
  {
    std::lock_guard lock(h.pending_vrnq_mutex);
    h.pending_vrnq_json.clear();
  }
  {
    std::lock_guard lock(h.channel_list_mutex);
    h.channel_list.clear();
  }
  {
    std::lock_guard lock(h.comm_node_mutex);
    while (IPNode* n = h.comm_node_addrs.RemoveHead()) delete n;
  }
  {
    std::lock_guard lock(h.retired_nodes_mutex);
    h.retired_nodes.clear();
    h.retiring_nodes.clear();
  }
  h.PublishPacketTable(std::make_shared<const PacketDefTable>());
  h.PublishPacketIndexes(std::make_shared<const PacketIndexes>());
}

// The document a JSON text holds (HasParseError() tells when it holds none).
inline rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  return d;
}

inline std::string ReadText(const std::string& path) { return base::ReadFile(path).value_or(""); }

// open levels times, then middle, then close levels times: "[[1]]" is Nested(2, "[", "1", "]").
inline std::string Nested(size_t levels, std::string_view open, std::string_view middle,
                          std::string_view close) {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + middle.size());
  for (size_t i = 0; i < levels; ++i) text += open;
  text += middle;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// The public JSON suite's deepest documents, (name, text), where the suite lies beside
// the checkout: two nested past every bound of the legacy readers (n_, 100,000 levels)
// and one within it (i_, 500 arrays). Empty when the suite is absent.
inline std::vector<std::pair<std::string, std::string>> DeepSuiteDocuments() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"n_structure_100000_opening_arrays.json", "n_structure_open_array_object.json",
                           "i_structure_500_nested_arrays.json"}) {
    std::string text = ReadText((base::testkit::JsonSuiteDir() / "test_parsing" / name).string());
    if (text.empty()) return {};
    out.emplace_back(name, std::move(text));
  }
  return out;
}

inline std::string Golden(const std::string& name) {
  return ReadText(std::string(TESSIVA_TESTDATA_DIR) + "/golden/" + name);
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path().string();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory("data");
    ResetHost();
    log_ = std::make_unique<xmbs::XMBS_TraceLog>((dir_ + "/trace.log").c_str(), 5, 50000000);
    Host().log = log_.get();
  }
  void TearDown() override {
    Host().log = nullptr;
    ResetHost();
    log_.reset();
    std::filesystem::current_path(old_);
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string LogText() const { return ReadText(dir_ + "/trace.log"); }
  bool LogHas(const std::string& line) const { return LogText().find(line) != std::string::npos; }
  // Channels of the host: (id, protocol name).
  static void SetChannels(std::initializer_list<std::pair<int32_t, const char*>> channels) {
    std::lock_guard lock(Host().channel_list_mutex);
    Host().channel_list.clear();
    for (const auto& [id, kind] : channels) {
      xmbs::ChannelRecord r;
      r.pid = id;
      r.kind = kind;
      Host().channel_list.push_back(r);
    }
  }

  base::testkit::TempDir temp_{"tessiva_devices"};  // removed when the test ends
  std::string dir_;
  std::filesystem::path old_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
};

}  // namespace legacy::devices::testing
