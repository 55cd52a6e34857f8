// Lock order: writers_ before the host's scene_sync_mutex before the scene table's own
// lock (held only per lookup or walk step).
#include "legacy/manager/scene_records.h"

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "legacy/devices/data_file.h"

namespace legacy::manager {
namespace {

using devices::HostSceneActionNode;
using devices::HostSceneNode;
using devices::TraceLine;
using rapidjson::Value;
using ActionList = xmbs::XMBS_List<HostSceneActionNode>;

// A relative path, so it resolves against the working directory of the process. Only Load reads
// it.
constexpr const char* kScenePath = "./data/sceneinfo.json";

// Required members: an absent member or another type throws JsonAssertFailure.
int32_t Int(const Value& v, const char* key) { return v[key].GetInt(); }
std::string Str(const Value& v, const char* key) { return v[key].GetString(); }
// For numbers sent as JSON text, such as "12". A bare JSON number is another type here and throws.
int32_t DecimalText(const Value& v, const char* key) { return devices::DecimalPrefix(v[key].GetString()); }
// False for a value that is not an object, so it can guard a v[key] lookup. It does not look at
// the member's type: a member holding null passes here and then throws in Int or Str.
bool Has(const Value& v, const char* key) { return v.IsObject() && v.HasMember(key); }

// "open" and "close" as the relay texts of a one-channel device.
std::string OpenClose(const std::string& cmd) {
  // Whatever is neither of the two words comes back unchanged, so callers can still compare the
  // result with words such as "adjust".
  if (cmd == "open") return "no_1:1";
  if (cmd == "close") return "no_1:0";
  return cmd;
}

// A text "device:sub": the device id (the whole text when the part before ":" is 0)
// and the sub text.
void SplitPair(const std::string& text, uint32_t* dev_id, std::string* sub) {
  const size_t colon = text.find(':');
  // Without a colon, substr gets npos and head is the whole text. "12:3" gives id 12 and sub "3";
  // "12" gives id 12 and an empty sub.
  const std::string head = text.substr(0, colon);
  int32_t id = devices::DecimalPrefix(head.c_str());
  if (id == 0) id = devices::DecimalPrefix(text.c_str());
  *dev_id = static_cast<uint32_t>(id);
  *sub = colon == std::string::npos ? "" : text.substr(colon + 1);
}

std::string Format(const char* format, auto... args) {
  // snprintf cuts longer output at 511 characters and still ends it with a null, so the return
  // below never reads past the buffer.
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// Products that share the plain row layout read in the default branch of ReadGeneral. A code that
// is neither here nor a case there gets no fields from its row.
bool IsSwitchPanel(int32_t p) {
  switch (p) {
    case 3044:
    case 3047:
    case 3100:
    case 3101:
    case 3102:
    case 3103:
    case 3104:
    case 4007:
    case 4008:
    case 4010:
    case 4011:
    case 4012:
    case 4014:
    case 4028:
    case 4039:
    case 4040:
    case 4041:
    case 4042:
    case 4043:
    case 4045:
    case 4049:
      return true;
    default:
      return false;
  }
}

// The "general" members of one product row into the node.
void ReadGeneral(const Value& a, int32_t product, HostSceneActionNode* n, xmbs::XMBS_TraceLog* log) {
  // These four are required integers. Rows whose dev_id is a "device:sub" text go through
  // SplitPair instead, because Int throws on text.
  auto common = [&] {
    n->dev_id = static_cast<uint32_t>(Int(a, "dev_id"));
    n->protocol_version = Int(a, "protocol_version");
    n->action_id = Int(a, "action_id");
    n->priority = Int(a, "priority");
  };
  // The caller has already set dev_id, product_code and the transport flags, so a product without
  // a branch still leaves a node that names its device.
  switch (product) {
    case 3005:
    case 3048:
    case 4036:
    case 6020:
    case 3011: {
      common();
      // The stored cmd is the translated text: "open" is kept as "no_1:1", while "adjust" stays as
      // it is.
      n->cmd = OpenClose(Str(a, "cmd")).c_str();
      // 3011 leaves command unset. For the others, "adjust" takes its command from cmd_content and
      // anything else repeats the translated cmd, so "open" ends with cmd and command both
      // "no_1:1".
      if (product != 3011)
        n->command =
            (std::strcmp(n->cmd.c_str(), "adjust") == 0 ? Str(a, "cmd_content") : std::string(n->cmd.c_str()))
                .c_str();
      TraceLine(log, 4, "general action:[%d],[%s],[%s]\n", n->action_id, n->product_code.c_str(),
                n->cmd.c_str());
      return;
    }
    case 3007: {
      n->dev_id = static_cast<uint32_t>(Int(a, "dev_id"));
      n->action_id = Int(a, "action_id");
      // The type arrives as a number and is stored as a text of one character: 65 becomes "A". A 0
      // becomes an empty text, because c_str() then starts with the terminator.
      n->dev_type = std::string(1, static_cast<char>(Int(a, "dev_type"))).c_str();
      n->ckey = Int(a, "ckey");
      n->index = Int(a, "index");
      n->priority = Int(a, "priority");
      n->cmd = Str(a, "cmd").c_str();
      n->command = Str(a, "cmd_content").c_str();
      TraceLine(log, 4, "general ir433 action:[%d],[%s],[%s]\n", n->action_id, n->product_code.c_str(),
                n->command.c_str());
      return;
    }
    case 3043: {
      n->dev_id = static_cast<uint32_t>(Int(a, "dev_id"));
      n->action_id = Int(a, "action_id");
      n->protocol_version = Int(a, "protocol_version");
      n->index = Int(a, "index");
      n->cmd = Str(a, "cmd").c_str();
      n->priority = Int(a, "priority");
      // The starting value when no setting follows. Each member found below replaces the whole
      // command, so with several present the last one tested wins: mode over wind_speed over temp.
      std::string command = OpenClose(n->cmd.c_str());
      // The temperature is written in hexadecimal: 26 gives "temp:1a".
      if (Has(a, "temp")) command = Format("temp:%x", static_cast<unsigned>(Int(a, "temp")));
      if (Has(a, "wind_speed")) {
        const int32_t w = Int(a, "wind_speed");
        // Only 6, 4 and 2 are translated, each to one less. Another speed leaves the command as it
        // was, for example the "temp:1a" set just before.
        if (w == 6) command = "wind_speed:5";
        if (w == 4) command = "wind_speed:3";
        if (w == 2) command = "wind_speed:1";
      }
      if (Has(a, "mode")) command = Format("mode:%d", Int(a, "mode"));
      n->command = command.c_str();
      TraceLine(log, 4, "general Thermostat111 action:[%d],[%s],[%s],[%s]\n", n->action_id,
                n->product_code.c_str(), n->command.c_str(), n->cmd.c_str());
      return;
    }
    case 3050: {
      std::string sub;
      // "12:3" gives dev_id 12 and ckey 3. The sub text also ends each command built below. A
      // dev_id that is a JSON integer throws in Str.
      SplitPair(Str(a, "dev_id"), &n->dev_id, &sub);
      n->ckey = devices::DecimalPrefix(sub.c_str());
      n->priority = Int(a, "priority");
      n->action_id = Int(a, "action_id");
      n->protocol_version = Int(a, "protocol_version");
      n->index = Int(a, "index");
      n->cmd = Str(a, "cmd").c_str();
      std::string command;
      const std::string cmd = n->cmd.c_str();
      // With sub "3", "open" becomes "open:3". Another cmd leaves the command empty unless one of
      // the members below fills it.
      if (cmd == "open" || cmd == "close") command = cmd + ":" + sub;
      // Decimal here, unlike the hexadecimal temperature of 3043: 26 with sub "3" gives
      // "temp:26:3". Later members again replace earlier ones.
      if (Has(a, "temp")) command = Format("temp:%d:%s", Int(a, "temp"), sub.c_str());
      if (Has(a, "wind_speed")) command = Format("wind_speed:%d:%s", Int(a, "wind_speed"), sub.c_str());
      if (Has(a, "mode")) command = Format("mode:%d:%s", Int(a, "mode"), sub.c_str());
      n->command = command.c_str();
      TraceLine(log, 4, "7777777777777777777777777777\n");
      TraceLine(log, 4, "general vrv box action:[%d],[%s],[%s],[%s]\n", n->action_id, n->product_code.c_str(),
                n->command.c_str(), n->cmd.c_str());
      return;
    }
    case 4001: {
      common();
      n->dev_type = Str(a, "dev_type").c_str();
      n->ckey = Int(a, "ckey");
      n->index = Int(a, "index");
      n->cmd = Str(a, "cmd").c_str();
      // Only "open" switches on; each other cmd, not just "close", gives "no_1:0".
      n->command = std::strcmp(n->cmd.c_str(), "open") == 0 ? "no_1:1" : "no_1:0";
      TraceLine(log, 4, "general invisible switch:[%d],[%s],[%s]\n", n->action_id, n->product_code.c_str(),
                n->command.c_str());
      return;
    }
    case 4016:
    case 4048: {
      n->action_id = Int(a, "action_id");
      n->dev_id = static_cast<uint32_t>(Int(a, "dev_id"));
      n->protocol_version = Int(a, "protocol_version");
      n->dev_type = Str(a, "dev_type").c_str();
      n->priority = Int(a, "priority");
      n->ckey = Int(a, "ckey");
      n->index = Int(a, "index");
      n->cmd = Str(a, "cmd").c_str();
      const std::string cmd = n->cmd.c_str();
      std::string command = OpenClose(cmd);
      // For 4016 the settings do not combine. The last one present wins, in the order w, breathe,
      // effect, colour.
      if (product == 4016) {
        if (Has(a, "w")) command = Format("luminance:%d", Int(a, "w"));
        if (Has(a, "breathe")) command = Format("breathe:%d", Int(a, "breathe"));
        if (Has(a, "effect")) command = Format("effect:%d", Int(a, "effect"));
        // One channel is enough to make a colour command. A missing channel counts as 255, so r =
        // 10 alone gives "rgb:10,255,255".
        if (Has(a, "r") || Has(a, "g") || Has(a, "b")) {
          auto colour = [&](const char* k) { return Has(a, k) ? Int(a, k) : 255; };
          command = Format("rgb:%d,%d,%d", colour("r"), colour("g"), colour("b"));
        }
        n->command = command.c_str();
        TraceLine(log, 4, "general 4016/3021 dimmer action:[%d],[%s],[%s],[%s]\n", n->action_id,
                  n->product_code.c_str(), n->command.c_str(), n->cmd.c_str());
        return;
      }
      // From here on only 4048. Both colour members replace the command, and color_temp wins when
      // both are present.
      if (Has(a, "cold_warm_colour")) command = "cold_warm_colour:" + Str(a, "cold_warm_colour");
      if (Has(a, "color_temp")) command = Format("color_temp:%d", Int(a, "color_temp"));
      if (Has(a, "luminance")) {
        const int32_t l = Int(a, "luminance");
        // A relative step stands alone and drops what was built so far: "add_luminance" with 10
        // gives "add_luminance:10".
        if (cmd == "add_luminance" || cmd == "del_luminance") {
          command = Format("%s:%d", cmd.c_str(), l);
        } else {
          const std::string lum = Format("luminance:%d", l);
          // An absolute luminance is appended instead of replacing: after color_temp 4000, a
          // luminance of 80 gives "color_temp:4000,luminance:80". With cmd "open" and no colour it
          // gives "no_1:1,luminance:80".
          command = command.empty() ? lum : command + "," + lum;
        }
      }
      // Tested last, so it replaces even a combined colour and luminance command.
      if (Has(a, "switch_mode")) command = Format("switch_mode:%d", Int(a, "switch_mode"));
      n->command = command.c_str();
      TraceLine(log, 4, "general dimmer action:[%d],[%s],[%s],[%s]\n", n->action_id, n->product_code.c_str(),
                n->command.c_str(), n->cmd.c_str());
      return;
    }
    case 6011:
    case 6022:
    case 6028: {
      std::string sub;
      SplitPair(Str(a, "dev_id"), &n->dev_id, &sub);
      n->priority = Int(a, "priority");
      // cmd_content fills cmd for all three products; a "cmd" member in the row is not read.
      const std::string content = Str(a, "cmd_content");
      n->action_id = Int(a, "action_id");
      n->protocol_version = Int(a, "protocol_version");
      n->index = Int(a, "index");
      // ckey carries the product code in these rows, not a key from the row.
      n->ckey = product;
      n->cmd = content.c_str();
      // 6028 sends the content itself as command. The other two put the sub id there, so their
      // content is found only in cmd.
      if (product == 6028) {
        n->command = content.c_str();
        TraceLine(log, 4, "trace message");
      } else {
        n->command = sub.c_str();
        TraceLine(log, 4, "RCU Scene action 00000000000\n");
        TraceLine(log, 4, "RCU Scene action,deviceid=[%s],subid=[%s]\n", std::to_string(n->dev_id).c_str(),
                  sub.c_str());
      }
      return;
    }
    default:
      if (IsSwitchPanel(product)) {
        common();
        n->dev_type = Str(a, "dev_type").c_str();
        n->ckey = Int(a, "ckey");
        n->index = Int(a, "index");
        n->cmd = Str(a, "cmd").c_str();
        n->command = Str(a, "cmd_content").c_str();
        TraceLine(log, 4, "general piano/tarvo switch action:[%d],[%s],[%s]\n", n->action_id,
                  n->product_code.c_str(), n->command.c_str());
      }
      return;
  }
}

// action_id is left out because UpdateSceneNode has already paired the two nodes by it. index and
// group are left out as well, so a change in those alone does not count as a change to mirror.
bool SameAction(const HostSceneActionNode& a, const HostSceneActionNode& b) {
  return a.dev_id == b.dev_id && a.product_code == b.product_code &&
         a.protocol_version == b.protocol_version && a.dev_type == b.dev_type && a.cmd_type == b.cmd_type &&
         a.scene_id == b.scene_id && a.ckey == b.ckey && a.cmd == b.cmd && a.command == b.command &&
         a.priority == b.priority && a.plc == b.plc && a.korv == b.korv;
}

}  // namespace

// Failure shows in two ways, and callers have to handle both. A bad cmd_type, an unusable device
// or an unhandled type gives null, while a missing or mistyped required member throws
// JsonAssertFailure out of this call. The node is held by a unique_ptr, so a throw frees it.
std::unique_ptr<HostSceneActionNode> SceneRecords::GetSceneActionFromActionData(const Value& a,
                                                                                uint32_t scene_id) {
  // Checked by hand so that a malformed action gives null instead of throwing, which lets
  // AddNewActions skip it and go on with the next one.
  if (!a.IsObject() || !a.HasMember("cmd_type") || !a["cmd_type"].IsString()) {
    TraceLine(log_, 1, "GetSceneActionFromActionData invalid action: missing cmd_type, sceneid=%d\n",
              static_cast<int>(scene_id));
    return nullptr;
  }
  auto n = std::make_unique<HostSceneActionNode>();
  const std::string type = a["cmd_type"].GetString();
  n->cmd_type = type.c_str();
  // The device's b_transit decides how an action is mirrored: 9 sets plc, 12 sets korv, and
  // another value clears both. Without a device the node keeps its initial flags.
  auto mark_transport = [&](const devices::QMD17InfoNode* dev) {
    if (dev == nullptr) return;
    n->plc = dev->b_transit == 9 ? 1 : 0;
    n->korv = dev->b_transit == 12 ? 1 : 0;
  };
  // This branch is lenient: members that are absent or of another type are passed over and do not
  // throw.
  if (type == "ae_action" || type == "ae_action_batch") {
    if (Has(a, "dev_id")) {
      const Value& d = a["dev_id"];
      if (d.IsInt()) {
        n->dev_id = static_cast<uint32_t>(d.GetInt());
      } else if (d.IsString()) {
        std::string sub;
        // Only the device id is used here; the sub text is dropped, but it stays part of the
        // command text built from the whole object.
        SplitPair(d.GetString(), &n->dev_id, &sub);
      }
    }
    auto text = [&](const char* k, xmbs::XMBS_CTstring* out) {
      if (Has(a, k) && a[k].IsString()) *out = a[k].GetString();
    };
    auto number = [&](const char* k, int32_t* out) {
      if (Has(a, k) && a[k].IsInt()) *out = a[k].GetInt();
    };
    text("product_code", &n->product_code);
    number("protocol_version", &n->protocol_version);
    number("action_id", &n->action_id);
    number("priority", &n->priority);
    number("index", &n->index);
    text("cmd", &n->cmd);
    text("dev_type", &n->dev_type);
    // Needs the dev_id read above. An unknown device does not reject the action, unlike in the
    // "general" branch.
    mark_transport(host_.FindDevice(n->dev_id));
    // The command is built from the whole action object, so a change in a member without a field
    // of its own can still make SameAction report a difference.
    n->command = devices::CompactJsonText(a).c_str();
    TraceLine(log_, 0, "AE scene action:[%d],[%d],[%s]\n", n->action_id, static_cast<int>(n->dev_id),
              n->command.c_str());
  } else if (type == "general" || type == "protocol_version") {
    uint32_t dev_id = 0;
    if (Has(a, "dev_id")) {
      const Value& d = a["dev_id"];
      std::string sub;
      if (d.IsInt()) dev_id = static_cast<uint32_t>(d.GetInt());
      if (d.IsString()) SplitPair(d.GetString(), &dev_id, &sub);
    }
    // 0 stands for an absent dev_id, one of another type, and a text that gives no number.
    if (dev_id == 0) {
      TraceLine(log_, 1, "GetSceneActionFromActionData general invalid dev_id, sceneid=%d\n",
                static_cast<int>(scene_id));
      return nullptr;
    }
    const devices::QMD17InfoNode* dev = host_.FindDevice(dev_id);
    // A general action needs a known device, since its transport flags come from there.
    if (dev == nullptr) {
      TraceLine(log_, 0, "GetSceneActionFromActionData: Errror deviceid=%d\n", static_cast<int>(dev_id));
      return nullptr;
    }
    n->dev_id = dev_id;
    mark_transport(dev);
    if (dev->b_transit == 9)
      TraceLine(log_, 0, "GetSceneActionFromActionData to PLC deviceid=%d,sceneid=%d\n",
                static_cast<int>(dev_id), static_cast<int>(scene_id));
    // Set before ReadGeneral, which picks its branch by this code and prints it in its trace
    // lines.
    n->product_code = Str(a, "product_code").c_str();
    ReadGeneral(a, devices::DecimalPrefix(n->product_code.c_str()), n.get(), log_);
  } else if (type == "_dueros") {
    n->action_id = Int(a, "action_id");
    n->cmd = Str(a, "cmd").c_str();
    std::string command;
    if (Has(a, "text")) command = Str(a, "text");
    // Replaces the text when a row has both members.
    if (Has(a, "background_music")) command = Str(a, "background_music");
    // No device is involved, so mark_transport is not called and the action takes no transport
    // from one.
    n->dev_id = 0;
    n->command = command.c_str();
    n->priority = Int(a, "priority");
    n->protocol_version = Int(a, "protocol_version");
    // The one branch that stores the scene id in the node; the others leave that field at its
    // initial value.
    n->scene_id = static_cast<int32_t>(scene_id);
    TraceLine(log_, 4, "_dueros:[%d],[%s]\n", n->action_id, n->command.c_str());
  } else if (type == "set_dev_var") {
    n->action_id = Int(a, "action_id");
    n->cmd = Str(a, "cmd").c_str();
    n->priority = Int(a, "priority");
    // For cmd "user_group", AddNewActions later reads a group number from this text in the form
    // "=5".
    n->command = Str(a, "cmd_content").c_str();
    n->dev_id = static_cast<uint32_t>(Int(a, "dev_id"));
    TraceLine(log_, 4, "set_dev_var action:[%d],[%s]\n", n->action_id, n->command.c_str());
  } else if (type == "_notice") {
    n->action_id = Int(a, "action_id");
    n->cmd = Str(a, "cmd").c_str();
    n->priority = Int(a, "priority");
    n->protocol_version = Int(a, "protocol_version");
    TraceLine(log_, 4, "_notice action:[%d],[%s]\n", n->action_id, n->command.c_str());
  } else if (type == "_timed") {
    n->action_id = Int(a, "action_id");
    n->cmd = Str(a, "cmd").c_str();
    n->priority = Int(a, "priority");
    n->command = Str(a, "cmd_content").c_str();
    TraceLine(log_, 4, "_timed action:[%d],[%s]\n", n->action_id, n->command.c_str());
  } else {
    TraceLine(log_, 1, "No Action type deal\n");
    return nullptr;
  }
  return n;
}

// Starts from zero so that a flag does not outlive the last action that needed it, for example
// after a removal in UpdateSceneNode.
void SceneRecords::RecomputeFlags(HostSceneNode* scene) {
  scene->plc = 0;
  scene->korv = 0;
  for (HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = ActionList::Next(a)) {
    if (a->plc == 1) scene->plc = 1;
    if (a->korv == 1) scene->korv = 1;
  }
}

// Fills a scene that is not in the table yet. from_payload tells a pushed scene from one read from
// the file, which changes what is mirrored. A throw part way leaves the earlier actions in the
// scene, and the caller decides whether to keep it.
void SceneRecords::AddNewActions(const Value& actions, HostSceneNode* scene, bool from_payload) {
  int j = 0;
  for (const Value& action : actions.GetArray()) {
    std::unique_ptr<HostSceneActionNode> node = GetSceneActionFromActionData(action, scene->scene_id);
    // Counted before the null check, so position 0 means the first element of the array, even when
    // that element was rejected.
    const int position = j++;
    if (node == nullptr) continue;
    if (node->plc == 1) {
      scene->plc = 1;
      TraceLine(log_, 1, "trace message\n");
    }
    if (node->korv == 1) scene->korv = 1;
    // A leading set_dev_var with cmd "user_group" is a marker, not an action: command "=5" sets
    // is_default to 5, and the node is freed at the continue without entering the list.
    if (position == 0 && std::strcmp(node->cmd_type.c_str(), "set_dev_var") == 0 &&
        std::strcmp(node->cmd.c_str(), "user_group") == 0) {
      // Stays 0 when the command does not match the "=N" form.
      int group = 0;
      (void)std::sscanf(node->command.c_str(), "=%d", &group);
      scene->is_default = group;
      TraceLine(
          log_, 1,
          from_payload ? "SetSceneNode groupID = [%d]\n" : "InitQMDSceneInfo  ,BleMesh groupID = [%d]\n",
          group);
      continue;
    }
    // Uses the value a marker may just have stored. After a marker "=5", the actions at positions
    // 1 and 2 get group 5, while an ordinary action at position 0 gets group 0.
    node->group = position == 0 ? 0 : scene->is_default;
    // The list takes over the raw pointer; the copy kept here serves the mirror calls below.
    HostSceneActionNode* added = node.release();
    scene->actions.AddTail(added);
    // A pushed scene is mirrored at once, a scene from the file only while fresh_mode is not 0.
    // atomic_ref makes the read of this plain integer atomic.
    const bool sync_all = from_payload || std::atomic_ref<int32_t>(host_.fresh_mode).load() != 0;
    // For a pushed scene each stored action goes to DoSynScene2PLC whatever its plc flag; for a
    // file load only those with plc 1. The KORV call below needs korv 1 in both cases.
    if (sync_all && (from_payload || added->plc == 1))
      sync_.DoSynScene2PLC(scene->scene_id, scene->reverse, added->dev_id, added->product_code.c_str(),
                           added->command.c_str(), kSyncAdded);
    if (sync_all && added->korv == 1)
      sync_.SyncKorvScene(scene->scene_id, scene->reverse, added->dev_id, added->product_code.c_str(),
                          added->command.c_str(), kSyncAdded);
  }
}

// Merges in stages: matched actions are updated in place, leftovers are removed, new ones are
// inserted, then the flags are rebuilt. It does not lock, and the callers here hold writers_. Pass
// the new reverse as the argument and leave scene->reverse at its old value, because the two are
// compared below.
void SceneRecords::UpdateSceneNode(const Value& actions, int32_t reverse, HostSceneNode* scene) {
  if (!actions.IsArray()) return;
  // Pointers that own nothing. A stored action leaves this vector once it is matched, so repeated
  // action ids pair off one to one in list order, and what remains at the end is to be removed.
  std::vector<HostSceneActionNode*> unmatched;
  for (HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = ActionList::Next(a))
    unmatched.push_back(a);
  // New actions wait here until the removals are done. The vector owns them, so an early return or
  // a throw frees them.
  std::vector<std::unique_ptr<HostSceneActionNode>> pending;
  for (const Value& action : actions.GetArray()) {
    std::unique_ptr<HostSceneActionNode> node = GetSceneActionFromActionData(action, scene->scene_id);
    if (node == nullptr) {
      TraceLine(log_, 0, "trace message\n");
      return;  // the changes made so far stay; nothing is removed or added
    }
    HostSceneActionNode* current = nullptr;
    for (auto it = unmatched.begin(); it != unmatched.end(); ++it) {
      if ((*it)->action_id == node->action_id) {
        current = *it;
        // The erase invalidates the iterator, so current is taken before it and the loop ends
        // right after.
        unmatched.erase(it);
        break;
      }
    }
    if (node->plc == 1) {
      scene->plc = 1;
      TraceLine(log_, 1, "trace message\n");
    }
    if (current == nullptr) {
      TraceLine(log_, 0, "trace message\n");
      pending.push_back(std::move(node));
      continue;
    }
    if (node->korv == 1) scene->korv = 1;
    // Has to be computed before the copy below, which makes the two nodes equal.
    bool changed = !SameAction(*current, *node);
    const int32_t index = node->index, group = node->group;
    if (changed) {
      // Copy the fields over the matched action; its list links stay.
      current->dev_id = node->dev_id;
      current->product_code = node->product_code;
      current->protocol_version = node->protocol_version;
      current->dev_type = node->dev_type;
      current->cmd_type = node->cmd_type;
      current->scene_id = node->scene_id;
      current->ckey = node->ckey;
      current->cmd = node->cmd;
      current->command = node->command;
      current->priority = node->priority;
      current->plc = node->plc;
      current->korv = node->korv;
    }
    // Copied whether or not the rest changed, so a renumbered action is updated without a message
    // to the mirrors.
    current->index = index;
    current->group = group;
    if (reverse != scene->reverse) {
      scene->reverse = reverse;
      changed = true;
    }
    if (!changed) continue;
    if (current->plc == 1) {
      TraceLine(log_, 0, "UpdateSceneNode: PLCsceneID = %d\n", static_cast<int>(scene->scene_id));
      sync_.DoSynScene2PLC(scene->scene_id, reverse, current->dev_id, current->product_code.c_str(),
                           current->command.c_str(), kSyncChanged);
    }
    if (current->korv == 1)
      sync_.SyncKorvScene(scene->scene_id, reverse, current->dev_id, current->product_code.c_str(),
                          current->command.c_str(), kSyncChanged);
  }
  // Stored actions that the new list does not name. The loop runs over the vector and not the
  // list, so unlinking a node does not disturb it.
  for (HostSceneActionNode* gone : unmatched) {
    TraceLine(log_, 0, "trace message\n");
    if (gone->plc == 1)
      sync_.DoSynScene2PLC(scene->scene_id, reverse, gone->dev_id, gone->product_code.c_str(),
                           gone->command.c_str(), kSyncRemoved);
    if (gone->korv == 1)
      sync_.SyncKorvScene(scene->scene_id, reverse, gone->dev_id, gone->product_code.c_str(),
                          gone->command.c_str(), kSyncRemoved);
    // Comes after the mirror calls, which still read the node. Remove only unlinks it; the delete
    // frees it.
    delete scene->actions.Remove(gone);
  }
  for (auto& node : pending) {
    TraceLine(log_, 0, "tmpList doing........... \n");
    // Mirrored while node still owns the action, since it is released into the list further down.
    if (node->plc == 1)
      sync_.DoSynScene2PLC(scene->scene_id, scene->reverse, node->dev_id, node->product_code.c_str(),
                           node->command.c_str(), kSyncAdded);
    if (node->korv == 1)
      sync_.SyncKorvScene(scene->scene_id, scene->reverse, node->dev_id, node->product_code.c_str(),
                          node->command.c_str(), kSyncAdded);
    // Looks for the first action with a greater priority, so equal ones keep their order of
    // arrival: a new 3 among 1, 3, 5 goes between 3 and 5.
    HostSceneActionNode* before = scene->actions.Head();
    while (before != nullptr && before->priority <= node->priority) before = ActionList::Next(before);
    // Read before the release, after which node is empty and the trace line could not use it.
    const int32_t action_id = node->action_id;
    if (before != nullptr) {
      TraceLine(log_, 0, "trace message\n");
      HostSceneActionNode* inserted = node.release();
      // A return of 0 means the node was not linked. It has already been released, so without the
      // append it would be lost.
      if (scene->actions.InsertBefore(before, inserted) == 0) scene->actions.AddTail(inserted);
    } else {
      scene->actions.AddTail(node.release());
      TraceLine(log_, 0, "InsertIntoSceneAction insert Tail--[%d]\n", action_id);
    }
  }
  RecomputeFlags(scene);
  for (HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = ActionList::Next(a))
    TraceLine(log_, 0, "trace message\n");
}

// Expects a scene found in the table beforehand and takes ownership of it. The callers hold
// writers_, which also guards the two retirement vectors.
void SceneRecords::RemoveScene(uint32_t scene_id, HostSceneNode* scene) {
  (void)host_.scene_table.RemoveKey(scene_id);
  // Parked, not deleted, because a run on another thread may still read it. The next
  // LoadTextLocked moves it to retired_ and the one after that frees it.
  retiring_.emplace_back(scene);
}

int32_t SceneRecords::Load() {
  std::lock_guard lock(writers_);
  std::string text;
  // A failed read returns before anything is touched: the table stays as it is and the retired
  // scenes do not age.
  if (const int32_t read = devices::ReadDataFile(kScenePath, &text); read != 0) {
    TraceLine(log_, 1, "trace message\n");
    return read;
  }
  LoadTextLocked(text);
  return 0;
}

void SceneRecords::LoadText(const std::string& text) {
  // Load calls LoadTextLocked directly and not this method, because std::mutex cannot be locked
  // twice by one thread.
  std::lock_guard lock(writers_);
  LoadTextLocked(text);
}

// The caller must hold writers_. Vanished scenes are removed first, then each record updates its
// scene or creates one. A bad record ends the load by exception, and the changes made before it
// stay.
void SceneRecords::LoadTextLocked(const std::string& text) {
  // Scenes removed two loads ago can no longer be in use.
  retired_ = std::move(retiring_);
  // A vector that was moved from is valid but has unspecified content, so it is emptied
  // explicitly.
  retiring_.clear();
  // Text this short is rejected before parsing, so an empty file does not remove the scenes in the
  // table.
  if (text.size() < 4) {
    TraceLine(log_, 1, "InitQMDSceneInfo  error\n");
    return;
  }
  rapidjson::Document doc;
  // The iterative flag keeps deep nesting off the call stack. An error is only logged here; the
  // checks on "data" below decide whether the load goes on.
  if (devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, text.c_str(), text.size()).IsError())
    TraceLine(log_, 4, "trace message\n");
  try {
    // Throws when the document has no such member, which ends the load with the table as it was.
    const Value& data = doc["data"];
    if (!data.IsArray()) throw xmbs::JsonAssertFailure("data is not an array");
    // Scenes the file no longer has.
    std::vector<std::pair<uint32_t, HostSceneNode*>> gone;
    // The walk only collects; entries are removed after it has ended, so the table does not change
    // under it. A record with a bad scene_id can throw in here, still before the first removal.
    devices::ForEachEntry(host_.scene_table, [&](uint32_t key, void* node) {
      auto* scene = static_cast<HostSceneNode*>(node);
      bool kept = false;
      for (const Value& r : data.GetArray()) {
        if (static_cast<uint32_t>(DecimalText(r, "scene_id")) == scene->scene_id) {
          kept = true;
          break;
        }
      }
      if (!kept) gone.emplace_back(key, scene);
      return true;
    });
    for (auto [key, scene] : gone) {
      TraceLine(log_, 0, "trace message\n");
      // Both mirrors are told, whatever flags the scene carries, and before the scene leaves the
      // table.
      sync_.SynDelScene2PLC(scene->scene_id);
      sync_.SynDelScene2KORV(scene->scene_id);
      RemoveScene(key, scene);
    }
    for (const Value& r : data.GetArray()) {
      const uint32_t id = static_cast<uint32_t>(DecimalText(r, "scene_id"));
      // An id that occurs twice in the file finds the scene its first record created, and the
      // second record updates it.
      if (auto* scene = devices::FindNode<HostSceneNode>(host_.scene_table, id)) {
        scene->scene_type = DecimalText(r, "scene_type");
        scene->plc = 0;
        scene->korv = 0;
        // Kept in a local and not stored, because UpdateSceneNode compares it with the old
        // scene->reverse. The trace line below therefore still prints the old value.
        const int32_t reverse = Int(r, "reverse");
        scene->run_reverse_state = 0;
        scene->is_default = DecimalText(r, "is_default");
        scene->reverse_status = Int(r, "reverse_status");
        scene->scene_name = Str(r, "scene_name").c_str();
        TraceLine(log_, 4, "Update scene info:[%d],[%d],[%d],[%d],[%d],[%s]\n", static_cast<int>(id),
                  scene->scene_type, scene->reverse, scene->is_default, scene->reverse_status,
                  scene->scene_name.c_str());
        UpdateSceneNode(r["actions"], reverse, scene);
        continue;
      }
      // Held by a unique_ptr until it is complete, so a bad member frees the unfinished scene.
      auto scene = std::make_unique<HostSceneNode>();
      scene->scene_id = id;
      scene->scene_type = DecimalText(r, "scene_type");
      scene->reverse = Int(r, "reverse");
      scene->is_default = DecimalText(r, "is_default");
      scene->reverse_status = Int(r, "reverse_status");
      scene->scene_name = Str(r, "scene_name").c_str();
      TraceLine(log_, 0, "New scene info:[%d],[%d],[%d],[%d],[%d],[%s]\n", static_cast<int>(id),
                scene->scene_type, scene->reverse, scene->is_default, scene->reverse_status,
                scene->scene_name.c_str());
      const Value& actions = r["actions"];
      if (!actions.IsArray()) throw xmbs::JsonAssertFailure("actions is not an array");
      if (actions.Empty()) continue;  // a new scene without actions is not kept
      AddNewActions(actions, scene.get(), false);
      RecomputeFlags(scene.get());
      // Entered last, so a lookup from another thread does not meet a scene that is still being
      // filled.
      host_.scene_table[id] = scene.release();
    }
  } catch (const xmbs::JsonAssertFailure&) {
    TraceLine(log_, 1, "InitQMDSceneInfo  error\n");
  }
}

// Returns 1 only when scene_id is missing, is not text or gives 0. Once the id is accepted the
// result is 0, even if a bad member stopped the work part way.
int32_t SceneRecords::SetSceneNode(const Value& p) {
  std::lock_guard lock(writers_);
  // These checks stand outside the try block below, so they test the type first and do not rely on
  // a throw.
  if (!p.IsObject() || !p.HasMember("scene_id") || !p["scene_id"].IsString()) {
    TraceLine(log_, 1, "SetSceneNode invalid scene payload\n");
    return 1;
  }
  const uint32_t id = static_cast<uint32_t>(DecimalText(p, "scene_id"));
  if (id == 0) {
    TraceLine(log_, 1, "SetSceneNode invalid scene_id=%s\n", p["scene_id"].GetString());
    return 1;
  }
  // Both helpers let a payload be partial: an absent member gives the default, which for an
  // existing scene is its current value. A member that is present with another type still throws.
  auto text = [&](const char* k, int32_t def) { return Has(p, k) ? DecimalText(p, k) : def; };
  auto number = [&](const char* k, int32_t def) { return Has(p, k) ? Int(p, k) : def; };
  try {
    if (auto* scene = devices::FindNode<HostSceneNode>(host_.scene_table, id)) {
      scene->scene_type = text("scene_type", scene->scene_type);
      // Held back for UpdateSceneNode, as in the file load, so the old value is still there to
      // compare with.
      const int32_t reverse = number("reverse", scene->reverse);
      scene->is_default = text("is_default", scene->is_default);
      scene->reverse_status = number("reverse_status", scene->reverse_status);
      if (Has(p, "scene_name")) scene->scene_name = Str(p, "scene_name").c_str();
      scene->plc = 0;
      scene->korv = 0;
      scene->run_reverse_state = 0;
      TraceLine(log_, 4, "SetSceneNode update scene:[%d],[%d],[%d],[%d],[%d],[%s]\n", static_cast<int>(id),
                scene->scene_type, scene->reverse, scene->is_default, scene->reverse_status,
                scene->scene_name.c_str());
      if (Has(p, "actions") && p["actions"].IsArray()) UpdateSceneNode(p["actions"], reverse, scene);
      return 0;
    }
    auto scene = std::make_unique<HostSceneNode>();
    scene->scene_id = id;
    // A new scene without a scene_type gets 1; the other numbers default to 0.
    scene->scene_type = text("scene_type", 1);
    scene->reverse = number("reverse", 0);
    scene->is_default = text("is_default", 0);
    scene->reverse_status = number("reverse_status", 0);
    if (Has(p, "scene_name")) scene->scene_name = Str(p, "scene_name").c_str();
    TraceLine(log_, 0, "SetSceneNode new scene:[%d],[%d],[%d],[%d],[%d],[%s]\n", static_cast<int>(id),
              scene->scene_type, scene->reverse, scene->is_default, scene->reverse_status,
              scene->scene_name.c_str());
    if (Has(p, "actions") && p["actions"].IsArray()) {
      try {
        // true mirrors the added actions at once, whatever fresh_mode says.
        AddNewActions(p["actions"], scene.get(), true);
      } catch (const xmbs::JsonAssertFailure&) {
        // An action with a missing or mistyped member ends the list; the scene keeps
        // the actions before it.
        TraceLine(log_, 1, "SetSceneNode action error, sceneid=%d\n", static_cast<int>(id));
      }
    }
    RecomputeFlags(scene.get());
    // Unlike in the file load, a new scene is kept here even when it has no actions.
    host_.scene_table[id] = scene.release();
    return 0;
  } catch (const xmbs::JsonAssertFailure&) {
    // Reached when a member has the wrong type. Fields already changed in an existing scene stay
    // changed, while a new scene is freed and does not enter the table.
    TraceLine(log_, 1, "SetSceneNode action error, sceneid=%d\n", static_cast<int>(id));
    return 0;
  }
}

void SceneRecords::DeleteSceneSync(uint32_t scene_id) {
  std::lock_guard lock(writers_);
  auto* scene = devices::FindNode<HostSceneNode>(host_.scene_table, scene_id);
  // An unknown id sends nothing to the mirrors.
  if (scene == nullptr) return;
  TraceLine(host_.log, 0, "trace message\n");
  sync_.SynDelScene2PLC(scene_id);
  sync_.SynDelScene2KORV(scene_id);
  // Taken after writers_, as the lock order demands, and only around the removal, so the two
  // mirror calls above run without it.
  std::lock_guard sync(host_.scene_sync_mutex);
  RemoveScene(scene_id, scene);
}

}  // namespace legacy::manager
