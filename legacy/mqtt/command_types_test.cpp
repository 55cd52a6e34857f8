// Members of the wrong type on every kind of command: a number given as text, object,
// array, null, with a fraction or beyond 32 bits, a text given as a number. Each reads
// as 0 or empty and the command goes on as its key says; none stops the session.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/devices/host_data.h"
#include "legacy/mqtt/command_notice_testing.h"
#include "legacy/mqtt/mqtt_testing.h"

namespace legacy::mqtt {
namespace wrong_types {
namespace {
using namespace testing;  // NOLINT: the fixture and its case helpers
using xmbs::XMBS_CTpdu;

// Field keys of the posted messages, paired in the cases with an expected number through U or an
// expected text through T. This one carries the command text the handlers build, such as
// luminance:12. A member of the wrong type can show up inside that text as 0, or leave the whole
// text empty.
constexpr uint32_t kCommand = 0x5A004C;
// Expected as text: a msg_id given as a number, an array or an object has to arrive as an empty
// string, not as its digits or its JSON.
constexpr uint32_t kMessageId = 0x5A004E;
// How sub_id is read depends on the command: set_relay turns the text "3" into 0, while the on_off
// command turns the text "2" into 2.
constexpr uint32_t kSub = 0x5A0045;
constexpr uint32_t kScene = 0x5A0035;
// The exception to reading as zero: both cases that give reverse as text, "1" and "0", expect 9
// here, so the text is neither converted nor taken as 0.
constexpr uint32_t kReverse = 0x5A0077;
constexpr uint32_t kSource = 0x5A004B;
// Beyond the signed 64-bit range: jsoncpp holds it as unsigned.
constexpr const char* kHuge = "18446744073709551615";

// Drives tables of commands through one client and compares everything a command leaves behind:
// acknowledgements, the posted message, the fresh mode and the log. The cases of a table follow
// each other on the same fixture, so a command that broke the session would also show in the cases
// after it.
class CommandTypesTest : public CommandNoticeTest {
 protected:
  // Each case goes through the same steps: reset the fresh mode, send the payload, then compare
  // the results. The trace adds the case name to a failure, which is needed because all cases fail
  // on the same source lines.
  void Run(const std::vector<NoticeCase>& cases) {
    for (const NoticeCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The mode outlives a single command, so it is set back to the marker value before each
      // send. Several dev.sync cases in a row expect 2; without the reset the second would pass on
      // the value left by the first, and a later case that expects no change would fail.
      FreshMode().store(kFreshUntouched);
      auto [acks, got] = Send(c);
      // The general/control cases expect 0 acknowledgements, and the first of them checks that the
      // response topic travels in the message under kTopic. The on_off case expects 1 and finds
      // the text NULL in that field instead.
      EXPECT_EQ(acks, c.acks) << Log();
      // Receiver 0 marks a command that must post nothing, such as the skipped self-broadcast
      // scene. The text streamed after the check is evaluated only when the check fails, so
      // front() is not called on an empty vector.
      if (c.to == 0) {
        EXPECT_TRUE(got.empty()) << got.size() << " messages, first 0x" << std::hex << got.front().msgId;
      } else {
        // A fatal check, because the lines below read got[0]. When it fails it returns from Run,
        // so the remaining cases of the table are skipped, but the calling test carries on with
        // whatever follows its Run call.
        ASSERT_EQ(got.size(), 1u) << Log();
        EXPECT_EQ(got[0].receiver, c.to);
        EXPECT_EQ(got[0].msgId, c.msg_id);
        // A case may list just the fields it is about. The null mode case names only kCommand, for
        // example, and its device 7 is then seen only through the expected log line.
        CheckKeys(got[0], c.keys);
      }
      // Commands that do not touch the mode must leave the marker in place. Among the dev.sync
      // cases a pull of one device expects 2 and a pull of the whole list expects 1; cr.update
      // expects 8.
      EXPECT_EQ(FreshMode().load(), c.fresh_mode);
      // This looks for the text in the log file, which Run does not empty between cases. Cases
      // that share a line, like the dev.sync pulls of one device, are therefore told apart by
      // their message fields and not by this check.
      EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient.log", c.log_line)) << c.log_line << Log();
    }
  }
};

// Whether decimal text counts as a number depends on the member. dev_id "9x" reads as 9 from its
// leading digits, yet luminance "30" reads as 0. Numbers written as 3.0 or 1e2 are real values to
// jsoncpp and give device 0. The effect 4294967297 is 2^32 + 1: the expected effect:0 shows that
// it is refused, since cutting it to 32 bits would give 1. Members that want text, such as key or
// code, turn a number into an empty string.
TEST_F(CommandTypesTest, DeviceCommandsReadWrongTypesAsZeroOrEmpty) {
  const std::string resp = "sys/gw/u1/rrpc/response/<n>";
  // Kept in a named string because the case below is given its c_str(), which must stay valid
  // until Run has finished. The expected log line shows the scene id with all its digits, so that
  // text must not pass through a 32-bit or signed 64-bit number on its way to the log.
  const std::string huge_self_scene =
      std::string(
          R"({"cmd_type":"core_command","cmd":"execute_scene","origin_gateway_id":"gw-self","scene_id":)") +
      kHuge + "}";
  // Must equal origin_gateway_id in the payload above: that match is what makes execute_scene skip
  // the command, with one acknowledgement and no message. The other execute_scene case names no
  // origin gateway and does post its scene.
  devices::SmartHostData::Instance().gateway_id = "gw-self";
  // The values of a case are its name, payload, command key (null when the payload names its own
  // cmd_type and cmd), acknowledgements, receiver, message id, expected fields, fresh mode and log
  // text. A member that is present but null still counts as given: set with a null sub_id appends
  // :0 and yields luminance:9:0. For colours, r as text and g as null become 0 while the missing b
  // becomes 255. In general/control the temperature is written in hexadecimal, so 0 gives 00 and
  // -1 gives ffffffff.
  const std::vector<NoticeCase> cases = {
      {"control: an object device and a text luminance",
       R"({"cmd_type":"general","cmd":"control","dev_id":{"a":1},"luminance":"30"})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {U(kDevice, 0), T(kCommand, "luminance:0"), T(kTopic, resp)},
       kFreshUntouched,
       "MQTT Command: deviceID = [0],cmd = [luminance:0]"},
      {"control: a device written with a fraction is no number",
       R"({"cmd_type":"general","cmd":"control","dev_id":3.0,"w":12})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {U(kDevice, 0), T(kCommand, "luminance:12")},
       kFreshUntouched,
       "MQTT Command: deviceID = [0],cmd = [luminance:12]"},
      {"control: an array device, a number message id, beyond 32 bits",
       R"({"cmd_type":"general","cmd":"control","dev_id":[3],"msg_id":77,"effect":4294967297})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {U(kDevice, 0), T(kMessageId, ""), T(kCommand, "effect:0")},
       kFreshUntouched,
       "MQTT Command: deviceID = [0],cmd = [effect:0]"},
      {"control: an object cmd_content is none, a number mode",
       R"({"cmd_type":"general","cmd":"control","dev_id":"7","cmd_content":{"x":1},"mode":4})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {U(kDevice, 7), T(kCommand, "mode:4")},
       kFreshUntouched,
       "MQTT Command: deviceID = [7],cmd = [mode:4]"},
      {"control: a null mode",
       R"({"cmd_type":"general","cmd":"control","dev_id":7,"mode":null})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(kCommand, "mode:0")},
       kFreshUntouched,
       "MQTT Command: deviceID = [7],cmd = [mode:0]"},
      {"control: colours of the wrong type read as 0",
       R"({"cmd_type":"general","cmd":"control","dev_id":7,"r":"10","g":null})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(kCommand, "rgb:0,0,255")},
       kFreshUntouched,
       "MQTT Command: deviceID = [7],cmd = [rgb:0,0,255]"},
      {"control: an array temperature",
       R"({"cmd_type":"general","cmd":"control","dev_id":7,"temp":[26]})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(kCommand, "temp:00")},
       kFreshUntouched,
       "MQTT Command: deviceID = [7],cmd = [temp:00]"},
      {"control: a negative temperature fits its text",
       R"({"cmd_type":"general","cmd":"control","dev_id":7,"temp":"-1"})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(kCommand, "temp:ffffffff")},
       kFreshUntouched,
       "MQTT Command: deviceID = [7],cmd = [temp:ffffffff]"},
      {"set_relay: a text sub id is present and reads as 0",
       R"({"cmd_type":"general","cmd":"set_relay","dev_id":5,"sub_id":"3"})",
       nullptr,
       1,
       362,
       0x402D002D,
       {T(kCommand, "0"), U(kSub, 0), U(0x5A0020, 2)},
       kFreshUntouched,
       "MQTT Command: deviceID = [5],cmd = [0]"},
      {"open: an object sub id",
       R"({"cmd_type":"general","cmd":"open","dev_id":5,"sub_id":{"n":2}})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(kCommand, "open:0"), U(kSub, 0)},
       kFreshUntouched,
       "MQTT Command: deviceID = [5],cmd = [open:0]"},
      {"set: a null sub id",
       R"({"cmd_type":"general","cmd":"set","dev_id":5,"sub_id":null,"luminance":9})",
       nullptr,
       0,
       362,
       kMsgDumbControlId,
       {T(kCommand, "luminance:9:0"), U(kSub, 0)},
       kFreshUntouched,
       "MQTT Command: deviceID = [5],cmd = [luminance:9:0]"},
      {"curtain: an exponent device and an array message id",
       R"({"cmd_type":"general","cmd":"init","dev_id":1e2,"msg_id":[1]})",
       nullptr,
       0,
       362,
       0x402D0058,
       {U(kDevice, 0), T(kCommand, "init"), T(kMessageId, "")},
       kFreshUntouched,
       "EvtXMBS_ISmartHost_ManagerSetCurtain Command: deviceID = [0],cmd = [init]"},
      {"curtain adjustment: a number cmd_content and an object message id",
       R"({"cmd_type":"general","cmd":"adjust","dev_id":"8","cmd_content":40,"msg_id":{}})",
       nullptr,
       0,
       362,
       0x402D00AD,
       {U(kDevice, 8), T(kCommand, ""), T(kMessageId, "")},
       kFreshUntouched,
       "EvtXMBS_ISmartHost_CurtainAdjust [8],[],[sys/gw/u1/rrpc/response/"},
      {"air conditioner on: decimal-text device and sub id",
       R"({"cmd_type":"on_off","cmd":"on","dev_id":"9x","sub_id":"2","msg_id":5})",
       nullptr,
       1,
       362,
       kMsgDumbControlId,
       {U(kDevice, 9), T(kCommand, "open:2"), U(kSub, 2), T(kTopic, "NULL"), T(kMessageId, "")},
       kFreshUntouched,
       "vrv [9],[open:2],[NULL],[]"},
      {"air conditioner: an object temperature is 0 and still wins",
       R"({"cmd_type":"aircondition","cmd":"set","dev_id":9,"temp":{"t":1},"mode":"cold"})",
       nullptr,
       1,
       362,
       kMsgDumbControlId,
       {T(kCommand, "temp:0:0")},
       kFreshUntouched,
       "vrv [9],[temp:0:0]"},
      {"air conditioner: a number mode gives no command",
       R"({"cmd_type":"aircondition","cmd":"set","dev_id":9,"mode":1})",
       nullptr,
       1,
       362,
       kMsgDumbControlId,
       {T(kCommand, "")},
       kFreshUntouched,
       "vrv [9],[],[NULL]"},
      {"relay v2: a null device",
       R"({"cmd_type":"general","cmd":"set_relay_v2","dev_id":null})",
       nullptr,
       1,
       362,
       0x402D002E,
       {U(kDevice, 0), T(kCommand, R"({"cmd_type":"general","cmd":"set_relay_v2","dev_id":null})")},
       kFreshUntouched,
       "HandleGeneralMQTTCmd_set_relay_v2 Command: deviceID = [0]"},
      {"double control: an object list posts nothing",
       R"({"cmd_type":"general","cmd":"set_dual_control","dev_id":6,"actions1":{"0":{}}})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "HandleGeneralSetDualControlMessage"},
      {"double control: an element that is no object, a text sub id",
       R"({"cmd_type":"general","cmd":"set_dual_control","dev_id":"6","sub_id":"2","actions1":["x"]})",
       nullptr,
       1,
       362,
       0x402D006A,
       {U(kDevice, 6), U(0x5A003B, 0), U(0x5A0034, 0), U(0x5A0044, 0), U(kIndex, 1), T(kCommand, "")},
       kFreshUntouched,
       "HandleGeneralMQTTCmd_SuperPannel_DoubleControl Command: deviceID = [6],cmd = []"},
      {"local scene: every member of its action of the wrong type",
       R"({"cmd_type":"general","cmd":"set_local_scene","dev_id":6,"actions1":)"
       R"([{"dev_id":"4","product_code":12,"action_id":"3","cmd_content":5}]})",
       nullptr,
       1,
       362,
       0x402D0069,
       {U(0x5A003B, 0), U(0x5A0034, 0), U(kSub, 0), U(kIndex, 1), T(kCommand, "")},
       kFreshUntouched,
       "HandleGeneralMQTTCmd_SuperPannel_LocalScene Command: deviceID = [6],cmd = []"},
      {"execute_scene: a self-broadcast scene id beyond 64 signed bits",
       huge_self_scene.c_str(),
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "execute_scene skip self-broadcast gateway=gw-self scene_id=18446744073709551615"},
      {"execute_scene: object scene, text reverse and from_shell, number request id",
       R"({"cmd_type":"core_command","cmd":"execute_scene","scene_id":{},"reverse":"1",)"
       R"("from_shell":"1","request_id":5,"msg_id":"m1"})",
       nullptr,
       1,
       362,
       0x402D002A,
       {U(kScene, 0), U(kReverse, 9), U(kSource, 1), T(kMessageId, "m1")},
       kFreshUntouched,
       "execute_scene scene_id=0 reverse=9 source=1 request_id=m1"},
      {"scene_normal: an object cmd_content and a text reverse",
       R"({"cmd_type":"scene_normal","cmd":"execute","cmd_content":{"scene_id":"4"},"reverse":"0","msg_id":1})",
       nullptr,
       1,
       362,
       0x402D002A,
       {U(kScene, 0), U(kReverse, 9), T(kMessageId, "")},
       kFreshUntouched,
       "HandleSceneNormalExecuteMessage"},
      {"scene_normal: a scene number beyond 32 bits is none",
       R"({"cmd_type":"scene_normal","cmd":"execute","cmd_content":"{\"scene_id\":\"99999999999\"}"})",
       nullptr,
       1,
       362,
       0x402D002A,
       {U(kScene, 0)},
       kFreshUntouched,
       "HandleSceneNormalExecuteMessage"},
      {"scene delete: an array scene id",
       R"({"cmd_type":"scene","cmd":"delscene","scene_id":[15]})",
       nullptr,
       1,
       362,
       0x402D00AE,
       {U(kScene, 0)},
       kFreshUntouched,
       "HandleSceneDelete [0]"},
      {"device delete: an object device",
       R"({"cmd_type":"conf","cmd":"reset_dumb_dev","dev_id":{"id":21}})",
       nullptr,
       1,
       362,
       0x402D00A8,
       {U(kDevice, 0)},
       kFreshUntouched,
       "perase_device_delete Set:dev_id = [0]"},
      {"IR learn: an object key number, a decimal-text device",
       R"({"cmd_type":"ir433","cmd":"433_learn","dev_id":"2x","key_number":{"k":6}})",
       nullptr,
       1,
       362,
       0x402D007C,
       {U(kDevice, 2), U(0x5A0063, 0), U(kValue, 433)},
       kFreshUntouched,
       "IR perase_ir_433_learn [2]"},
      {"IR send: number key, text sub id, null timed, object message id",
       R"({"cmd_type":"ir433","cmd":"ir_lib_send_v2","dev_id":2,"key":7,"sub_id":"1","timed":null,"msg_id":{}})",
       nullptr,
       1,
       362,
       0x402D0044,
       {U(kDevice, 2), T(0x5A0063, ""), U(0x5A0060, 0), U(0x5A0062, 0), T(kMessageId, "")},
       kFreshUntouched,
       "IR Send message [2]"},
      {"learned-data send: an array key and a text timed",
       R"({"cmd_type":"ir433","cmd":"send","dev_id":2,"key":["a"],"sub_id":2,"timed":"5"})",
       nullptr,
       1,
       362,
       0x402D007D,
       {T(0x5A0063, ""), U(0x5A0060, 2), U(0x5A0062, 0)},
       kFreshUntouched,
       "IR433 LearnData Send message [2]"},
      {"IR test: a number code and a text frequency",
       R"({"cmd_type":"ir433","cmd":"ir_lib_test_v2","dev_id":2,"code":9,"frequency":"38000"})",
       nullptr,
       1,
       362,
       0x402D0043,
       {T(kCommand, ""), U(0x5A0061, 0)},
       kFreshUntouched,
       "IR Test message [2]"},
      {"device variable: a number key and an object value",
       R"({"cmd_type":"dev_var","cmd":"set","dev_id":"30","key":5,"value":{"v":1}})",
       nullptr,
       1,
       362,
       0x402D0034,
       {U(kDevice, 30), T(kIndex, ""), T(kValue, "")},
       kFreshUntouched,
       "dev_var Set:dev_id = [30],key = [],value = []"},
  };
  Run(cases);
}

// The same idea for notices and configuration, where the members again differ: devid "5" in
// cr.update reads as 0, but dev_channel "3" in cr.del reads as 3, and the texts for port and
// restart are read as 1883 and 1. A null hosttype does not suppress the mesh message; it is posted
// with type 0, and the restart missing from that payload is 0 too.
TEST_F(CommandTypesTest, NoticesAndConfigurationReadWrongTypesAsZeroOrEmpty) {
  // set_center_control holds two numbers around a colon, device first. "6:99999999999" keeps
  // device 6 and drops the centre to 0. With "99999999999:7" the first number is refused and the 7
  // is not used either, so dev_id 4 stays with centre 0. The array payload has no members to name
  // a command, so its key is given separately, and it pulls the whole list. In event dispatch,
  // event_data must be text that itself contains JSON; an array under data is passed on as JSON
  // text ending in a line break.
  const std::vector<NoticeCase> cases = {
      {"dev.sync: an object device still pulls one device",
       R"({"cmd_type":"dev.sync","cmd":"dumb.all","dev_id":{"d":4}})",
       nullptr,
       1,
       359,
       kPull,
       {U(kDevice, 0), U(kCentre, 0)},
       2,
       "CmdXMBS_ISmartHost_PullDeviceList 333 !"},
      {"dev.sync: a number centre text is no text",
       R"({"cmd_type":"dev.sync","cmd":"dumb.all","dev_id":4,"set_center_control":57})",
       nullptr,
       1,
       359,
       kPull,
       {U(kDevice, 4), U(kCentre, 0)},
       2,
       "CmdXMBS_ISmartHost_PullDeviceList 333 !"},
      {"dev.sync: numbers beyond 32 bits in the centre text are none",
       R"({"cmd_type":"dev.sync","cmd":"dump.modify","dev_id":4,"set_center_control":"99999999999:7"})",
       nullptr,
       1,
       359,
       kPull,
       {U(kDevice, 4), U(kCentre, 0)},
       2,
       "CmdXMBS_ISmartHost_PullDeviceList 333 !"},
      {"dev.sync: a centre beyond 32 bits keeps the device",
       R"({"cmd_type":"dev.sync","cmd":"dump.modify","set_center_control":"6:99999999999"})",
       nullptr,
       1,
       359,
       kPull,
       {U(kDevice, 6), U(kCentre, 0)},
       2,
       "CmdXMBS_ISmartHost_PullDeviceList 333 !"},
      {"dev.sync: a payload that parses to an array pulls the whole list",
       "[1]",
       "dev.sync/dumb.all",
       1,
       359,
       kPull,
       {U(kDevice, 0), NoU(kCentre)},
       1,
       "CmdXMBS_ISmartHost_PullDeviceList 444 !"},
      {"cr.update: a text device is no number",
       R"({"cmd_type":"cr.sync","cmd":"cr.update","devid":"5"})",
       nullptr,
       1,
       362,
       0x2D000C,
       {U(kDevice, 0)},
       8,
       "HandleQuilletcommandXunfeiMessage"},  // the marker's line: this handler logs none
      {"cr.del: an object device, a decimal-text channel",
       R"({"cmd_type":"cr.sync","cmd":"cr.del","devid":{},"dev_channel":"3"})",
       nullptr,
       1,
       362,
       0x2D0036,
       {U(kDevice, 0), U(kIndex, 3)},
       kFreshUntouched,
       "HandleCrSyncCrDeleteMessage"},
      {"event dispatch: an object event_data and a number message id",
       R"({"cmd_type":"event","cmd":"dispatch","event_data":{"trigger_type":"t"},"msg_id":3})",
       nullptr,
       1,
       362,
       0x2D0018,
       {T(0x5A006C, ""), T(0x5A006D, ""), T(kMessageId, "")},
       kFreshUntouched,
       "dispatch event_data trigger_type = [],data=[]"},
      {"event dispatch: a number trigger type and array data",
       R"({"cmd_type":"event","cmd":"dispatch","event_data":"{\"trigger_type\":1,\"data\":[1,2]}"})",
       nullptr,
       1,
       362,
       0x2D0018,
       {T(0x5A006C, ""), T(0x5A006D, "[1,2]\n")},
       kFreshUntouched,
       "dispatch event_data trigger_type = [],data=[[1,2]\\n]"},  // the log escapes the line break
      {"mesh: object host type, number master ip, text restart",
       R"({"cmd_type":"config","cmd":"mesh","hosttype":{},"master_ip":10,"restart":"1"})",
       nullptr,
       1,
       362,
       0x402D003F,
       {U(kHostType, 0), T(kServerIp, ""), U(kRestart, 1)},
       kFreshUntouched,
       "MQTT Meshconfig: MasterIP = [],type = [0]"},
      {"mesh: a null host type is present",
       R"({"cmd_type":"config","cmd":"mesh","hosttype":null,"master_ip":"10.0.0.2"})",
       nullptr,
       1,
       362,
       0x402D003F,
       {U(kHostType, 0), T(kServerIp, "10.0.0.2"), U(kRestart, 0)},
       kFreshUntouched,
       "MQTT Meshconfig: MasterIP = [10.0.0.2],type = [0]"},
      {"netloom: number server ip, text port, array type",
       R"({"cmd_type":"config","cmd":"netloom","serverip":7,"port":"1883","type":[2]})",
       nullptr,
       1,
       362,
       0x402D0076,
       {T(kServerIp, ""), U(0x5A001F, 1883), U(kHostType, 0), U(kRestart, 0)},
       kFreshUntouched,
       "HandleNetLoomConfig: MasterIP = [],type = [0]"},
      {"system config: a number command and an object value",
       R"({"cmd_type":"system_user","cmd":"set_tz","value":{"tz":8}})",
       nullptr,
       1,
       362,
       0x402D0051,
       {T(kServerIp, "set_tz"), T(kTopic, "")},
       kFreshUntouched,
       "MQTT HandleSystemConfig: cmd = [set_tz],value = []"},
      {"hub data: texts and numbers of the wrong type in its log lines",
       R"({"cmd_type":"hub","cmd":"set_all","home_id":"5","channel_type":18446744073709551615,)"
       R"("status":{"s":1},"mobile":7,"dev_id":2.0,"session":1.5})",
       nullptr,
       1,
       0,
       0,
       {},
       kFreshUntouched,
       "The channel_type =[18446744073709551615] from MqttSetAll!"},
  };
  Run(cases);
  // Read after Run, which has by then waited for the channel_type line of the hub case, the last
  // in the table. The checks below concern further traces of that same command, which posts no
  // message that could be compared.
  const std::string log = Log();
  // The object given as status and the number 7 given as mobile must both be logged as empty
  // brackets, whereas the oversized channel_type is logged with its digits.
  EXPECT_NE(log.find("The status =[] from MqttSetAll!"), std::string::npos);
  EXPECT_NE(log.find("The Mobile_id =[] from MqttSetAll!"), std::string::npos);
  // A hub id written with a fraction is no hub id; a session token of another type is none.
  EXPECT_EQ(log.find("The hubid is not same"), std::string::npos);
  // The fallback of -1 tells an id that was not stored from one stored as 0. Had the 2.0 in dev_id
  // been accepted, this would return 2.
  EXPECT_EQ(devices::SmartHostData::Instance().devvar.GetInt("self", "HubID", -1), -1);
  // A plain jsoncpp conversion to string would turn the session value 1.5 into text, so an empty
  // sid shows that the type is checked first.
  EXPECT_EQ(client_->sid(), "");
}

// These commands are answered by a message to the radio receiver, while the messages returned by
// Send stay empty. Run compares only the latter, so this test has its own loop. The number in the
// member name becomes the index and the member's content becomes the value: index_2 holding an
// object gives index 2 with value 0.
TEST_F(CommandTypesTest, SecurityValuesOfTheWrongTypeReadAsZero) {
  const struct {
    const char* payload;
    // Expected fields of the single radio message. In the row with both index_3 and index_4 only
    // the latter is reported: the text "9x" gives index 4 with value 9, and the null index_3 adds
    // no second message. The row with -4 expects its 32-bit pattern, 4294967292, so negative
    // numbers are passed on and not turned into 0.
    uint32_t device, index, value;
  } cases[] = {
      // Beyond 64 signed bits, its text beyond 32: no number.
      {R"({"cmd_type":"86security","cmd":"set","dev_id":"3","index_1":18446744073709551615})", 3, 1, 0},
      {R"({"cmd_type":"86security","cmd":"set","dev_id":[3],"index_2":{"v":5}})", 0, 2, 0},
      {R"({"cmd_type":"86security","cmd":"set","dev_id":3,"index_3":null,"index_4":"9x"})", 3, 4, 9},
      {R"({"cmd_type":"86security","cmd":"set","dev_id":3,"index_1":-4})", 3, 1, static_cast<uint32_t>(-4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Cleared before the send, so that the count of one below covers this row alone and not the
    // messages of earlier rows.
    radio_.Clear();
    // Only the payload matters here. The zeros and empty values fill the remaining places of the
    // case and are not expectations; the real ones are checked below, starting with one
    // acknowledgement.
    auto [acks, got] = Send({"security", c.payload, nullptr, 0, 0, 0, {}, 0, ""});
    EXPECT_EQ(acks, 1);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(radio_.Flush());
    const std::vector<XMBS_CTpdu> radio = radio_.Got();
    // Fatal because radio[0] is read next; a wrong count ends the whole test, including the rows
    // still to come.
    ASSERT_EQ(radio.size(), 1u);
    EXPECT_EQ(radio[0].msgId, 0x402D004Fu);
    EXPECT_EQ(UInt(radio[0], kDevice), c.device);
    EXPECT_EQ(UInt(radio[0], kIndex), c.index);
    EXPECT_EQ(UInt(radio[0], kValue), c.value);
  }
}

}  // namespace
}  // namespace wrong_types
}  // namespace legacy::mqtt
