#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "legacy/devices/host_data.h"
#include "legacy/devices/packet_engine.h"

namespace legacy::devices {
namespace {

bool IsSystemDef(const PacketDef& d) {
  return d.system_flag == 1 || (d.id != nullptr && std::strstr(d.id, "join_request") != nullptr);
}

bool ChannelMatchesCategory(const std::string& protocol, const char* category) {
  auto has = [&](const char* part) { return protocol.find(part) != std::string::npos; };
  const std::string c = category != nullptr ? category : "";
  if (c == "rs485" || c == "modbus" || c == "custom") return has("UART") || has("RS485") || has("MODBUS");
  if (c == "qmd17") return has("QMD17");
  if (c == "korvble") return has("BLEKORV") || has("ble_korv");
  return true;
}

void AppendUnique(std::vector<const PacketDef*>& list, const PacketDef* def) {
  for (const PacketDef* d : list)
    if (d == def) return;
  list.push_back(def);
}

}  // namespace

void BuildRuntimeIndexes(SmartHostData& host) {
  xmbs::XMBS_TraceLog* log = host.log;
  if (log != nullptr) log->Print(0, "[Index] BuildRuntimeIndexes (device_configs/protocols) ...\n");
  auto next = std::make_shared<PacketIndexes>();
  next->table = host.PacketTable();
  const PacketDefTable& table = *next->table;
  for (const PacketDef& d : table.defs)
    if (d.id != nullptr) next->by_id[d.id] = &d;

  // A device's bound packets may come from an earlier table; they are indexed by id in
  // this one so that every indexed definition lives in the published table.
  auto in_table = [&](const PacketDef* def) -> const PacketDef* {
    if (def == nullptr || def->id == nullptr) return nullptr;
    if (def >= table.defs.data() && def < table.defs.data() + table.defs.size()) return def;
    return next->FindById(def->id);
  };
  ForEachEntry(host.device_table, [&](uint32_t, void* node) {
    auto* dev = static_cast<QMD17InfoNode*>(node);
    if (dev == nullptr || dev->pid == 0) return true;
    std::vector<const PacketDef*>& list = next->by_pid[static_cast<uint32_t>(dev->pid)];
    for (const auto& bound : dev->bound_packets) {
      const PacketDef* def = in_table(bound.get());
      if (def != nullptr && !def->down()) AppendUnique(list, def);
    }
    if (list.empty()) {
      std::vector<std::string> ids;
      CollectPacketIdsOfProduct(host, dev->product_code, &ids);
      for (const std::string& id : ids) {
        const PacketDef* def = next->FindById(id.c_str());
        if (def != nullptr && !def->down()) AppendUnique(list, def);
      }
    }
    return true;
  });

  const std::vector<xmbs::ChannelRecord> channels = host.GetChannelList();
  for (const PacketDef& d : table.defs) {
    if (!IsSystemDef(d)) continue;
    for (const auto& c : channels) {
      if (c.pid <= 0 || !ChannelMatchesCategory(c.kind, d.category)) continue;
      AppendUnique(next->by_pid[static_cast<uint32_t>(c.pid)], &d);
      if (log != nullptr)
        log->Print(0, "[Index] Auto-Inject [%s] -> PID %d\n", d.id != nullptr ? d.id : "(null)", c.pid);
    }
  }

  for (const auto& [pid, list] : next->by_pid) {
    if (list.empty()) continue;
    auto root = std::make_unique<RxTrieNode>();
    bool offered = false;
    for (const PacketDef* d : list) {
      if (d->down()) continue;
      if (log != nullptr && d->id != nullptr &&
          (std::strcmp(d->id, "p10001_up_lenpref") == 0 || std::strcmp(d->id, "p10001_down_lenpref") == 0)) {
        log->Print(
            0,
            "[Index] p10001 runtime framing id=%s pid=%d len_offset=%d len_size=%d endian=%d len_adjust=%d "
            "payload_base=%d field0=%d field1=%d\n",
            d->id, static_cast<int>(pid), d->len_offset, d->len_size, d->len_little_endian ? 1 : 0,
            d->len_adjust, d->payload_base, d->field_count > 0 ? d->fields[0].offset : -1,
            d->field_count > 1 ? d->fields[1].offset : -1);
      }
      RegisterPacketToTrie(d, root.get(), log);
      offered = true;
    }
    if (offered) {
      next->tries[pid] = std::move(root);
      ++next->active_tries;
    }
  }

  MatcherCallbacks cb;
  SmartHostData* h = &host;
  cb.enum_defs = [h](int32_t pid, std::vector<PacketDefView>* out) { EnumDefViewsOfPid(*h, pid, out); };
  cb.enum_pid_prods = [h](int32_t pid, std::vector<int32_t>* out) { h->CollectProductCodesOfPid(pid, out); };
  cb.get_prod_pkts = [h](int32_t product, std::vector<std::string>* up, std::vector<std::string>* other) {
    GetProductUpPacketIds(*h, product, up);
    h->CollectPacketNamesOfProduct(product, other);
  };
  cb.host = h;
  const int32_t active = next->active_tries;
  host.PublishPacketIndexes(std::move(next));
  RegisterMatcherCallbacks(std::move(cb));
  if (log != nullptr) log->Print(0, "[Index] BuildRuntimeIndexes done: active_trie=%d\n", active);
}

int32_t ReloadPacketDefinitions(SmartHostData& host, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 1;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (host.log != nullptr) host.log->Print(1, "[Loader-Err] %s not readable\n", path.c_str());
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return 2;
  char err[256] = {};
  int32_t rc = 0;
  // With definitions in use a rejected file changes nothing; with none (start-up) the
  // definitions accepted before the rejection are better than matching nothing.
  const std::shared_ptr<const PacketDefTable> in_use = host.PacketTable();
  const bool starting = in_use == nullptr || in_use->defs.empty();
  std::shared_ptr<PacketDefTable> table =
      BuildProtocolTable(text.str(), err, sizeof err, host.log, &rc, starting);
  if (table == nullptr) {
    // The definitions in use stay; the rejected record is named in the log.
    if (host.log != nullptr)
      host.log->Print(1, "[Loader-Err] %s kept the previous definitions: %s\n", path.c_str(), err);
    return rc == -1 ? 3 : 4;
  }
  if (rc != 0) {
    if (host.log != nullptr)
      host.log->Print(1, "[Loader-Err] %s rejected: %s; the %d definitions before it are loaded\n",
                      path.c_str(), err, static_cast<int>(table->defs.size()));
    host.PublishPacketTable(std::move(table));
    BuildRuntimeIndexes(host);
    return 4;
  }
  host.PublishPacketTable(std::move(table));
  BuildRuntimeIndexes(host);
  return 0;
}

}  // namespace legacy::devices
