// The cloud's commands through the whole path (command_notice_testing.h): each notice,
// device and scene command with its acknowledgements and the message it posts.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/devices/host_data.h"
#include "legacy/mqtt/command_notice_testing.h"
#include "legacy/mqtt/mqtt_testing.h"

namespace legacy::mqtt {
namespace {
using namespace testing;  // NOLINT: the fixture and its case helpers
using xmbs::XMBS_CTpdu;
TEST_F(CommandNoticeTest, EachNoticeIsAcknowledgedAndPostedAsItsKeySays) {
  // Response topic without its last level. Rows append "<n>", which CheckKeys replaces with the
  // running number of the Send call. The mesh configuration is the 21st row, so its expected topic
  // ends in /21, and inserting a row above it needs no other change.
  const std::string resp9 = "sys/gw/u1/rrpc/response/";
  // The keys of a row are a selection: a key that is not listed is not looked at. U(key, 0) and
  // NoU(key) are different claims, the first that a zero was posted, the second that the key is
  // absent. So a device sync that names its device carries centre 0, and one without a device
  // carries device 0 and no centre at all.
  const NoticeCase cases[] = {
      {"init/dev_list goes to the manager",
       R"({"cmd_type":"init","cmd":"dev_list"})",
       nullptr,
       1,
       362,
       0x402D0022,
       {},
       kFreshUntouched,
       "HandleInitDevlistMessage topic_name = sys/gw/u1/rrpc/request/"},
      {"dev.sync with a device:centre text pulls that device",
       R"({"cmd_type":"dev.sync","cmd":"dumb.all","set_center_control":"5:7"})",
       nullptr,
       1,
       359,
       kPull,
       {U(kDevice, 5), U(kCentre, 7)},
       2,
       "CmdXMBS_ISmartHost_PullDeviceList 333 !"},
      {"dev.sync with one number in the text replaces only the device",
       R"({"cmd_type":"dev.sync","cmd":"dump.modify","dev_id":3,"set_center_control":"8"})",
       nullptr,
       1,
       359,
       kPull,
       {U(kDevice, 8), U(kCentre, 0)},
       2,
       "CmdXMBS_ISmartHost_PullDeviceList 333 !"},
      {"dev.sync with a decimal-text device",
       R"({"cmd_type":"dev.sync","cmd":"dump.modify","dev_id":"12abc"})",
       nullptr,
       1,
       359,
       kPull,
       {U(kDevice, 12), U(kCentre, 0)},
       2,
       "CmdXMBS_ISmartHost_PullDeviceList 333 !"},
      {"dev.sync without a device pulls the whole list",
       R"({"cmd_type":"dev.sync","cmd":"dumb.all"})",
       nullptr,
       1,
       359,
       kPull,
       {U(kDevice, 0), NoU(kCentre)},
       1,
       "CmdXMBS_ISmartHost_PullDeviceList 444 !"},
      {"dev.sync that does not parse is not acknowledged",
       "{not json",
       "dev.sync/dumb.all",
       0,
       0,
       0,
       {},
       kFreshUntouched,
       "HandleDevSyncDumbAllMessage"},
      {"devflush acknowledges twice",
       R"({"cmd_type":"devflush","cmd":"flush"})",
       nullptr,
       2,
       359,
       kPull,
       {NoU(kDevice)},
       1,
       "CmdXMBS_ISmartHost_PullDeviceList 555 !"},
      {"scene/init carries its payload",
       R"({"cmd_type":"scene","cmd":"init"})",
       nullptr,
       1,
       362,
       0x2D000A,
       {U(kIndex, 1), T(kValue, R"({"cmd_type":"scene","cmd":"init"})")},
       kFreshUntouched,
       "HandleSceneInitMessage"},
      {"scene/init with an empty payload asks for the scene list",
       "",
       "scene/init",
       1,
       362,
       0x2D000A,
       {NoU(kIndex), T(kValue, kMissing)},
       5,
       "HandleSceneInitMessage"},
      {"a scene item carries its payload",
       R"({"cmd_type":"runtime_sync","cmd":"scene_item","id":4})",
       nullptr,
       1,
       362,
       0x2D000A,
       {U(kIndex, 1), T(kValue, R"({"cmd_type":"runtime_sync","cmd":"scene_item","id":4})")},
       kFreshUntouched,
       "HandleRuntimeSyncSceneMessage"},
      {"a device-list change starts the data-version check",
       R"({"cmd_type":"runtime_sync","cmd":"dev_list_changed"})",
       nullptr,
       1,
       359,
       0x402D00C1,
       {},
       kFreshUntouched,
       "[MQTT_SYNC] dev_list_changed payload="},
      {"a relation change refreshes all relations",
       R"({"cmd_type":"runtime_sync","cmd":"relation_changed"})",
       nullptr,
       1,
       362,
       0x2D000C,
       {NoU(kDevice)},
       kFreshUntouched,
       "[MQTT_SYNC] relation_changed payload="},
      {"a relation update names its device",
       R"({"cmd_type":"cr.sync","cmd":"cr.update","devid":9})",
       nullptr,
       1,
       362,
       0x2D000C,
       {U(kDevice, 9)},
       8,
       "MQTT Receive  !!!!!!!--cr.sync/cr.update"},
      {"a relation update reads its device as a number only",
       R"({"cmd_type":"cr.sync","cmd":"cr.update","devid":"9"})",
       nullptr,
       1,
       362,
       0x2D000C,
       {U(kDevice, 0)},
       8,
       "MQTT Receive  !!!!!!!--cr.sync/cr.update"},
      {"a relation delete reads decimal texts",
       R"({"cmd_type":"cr.sync","cmd":"cr.del","devid":"4","dev_channel":2})",
       nullptr,
       1,
       362,
       0x2D0036,
       {U(kDevice, 4), U(kIndex, 2)},
       kFreshUntouched,
       "HandleCrSyncCrDeleteMessage"},
      {"event/init carries its payload",
       R"({"cmd_type":"event","cmd":"init"})",
       nullptr,
       1,
       362,
       0x2D000B,
       {U(kIndex, 1), T(kValue, R"({"cmd_type":"event","cmd":"init"})")},
       kFreshUntouched,
       "HandleEventInitMessage"},
      {"an event item carries its payload",
       R"({"cmd_type":"runtime_sync","cmd":"event_item"})",
       nullptr,
       1,
       362,
       0x2D000B,
       {U(kIndex, 1)},
       kFreshUntouched,
       "HandleRuntimeSyncEventMessage"},
      {"an event dispatch unpacks its event data",
       R"({"cmd_type":"event","cmd":"dispatch","msg_id":"m-1","event_data":"{\"trigger_type\":\"dev\",\"data\":{\"a\":1}}"})",
       nullptr,
       1,
       362,
       0x2D0018,
       {T(0x5A006C, "dev"), T(0x5A006D, "{\"a\":1}\n"), T(0x5A004E, "m-1")},
       kFreshUntouched,
       "dispatch event_data trigger_type = [dev]"},
      {"an event dispatch whose data do not parse posts empty texts",
       R"({"cmd_type":"event","cmd":"dispatch","event_data":"oops"})",
       nullptr,
       1,
       362,
       0x2D0018,
       {T(0x5A006C, ""), T(0x5A006D, ""), T(0x5A004E, "")},
       kFreshUntouched,
       "dispatch event_data = [oops]"},
      {"the voice command is only acknowledged",
       R"({"cmd_type":"quilletcommand","cmd":"xunfei","x":1})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "HandleQuilletcommandXunfeiMessage"},
      {"a mesh configuration",
       R"({"cmd_type":"config","cmd":"mesh","hosttype":"3","master_ip":"10.0.0.2","restart":1})",
       nullptr,
       1,
       362,
       0x402D003F,
       {U(kHostType, 3), U(kRestart, 1), T(kServerIp, "10.0.0.2"), T(kTopic, resp9 + "<n>")},
       kFreshUntouched,
       "MQTT Meshconfig: MasterIP = [10.0.0.2],type = [3]"},
      {"a mesh configuration without master_ip is acknowledged only",
       R"({"cmd_type":"config","cmd":"mesh","hosttype":3})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "Meshconfig wrong parm2 \n"},
      {"a mesh configuration without hosttype",
       R"({"cmd_type":"config","cmd":"mesh","master_ip":"1"})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "Meshconfig wrong parm1 \n"},
      {"a NetLoom configuration",
       R"({"cmd_type":"config","cmd":"netloom","serverip":"10.1.1.1","port":"8080","type":2})",
       nullptr,
       1,
       362,
       0x402D0076,
       {U(kHostType, 2), U(kRestart, 0), U(0x5A001F, 8080), T(kServerIp, "10.1.1.1"),
        T(kTopic, resp9 + "<n>")},
       kFreshUntouched,
       "HandleNetLoomConfig: MasterIP = [10.1.1.1],type = [2]"},
      {"a NetLoom configuration without serverip",
       R"({"cmd_type":"config","cmd":"netloom","port":1})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "NetLoom wrong parm1 \n"},
      {"a mesh information request is not acknowledged",
       R"({"cmd_type":"debug","cmd":"meshinfo"})",
       nullptr,
       0,
       362,
       0x2D0017,
       {T(kTopic, resp9 + "<n>")},
       kFreshUntouched,
       "HandleDebugMeshinfoMessage"},
      {"every system_user command goes to the system configuration",
       R"({"cmd_type":"system_user","cmd":"set_tz","value":"UTC+8"})",
       nullptr,
       1,
       362,
       0x402D0051,
       {T(kServerIp, "set_tz"), T(kTopic, "UTC+8")},
       kFreshUntouched,
       "MQTT HandleSystemConfig: cmd = [set_tz],value = [UTC+8]"},
      {"a system_user payload that does not parse is still acknowledged",
       "{bad",
       "system_user/*",
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "HandleSystemuserMessage"},
      {"a key sharing a registered key's hash runs nothing",
       R"({"cmd_type":"hFneral","cmd":"control"})",
       nullptr,
       0,
       0,
       0,
       {},
       kFreshUntouched,
       "callModuleFunc key=hFneral/control shares the hash of general/control, not run"},
  };
  for (const NoticeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode lives in the process-wide host data and would keep the value of the row before.
    // Storing -7 first makes "not written" checkable: a device pull must turn it into 2, a
    // whole-list pull into 1, the scene list request into 5 and a relation update into 8, while
    // the other rows must leave -7 standing.
    FreshMode().store(kFreshUntouched);
    // Send returns after the marker command has been acknowledged and both recorders have been
    // flushed, so got is complete here and an empty vector means that nothing was posted. Messages
    // to 359 come before those to 362, whatever order they were posted in.
    auto [acks, got] = Send(c);
    // The exact count matters: devflush must answer twice, the mesh information request not at
    // all, and a system_user payload that does not parse still once.
    EXPECT_EQ(acks, c.acks);
    // got holds what reached 359 and 362. A message to 361 is not in it, so a zero receiver says
    // nothing about the radio module.
    if (c.to == 0) {
      // Calling front() is fine here because the streamed text is evaluated when the expectation
      // fails, and it fails exactly when got has an element.
      EXPECT_TRUE(got.empty()) << got.size() << " messages, first 0x" << std::hex << got.front().msgId;
    } else {
      // An assertion, not an expectation, because got[0] is read next. It leaves the whole test,
      // so the rows after a failing one do not run. Requiring exactly one also catches an extra
      // message to the other recorded module.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].receiver, c.to);
      // 360 is the id the fixture gives the client, so the message came from the session and not
      // from the test or a recorder.
      EXPECT_EQ(got[0].sender, 360u);
      EXPECT_EQ(got[0].msgId, c.msg_id);
      // Must come before the next Send, because CheckKeys fills "<n>" from the counter that Send
      // increments.
      CheckKeys(got[0], c.keys);
    }
    // The marker command sent after the row does not disturb this value: it is the same voice
    // command that has its own row above, and that row expects the mode untouched. Its
    // acknowledgement also means that the row's command has been dealt with, so the load does not
    // race with the session's write.
    EXPECT_EQ(FreshMode().load(), c.fresh_mode);
    // For a row without acknowledgement, message or mode change this is the only proof that the
    // command arrived. The unparsable dev.sync must have entered its handler, and the key with the
    // shared hash must have been turned down by name; without the line both would look like a
    // command that got lost.
    EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient.log", c.log_line)) << Log();
  }
}

// The control, open, close, stop and curtain rows expect no acknowledgement from the session, and
// where their topic is checked it is the response topic handed on to the manager. The air
// conditioner row works the other way: it is acknowledged at once and posts the text NULL as its
// topic. Relay, scene, IR and variable commands are acknowledged too, some even when their payload
// does not parse.
TEST_F(CommandNoticeTest, DeviceAndSceneCommandsReachTheManagerWithTheirKeys) {
  // CheckKeys puts the number of the current Send call in place of "<n>"; for the first row, the
  // control command, that gives a topic ending in /1.
  const std::string resp = "sys/gw/u1/rrpc/response/<n>";
  // Longer than the 111 characters the session keeps, so the cut is visible: 130 go in, and the
  // row expects the first 111.
  const std::string long_id(130, 'm');
  // Long enough to pass the limit of 351: 61 characters up to the opening quote of pad, 400
  // letters and 2 closing characters make 463. The text the row expects is therefore the 61 and
  // 290 letters, without the closing quote and brace, so it is no longer valid JSON. The device
  // number 4 must still arrive as a key of its own.
  const std::string relay_payload =
      R"({"cmd_type":"general","cmd":"set_relay_v2","dev_id":4,"pad":")" + std::string(400, 'p') + R"("})";
  // Kept in a named string because a NoticeCase holds a bare pointer. The text behind c_str() has
  // to outlive the loop, which a temporary inside the table would not.
  const std::string long_id_payload =
      R"({"cmd_type":"general","cmd":"control","dev_id":3,"msg_id":")" + long_id + R"("})";
  // Has to be set before the scene rows run, since the session compares it with origin_gateway_id.
  // A broadcast from "gw-self" is acknowledged and dropped, which keeps the host from running its
  // own scene twice; the one from "gw-2" goes on to the manager.
  devices::SmartHostData::Instance().gateway_id = "gw-self";
  // How values become command text: r 10 alone gives "rgb:10,255,255", with 255 for the missing
  // colours. temp 26 becomes "1a" under general/control, but the air conditioner's "24" stays
  // decimal and gets its sub_id appended, "temp:24:1". For scenes, a missing reverse is posted as
  // 9, from_shell 1 makes the source 2 instead of 1, and a cmd_content that does not match still
  // runs, as scene 0.
  const NoticeCase cases[] = {
      {"control: the later member wins",
       R"({"cmd_type":"general","cmd":"control","dev_id":"3","luminance":30,"effect":2})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {U(kDevice, 3), U(0x5A004B, 1), T(0x5A004C, "effect:2"), T(kTopic, resp), T(0x5A004E, ""),
        NoU(0x5A0020)},
       kFreshUntouched,
       "MQTT Command: deviceID = [3],cmd = [effect:2]"},
      {"control: a text cmd_content is sent unchanged",
       R"({"cmd_type":"general","cmd":"control","dev_id":3,"cmd_content":"no_2:1"})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "no_2:1")},
       kFreshUntouched,
       "HandleGeneralControlMessage"},
      {"control: r alone",
       R"({"cmd_type":"general","cmd":"control","dev_id":3,"r":10})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "rgb:10,255,255")},
       kFreshUntouched,
       "HandleGeneralControlMessage"},
      {"control: temp in hexadecimal",
       R"({"cmd_type":"general","cmd":"control","dev_id":3,"temp":26})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "temp:1a")},
       kFreshUntouched,
       "HandleGeneralControlMessage"},
      {"control: a message id is cut to 111 characters",
       long_id_payload.c_str(),
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(0x5A004E, long_id.substr(0, 111))},
       kFreshUntouched,
       "HandleGeneralControlMessage"},
      {"control that does not parse posts nothing",
       "{bad",
       "general/control",
       0,
       0,
       0,
       {},
       kFreshUntouched,
       "HandleGeneralControlMessage"},
      {"open without sub_id",
       R"({"cmd_type":"general","cmd":"open","dev_id":5})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "no_1:1"), NoU(0x5A0045)},
       kFreshUntouched,
       "HandleGeneralOpenMessage"},
      {"close with sub_id",
       R"({"cmd_type":"general","cmd":"close","dev_id":5,"sub_id":2})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "close:2"), U(0x5A0045, 2)},
       kFreshUntouched,
       "HandleGeneralCloseMessage"},
      {"stop",
       R"({"cmd_type":"general","cmd":"stop","dev_id":5})",
       nullptr,
       0,
       362,
       0x402D002F,
       {T(0x5A004C, "stop")},
       kFreshUntouched,
       "HandlegeneralStopMessage"},
      {"set with sub_id",
       R"({"cmd_type":"general","cmd":"set","dev_id":5,"sub_id":1,"luminance":7})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "luminance:7:1"), U(0x5A0045, 1)},
       kFreshUntouched,
       "HandleGeneralSetMessage"},
      {"add_luminance",
       R"({"cmd_type":"general","cmd":"add_luminance","dev_id":5})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "add_luminance")},
       kFreshUntouched,
       "HandleAdd_luminanceMessage"},
      {"set_relay acknowledges first",
       R"({"cmd_type":"general","cmd":"set_relay","dev_id":5,"sub_id":3})",
       nullptr,
       1,
       362,
       0x402D002D,
       {T(0x5A004C, "3"), U(0x5A0045, 3), U(0x5A0020, 2)},
       kFreshUntouched,
       "HandleGeneralSetrelayMessage"},
      {"set_relay that does not parse is still acknowledged",
       "{bad",
       "general/set_relay",
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "HandleGeneralSetrelayMessage"},
      {"set_scene",
       R"({"cmd_type":"general","cmd":"set_scene","dev_id":5})",
       nullptr,
       1,
       362,
       0x402D002D,
       {U(0x5A0020, 10), NoU(0x5A0045)},
       kFreshUntouched,
       "HandleGeneralSetSceneMessage"},
      {"curtain auto",
       R"({"cmd_type":"general","cmd":"auto","dev_id":"8","msg_id":"c1"})",
       nullptr,
       0,
       362,
       0x402D0058,
       {U(kDevice, 8), T(0x5A004C, "auto"), T(kTopic, resp), T(0x5A004E, "c1")},
       kFreshUntouched,
       "EvtXMBS_ISmartHost_ManagerSetCurtain Command: deviceID = [8],cmd = [auto]"},
      {"curtain adjustment",
       R"({"cmd_type":"general","cmd":"adjust","dev_id":8,"cmd_content":"pos:40"})",
       nullptr,
       0,
       362,
       0x402D00AD,
       {T(0x5A004C, "pos:40"), T(kTopic, resp)},
       kFreshUntouched,
       "EvtXMBS_ISmartHost_CurtainAdjust [8],[pos:40]"},
      {"air conditioner on",
       R"({"cmd_type":"on_off","cmd":"on","dev_id":9,"sub_id":2})",
       nullptr,
       1,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "open:2"), T(kTopic, "NULL"), U(0x5A0045, 2)},
       kFreshUntouched,
       "vrv [9],[open:2],[NULL]"},
      {"air conditioner: temp wins over mode",
       R"({"cmd_type":"aircondition","cmd":"set","dev_id":9,"sub_id":1,"temp":"24","mode":"cold"})",
       nullptr,
       1,
       362,
       kMsgDumbControlId,
       {T(0x5A004C, "temp:24:1")},
       kFreshUntouched,
       "HandleAirconditionSetMessage"},
      {"relay v2 keeps 351 characters of the payload",
       relay_payload.c_str(),
       nullptr,
       1,
       362,
       0x402D002E,
       {U(kDevice, 4), T(0x5A004C, relay_payload.substr(0, 351))},
       kFreshUntouched,
       "HandleGeneralSetrelayV2Message"},
      {"double control with an empty list sends one zero action",
       R"({"cmd_type":"general","cmd":"set_dual_control","dev_id":6,"sub_id":2,"actions1":[]})",
       nullptr,
       1,
       362,
       0x402D006A,
       {U(kDevice, 6), U(0x5A003B, 0), U(0x5A005B, 0), U(0x5A0044, 2), T(0x5A004C, "")},
       kFreshUntouched,
       "HandleGeneralSetDualControlMessage"},
      {"local scene with an empty list sends nothing",
       R"({"cmd_type":"general","cmd":"set_local_scene","dev_id":6,"actions1":[]})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "HandleGeneralSetLocalSceneMessage"},
      {"a scene broadcast by this host is not run again",
       R"({"cmd_type":"core_command","cmd":"execute_scene","scene_id":"12","origin_gateway_id":"gw-self"})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "execute_scene skip self-broadcast gateway=gw-self scene_id=12"},
      {"a scene from the shell",
       R"({"cmd_type":"core_command","cmd":"execute_scene","scene_id":"12","from_shell":1,"request_id":"r7"})",
       nullptr,
       1,
       362,
       0x402D002A,
       {U(0x5A0035, 12), U(0x5A004B, 2), U(0x5A0077, 9), T(0x5A004E, "r7"), U(0x5A004A, 0)},
       kFreshUntouched,
       "execute_scene scene_id=12 reverse=9 source=2 request_id=r7"},
      {"a scene from another gateway without a message id",
       R"({"cmd_type":"core_command","cmd":"execute_scene","scene_id":3,"origin_gateway_id":"gw-2","reverse":1})",
       nullptr,
       1,
       362,
       0x402D002A,
       {U(0x5A0035, 3), U(0x5A004B, 1), U(0x5A0077, 1), T(0x5A004E, kMissing)},
       kFreshUntouched,
       "execute_scene scene_id=3 reverse=1 source=1"},
      {"a normal scene scans its cmd_content",
       R"({"cmd_type":"scene_normal","cmd":"execute","cmd_content":"{\"scene_id\":\"42\"}"})",
       nullptr,
       1,
       362,
       0x402D002A,
       {U(0x5A0035, 42), U(0x5A0077, 9), T(0x5A004E, "")},
       kFreshUntouched,
       "HandleSceneNormalExecuteMessage"},
      {"a normal scene whose cmd_content does not match runs scene 0",
       R"({"cmd_type":"scene_normal","cmd":"execute","cmd_content":"x","reverse":0})",
       nullptr,
       1,
       362,
       0x402D002A,
       {U(0x5A0035, 0), U(0x5A0077, 0)},
       kFreshUntouched,
       "HandleSceneNormalExecuteMessage"},
      {"scene delete",
       R"({"cmd_type":"scene","cmd":"delscene","scene_id":"15"})",
       nullptr,
       1,
       362,
       0x402D00AE,
       {U(0x5A0035, 15)},
       kFreshUntouched,
       "HandleSceneDelete [15]"},
      {"device delete",
       R"({"cmd_type":"conf","cmd":"reset_dumb_dev","dev_id":"21"})",
       nullptr,
       1,
       362,
       0x402D00A8,
       {U(kDevice, 21)},
       kFreshUntouched,
       "perase_device_delete Set:dev_id = [21]"},
      {"device search",
       R"({"cmd_type":"core_command","cmd":"search_new_device"})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "[MQTT_CORE_COMMAND] search_new_device payload="},
      {"IR send that does not parse posts device 0",
       "{bad",
       "ir433/ir_lib_send_v2",
       1,
       362,
       0x402D0044,
       {U(kDevice, 0), T(0x5A0063, ""), U(0x5A0062, 0)},
       kFreshUntouched,
       "IR Send message [0]"},
      {"IR learn kind 315",
       R"({"cmd_type":"ir433","cmd":"315_learn","dev_id":2,"key_number":"6"})",
       nullptr,
       1,
       362,
       0x402D007C,
       {U(kDevice, 2), U(0x5A0063, 6), U(kValue, 315), T(kTopic, resp)},
       kFreshUntouched,
       "IR perase_ir_433_learn [2]"},
      {"IR test",
       R"({"cmd_type":"ir433","cmd":"ir_lib_test_v2","dev_id":2,"code":"c9","frequency":38000})",
       nullptr,
       1,
       362,
       0x402D0043,
       {T(0x5A004C, "c9"), U(0x5A0061, 38000)},
       kFreshUntouched,
       "IR Test message [2]"},
      {"IR initialisation",
       R"({"cmd_type":"ir433","cmd":"init"})",
       nullptr,
       1,
       362,
       0x2D000D,
       {NoU(kDevice)},
       kFreshUntouched,
       "HandleIr433InitMessage"},
      {"device variable",
       R"({"cmd_type":"dev_var","cmd":"set","dev_id":"30","key":"mode","value":"eco"})",
       nullptr,
       1,
       362,
       0x402D0034,
       {U(kDevice, 30), T(kIndex, "mode"), T(kValue, "eco")},
       kFreshUntouched,
       "dev_var Set:dev_id = [30],key = [mode],value = [eco]"},
  };
  // The fresh mode is neither preset nor compared in this loop, so that column of the rows has no
  // effect here.
  for (const NoticeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [acks, got] = Send(c);
    // The rows with the payload "{bad" show that a parse failure is not handled alike everywhere:
    // general/control gives no acknowledgement and no message, general/set_relay acknowledges and
    // posts nothing, and the IR send acknowledges and still posts, with device 0 and empty values.
    EXPECT_EQ(acks, c.acks) << Log();
    if (c.to == 0) {
      EXPECT_TRUE(got.empty()) << got.size() << " messages, first 0x" << std::hex << got.front().msgId;
      // With nothing posted there is no got[0] to inspect below.
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].receiver, c.to);
    EXPECT_EQ(got[0].msgId, c.msg_id);
    // Absent and empty texts are told apart here. execute_scene without a request id must leave
    // key 0x5A004E out, while scene_normal must post it as an empty text. In the same way open
    // without a sub_id must not carry key 0x5A0045, and close with sub_id 2 carries it beside the
    // text "close:2".
    CheckKeys(got[0], c.keys);
    EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient.log", c.log_line)) << c.log_line << Log();
  }
}

// The payload sets two indexes, index_2 to "5" and index_4 to "7", and the message expected at the
// radio module carries index 4 with value 7. The values come as text and are posted as numbers.
TEST_F(CommandNoticeTest, SecuritySettingsGoToTheRadioModuleWithTheLastIndex) {
  // Send clears the recorders of 359 and 362 but not this one, so it is emptied by hand to keep an
  // earlier message from meeting the wait below.
  radio_.Clear();
  // Send reads just the payload and direct_key of a case. The other fields are fillers, and the
  // real expectations follow the call.
  auto [acks, got] = Send({"security",
                           R"({"cmd_type":"86security","cmd":"set","dev_id":3,"index_2":"5","index_4":"7"})",
                           nullptr,
                           0,
                           0,
                           0,
                           {},
                           0,
                           ""});
  EXPECT_EQ(acks, 1);
  EXPECT_TRUE(got.empty());
  // Send does not flush the recorder of 361 either, so the message is waited for by its id instead
  // of being read from got.
  auto m = radio_.WaitForId(0x402D004F);
  ASSERT_TRUE(m);
  EXPECT_EQ(UInt(*m, kDevice), 3u);
  EXPECT_EQ(UInt(*m, kIndex), 4u);
  EXPECT_EQ(UInt(*m, kValue), 7u);
}

// Published directly and not through Send: Send ends by waiting for the marker command's
// acknowledgement, which a session that is going down cannot be relied on to give.
TEST_F(CommandNoticeTest, AHostResetTellsTheManagerAndEndsTheSession) {
  cloud_->Publish("sys/gw/u1/rrpc/request/1", R"({"cmd_type":"hub","cmd":"reset"})");
  auto got = manager_.WaitForId(0x2D0015);
  ASSERT_TRUE(got) << Log();
  EXPECT_EQ(got->sender, 360u);
  EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient.log", "HandleHubResetMessage\n")) << Log();
  // The session goes down after its delayed disconnect; no acknowledgement came before.
  EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient.log", "Disconnected successfully.")) << Log();
  // Asked last on purpose. With a zero wait, asking before the disconnect line would show merely
  // that no acknowledgement had come yet.
  EXPECT_FALSE(cloud_->NextOn("sys/gw/u1/rrpc/response/1", std::chrono::milliseconds(0)));
}

// The variable store is process-wide and shared with the session. SetUp resets it through
// StoreHubCloudConnect, so a test sets the variables it depends on itself, after SetUp and before
// it sends.
devices::DevvarStore& Self() { return devices::SmartHostData::Instance().devvar; }

// The same payload is sent twice. The first time it completes the login: state, store, ini file, a
// message to the radio module and two posted messages. The second time it must post nothing to 359
// or 362 and must not restart the token's lifetime.
TEST_F(CommandNoticeTest, HubDataWithAHomeLogsInAndStartsTheDataVersionSyncOnce) {
  // The starting values differ from the expected ones, so the checks below prove a write: HubID
  // goes from 5 to 6, taken from the text dev_id, and RunningState from 8 to 14.
  Self().SetInt("self", "Hosttype", 2);
  Self().SetInt("self", "HubID", 5);
  Self().SetInt("self", "RunningState", 8);
  const char* payload =
      R"({"cmd_type":"hub","cmd":"set_all","home_id":"77","dev_id":"6","mobile":"13900001111",)"
      R"("session":"tok-SECRET-778","aes_key":"AES-SECRET-42","fp_list":"1,5,9","channel_id":"ch-9",)"
      R"("net_addr":"0123456789ABCD","status":"ok"})";
  // With -7 stored first, the 0 expected afterwards must have been written by the login and cannot
  // be a leftover.
  FreshMode().store(kFreshUntouched);
  auto [acks, got] = Send({"login", payload, nullptr, 0, 0, 0, {}, 0, ""});
  EXPECT_EQ(acks, 1);
  // An assertion because both elements are indexed next. Their order depends on Send, which lists
  // the messages to 359 before those to 362.
  ASSERT_EQ(got.size(), 2u) << Log();
  EXPECT_EQ(got[0].msgId, kMsgHostConfigPull);
  // The same message that a dev_list_changed command posts, so a completed login and a changed
  // device list start the same data-version check.
  EXPECT_EQ(got[1].msgId, 0x402D00C1u);
  EXPECT_EQ(FreshMode().load(), 0);
  EXPECT_EQ(client_->connectflag(), 3);
  // 1 stands for a login with a home. The tests below expect 2 after an empty home_id and 0 when
  // the member is missing.
  EXPECT_EQ(client_->realLoginState(), 1);
  EXPECT_EQ(client_->firstLogin(), 1);
  EXPECT_EQ(client_->homeId(), "77");
  EXPECT_EQ(client_->sid(), "tok-SECRET-778");
  EXPECT_EQ(Self().GetInt("self", "RunningState", 0), 14);
  EXPECT_EQ(Self().GetInt("self", "SIDExpiresIn", 0), 86400);
  // The value depends on the clock, so the test can ask no more than that it was set.
  EXPECT_GT(Self().GetInt("self", "SIDUpdateTs", 0), 0);
  EXPECT_EQ(Self().GetInt("self", "HubID", 0), 6);
  EXPECT_EQ(Self().GetText("self", "SID"), "tok-SECRET-778");
  // Fourteen characters are accepted as an address; a later test sends thirteen and expects the
  // entry to stay empty.
  EXPECT_EQ(Self().GetText("self", "qmd.addr"), "0123456789ABCD");
  EXPECT_EQ(Self().GetText("self", "qmd.aes"), "AES-SECRET-42");
  EXPECT_EQ(Self().GetText("self", "CID"), "ch-9");
  // Read once, without waiting: Send has returned, so the session has already finished the command
  // that writes the file. The hub's id is called hub_dev_id here and HubID in the store.
  const std::string ini = dir_.Read("data/Hostserver.ini");
  for (const char* line : {"sid=tok-SECRET-778", "home_id=77", "hub_dev_id=6", "mobile=13900001111"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
  // The radio module's message is posted although nothing runs at 361 in the runtime.
  auto radio = radio_.WaitForId(0x2D0014);
  // Needed before the dereferences below. The message repeats the stored address, key and channel
  // and adds fp_list, which is passed on as the text it came in.
  ASSERT_TRUE(radio);
  EXPECT_EQ(Text(*radio, 0x5A000B), "0123456789ABCD");
  EXPECT_EQ(Text(*radio, 0x5A0012), "AES-SECRET-42");
  EXPECT_EQ(Text(*radio, 0x5A0013), "1,5,9");
  EXPECT_EQ(Text(*radio, 0x5A000D), "ch-9");

  // A second one only refreshes the stored data.
  Self().SetInt("self", "SIDExpiresIn", 300);
  // std::tie assigns to the names bound by the first call. Send empties its two recorders first,
  // so an empty got speaks for the second command alone.
  std::tie(acks, got) = Send({"again", payload, nullptr, 0, 0, 0, {}, 0, ""});
  EXPECT_EQ(acks, 1);
  EXPECT_TRUE(got.empty());
  // The first login stored 86400 and the test then put 300 in its place. Finding 300 still there
  // shows that a repeated set_all does not write the lifetime again.
  EXPECT_EQ(Self().GetInt("self", "SIDExpiresIn", 0), 300);
  // Neither the session token nor the radio key reaches the log.
  const std::string log = Log();
  EXPECT_EQ(log.find("tok-SECRET-778"), std::string::npos);
  EXPECT_EQ(log.find("AES-SECRET-42"), std::string::npos);
  // Also backs the two absence checks above: the log that was read does contain the login, so the
  // texts are not missing merely because the file was empty.
  EXPECT_NE(log.find("hub/set_all login OK, post EvtXMBS_ISmartHost_CheckDataVersion"), std::string::npos);
}

// The session token and the radio key of hub data are masked from the moment they come:
// a later message that echoes them under names that say nothing shows neither.
TEST_F(CommandNoticeTest, HubDataSecretsAreMaskedInEveryLaterLine) {
  Self().SetInt("self", "Hosttype", 2);
  Self().SetInt("self", "HubID", 5);
  Self().SetInt("self", "RunningState", 8);
  // Distinctive texts that occur nowhere else in the test, so finding either one in the log means
  // that it was written unmasked.
  const std::string token = "hub-session-7731q", key = "hub-radio-key-2290w";
  const std::string set_all = R"({"cmd_type":"hub","cmd":"set_all","home_id":"77","dev_id":"5","session":")" +
                              token + R"(","aes_key":")" + key + R"("})";
  (void)Send({"set_all", set_all.c_str(), nullptr, 0, 0, 0, {}, 0, ""});
  // The voice command is used because it does nothing except acknowledge. The token is the whole
  // value of "a", while the key sits behind "k=" in "b", so masking by member name or by whole
  // value would not be enough: the text itself has to be found inside the line.
  const std::string echo =
      R"({"cmd_type":"quilletcommand","cmd":"xunfei","a":")" + token + R"(","b":"k=)" + key + R"("})";
  (void)Send({"echo", echo.c_str(), nullptr, 0, 0, 0, {}, 0, ""});
  const std::string log = Log();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  // Shows that the echoed payload really was logged and that just the two texts were replaced,
  // with the "k=" in front of the key kept. Without this check, a log that left the payload out
  // would pass as well.
  EXPECT_NE(log.find(R"("a":"***","b":"k=***")"), std::string::npos) << log;
}

// An empty home_id counts as a login without a home, unlike a missing one. What follows depends on
// RunningState: from 9 or 11 the host asks the manager to bind it and moves to 13, from 14 it
// sends no bind request and falls back to 3.
TEST_F(CommandNoticeTest, HubDataWithAnEmptyHomeIsAnAnonymousLoginByRunningState) {
  const struct {
    int32_t state_before;
    bool binds;
    int32_t state_after;
  } cases[] = {{9, true, 13}, {11, true, 13}, {14, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state_before);
    // Set anew for every case because they share one session and one store, and the case before
    // has left 13 behind.
    Self().SetInt("self", "RunningState", c.state_before);
    auto [acks, got] = Send(
        {"anonymous", R"({"cmd_type":"hub","cmd":"set_all","home_id":""})", nullptr, 0, 0, 0, {}, 0, ""});
    EXPECT_EQ(acks, 1);
    size_t binds = 0;
    // Adds 1 for a bind message addressed to the manager. Other messages are allowed and not
    // counted, so the test does not depend on what else an anonymous login posts.
    for (const XMBS_CTpdu& m : got) binds += m.msgId == kMsgBindHost && m.receiver == 362;
    EXPECT_EQ(binds, c.binds ? 1u : 0u);
    EXPECT_EQ(Self().GetInt("self", "RunningState", 0), c.state_after);
    // The same in all three cases: RunningState decides about the bind request, not about the kind
    // of login.
    EXPECT_EQ(client_->realLoginState(), 2);
    EXPECT_EQ(client_->connectflag(), 3);
    EXPECT_EQ(client_->homeId(), "");
  }
}

// Without home_id the radio values are stored but no login takes place, so the login state stays 0
// and nothing goes to 359 or 362. The second command has a home but an object where the session
// text belongs, which tests the token apart from the login.
TEST_F(CommandNoticeTest, HubDataWithoutAHomeStillStoresTheRadioTexts) {
  Self().SetInt("self", "RunningState", 8);
  auto [acks, got] =
      Send({"no home",
            R"({"cmd_type":"hub","cmd":"set_all","aes_key":"k1","fp_list":"3","channel_id":"c",)"
            R"("net_addr":"0123456789ABC","session":{"x":1}})",
            nullptr,
            0,
            0,
            0,
            {},
            0,
            ""});
  EXPECT_EQ(acks, 1);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(client_->realLoginState(), 0);
  EXPECT_EQ(Self().GetText("self", "qmd.aes"), "k1");
  EXPECT_EQ(Self().GetText("self", "CID"), "c");
  // Thirteen characters are no hub address.
  EXPECT_EQ(Self().GetText("self", "qmd.addr"), "");
  EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient.log",
                              "set_all has no home_id field, skip login success update"));
  // A session token of another type keeps the old one, and it is still written.
  Self().SetText("self", "SID", "old");
  // "old" was put into the store and not into the client, so the two checks after this call can
  // tell them apart: the store keeps its text, and the client's own sid stays empty instead of
  // being filled from the store.
  std::tie(acks, got) = Send({"object token",
                              R"({"cmd_type":"hub","cmd":"set_all","home_id":"5","session":{"x":1}})",
                              nullptr,
                              0,
                              0,
                              0,
                              {},
                              0,
                              ""});
  EXPECT_EQ(Self().GetText("self", "SID"), "old");
  EXPECT_EQ(client_->sid(), "");
  // Looks for the name alone, so it proves that the entry exists in the file and leaves open which
  // value follows it.
  EXPECT_NE(dir_.Read("data/Hostserver.ini").find("sid="), std::string::npos);
}

}  // namespace
}  // namespace legacy::mqtt
