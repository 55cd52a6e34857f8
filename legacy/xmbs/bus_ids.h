// Message ids and keys of the station transport: the configuration-server exchange over
// UDP and the peer protocol over TCP. Commands have top byte 0x00, their responses
// + 0x20000000, events top byte 0x40; interface byte 0x01 for IXMBSConfig and IBusAction.
//   if (msg.msgId == kCmdXMBS_IXMBSConfig_AddConnection) OnAddConnection(msg);
#pragma once

#include <cstdint>

namespace legacy::xmbs {

// Configuration-server exchange.
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_Request = 0x00010001;
inline constexpr uint32_t kRespXMBS_IXMBSConfig_Request = 0x20010001;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_Register = 0x00010003;
inline constexpr uint32_t kRespXMBS_IXMBSConfig_Register = 0x20010003;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_ReadLog = 0x00010004;
inline constexpr uint32_t kEvtXMBS_IXMBSConfig_StationStatus = 0x40010005;
inline constexpr uint32_t kEvtXMBS_IXMBSConfig_ConnectStatus = 0x40010006;
inline constexpr uint32_t kEvtXMBS_IXMBSConfig_SnapShot = 0x40010008;
inline constexpr uint32_t kEvtXMBS_IXMBSConfig_TCPConnect = 0x40010009;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_RequestReRegister = 0x0001000B;
inline constexpr uint32_t kRespXMBS_IXMBSConfig_RequestReRegister = 0x2001000B;
inline constexpr uint32_t kEvtXMBS_IXMBSConfig_UnRegister = 0x4001000C;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_TCPTest = 0x0001000D;
// Sent by OnTestReport, so it comes from the station that received the test message, not from the
// one that was told to send it.
inline constexpr uint32_t kRespXMBS_IXMBSConfig_TCPTest = 0x2001000D;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_ConfigOK = 0x0001000E;
inline constexpr uint32_t kRespXMBS_IXMBSConfig_ConfigOK = 0x2001000E;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_DelConnection = 0x00010010;
// Repeats the entry count and the station list of the command it answers.
inline constexpr uint32_t kRespXMBS_IXMBSConfig_DelConnection = 0x20010010;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_AddConnection = 0x00010011;
inline constexpr uint32_t kRespXMBS_IXMBSConfig_AddConnection = 0x20010011;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_StartFlowMonitor = 0x00010012;
inline constexpr uint32_t kRespXMBS_IXMBSConfig_StartFlowMonitor = 0x20010012;
inline constexpr uint32_t kCmdXMBS_IXMBSConfig_StopFlowMonitor = 0x00010013;
inline constexpr uint32_t kRespXMBS_IXMBSConfig_StopFlowMonitor = 0x20010013;
inline constexpr uint32_t kEvtXMBS_IXMBSConfig_FlowMonitor = 0x40010014;
inline constexpr uint32_t kEvtXMBS_IXMBSConfig_Alarm = 0x40010015;
inline constexpr uint32_t kRespXMBS_IXMBSConfig_InsertClient = 0x20010018;

// Peer protocol.
inline constexpr uint32_t kEvtXMBS_IBusAction_ClientInserted = 0x40018002;
// Carries the two names of a link test from OnTCPTest on one station to OnTestReport on the other.
inline constexpr uint32_t kEvtXMBS_IBusAction_Test = 0x40018003;
// Its record list holds memory addresses, which mean nothing in another process. It is put at the
// head of a station's queue by CloseLink and OnDelConnection.
inline constexpr uint32_t kEvtXMBS_IBusAction_CloseChannel = 0x40018004;  // never leaves the process
// OnBusMessage drops it without a log line.
inline constexpr uint32_t kEvtXMBS_IBusAction_KeepAlive = 0x40018005;
// Names a station number; the receiver forgets the clients whose address carries that number.
inline constexpr uint32_t kEvtXMBS_IBusAction_ChannelDeleted = 0x40018006;
// Names one client by address; the name must not be empty, but the address selects the record.
inline constexpr uint32_t kEvtXMBS_IBusAction_ClientDeleted = 0x40018022;

// To local clients.
inline constexpr uint32_t kEvtXMBS_StationRegistered = 0x40008000;
// NotifyLocal sends this and the next event with the client's name under kKeyClientName.
inline constexpr uint32_t kEvtXMBS_RemoteClientInserted = 0x40008004;
inline constexpr uint32_t kEvtXMBS_RemoteClientDeleted = 0x40008006;

// Keys of the configuration exchange.
inline constexpr uint32_t kKeyIp = 0x20000;
inline constexpr uint32_t kKeyUdpPort = 0x20001;
inline constexpr uint32_t kKeyTcpPort = 0x20002;
inline constexpr uint32_t kKeyLinkState = 0x20004;
inline constexpr uint32_t kKeyMachineName = 0x20009;
inline constexpr uint32_t kKeyFlowClientCount = 0x20013;
inline constexpr uint32_t kKeyStationName = 0x20014;
inline constexpr uint32_t kKeyStationNumber = 0x20015;
inline constexpr uint32_t kKeyStationNumbers = 0x20016;
inline constexpr uint32_t kKeyPeerStation = 0x20017;
inline constexpr uint32_t kKeyConnectStatus = 0x20018;
// OnAddConnection answers a count of 0 with an empty list, while OnDelConnection ignores such a
// command without a reply.
inline constexpr uint32_t kKeyEntryCount = 0x2001A;
inline constexpr uint32_t kKeyClientNames = 0x2001B;
inline constexpr uint32_t kKeyClientNumbers = 0x2001C;
inline constexpr uint32_t kKeyLinkType = 0x2001D;
inline constexpr uint32_t kKeyStatusStationCount = 0x2001E;
inline constexpr uint32_t kKeyConnectStatuses = 0x2001F;
// The configuration exchange uses these test keys and the peer protocol uses kKeyTestMasterName
// and kKeyTestSlaveName; OnTCPTest and OnTestReport copy the names from one set to the other.
inline constexpr uint32_t kKeyTestMaster = 0x20020;
inline constexpr uint32_t kKeyTestSlave = 0x20021;
inline constexpr uint32_t kKeyTestMasterNo = 0x20022;
inline constexpr uint32_t kKeyTestSlaveNo = 0x20023;
inline constexpr uint32_t kKeyVersionTag = 0x20024;  // always 239
inline constexpr uint32_t kKeyFlowPeriod = 0x20025;
inline constexpr uint32_t kKeyFlowQueueLengths = 0x20026;
inline constexpr uint32_t kKeyFlowSent = 0x20027;
inline constexpr uint32_t kKeyFlowReceived = 0x20028;
inline constexpr uint32_t kKeyFlowClientQueues = 0x20029;
inline constexpr uint32_t kKeyAlarmLevel = 0x2002A;
inline constexpr uint32_t kKeyAlarmText = 0x2002B;
inline constexpr uint32_t kKeyFlowStations = 0x2002C;
inline constexpr uint32_t kKeyFlowClientAddresses = 0x2002D;
inline constexpr uint32_t kKeyPageTotal = 0x2002E;

// Keys of the hand messages, link tests and close commands.
inline constexpr uint32_t kKeyHandIp = 0x30000;
inline constexpr uint32_t kKeyHandStationNumber = 0x30001;
// Pointers to removed client records, widened to 64 bits. The key is left out when nothing was
// removed, while kKeyCloseCount is still set, to 0.
inline constexpr uint32_t kKeyCloseRecords = 0x30002;
inline constexpr uint32_t kKeyCloseCount = 0x30003;
inline constexpr uint32_t kKeyHandTcpPort = 0x30005;
inline constexpr uint32_t kKeyHandClientCount = 0x30006;
// An array of names in a hand, but a single string in the ClientInserted and ClientDeleted events.
// The address key below changes its form in the same way.
inline constexpr uint32_t kKeyHandClientNames = 0x30007;
// An address is the station number in the upper 16 bits and the client number in the lower:
// station 5, client 3 is 0x00050003.
inline constexpr uint32_t kKeyHandClientAddresses = 0x30008;
// A string in a hand, but a number in a close command, where CloseLink sets 0 and OnDelConnection
// sets 1.
inline constexpr uint32_t kKeyHandStationName = 0x30009;  // in close commands: delete the station
inline constexpr uint32_t kKeyTestMasterName = 0x3000A;
inline constexpr uint32_t kKeyTestSlaveName = 0x3000B;

inline constexpr uint32_t kKeyClientName = 0x10001;

inline constexpr uint32_t kHandTimerType = 112;
// Clients in another state are passed over by DeliverToClients.
inline constexpr uint32_t kClientActive = 10;
// ConnectStation starts a connection only when an entry has both this link type and
// kLinkStateConnectNow.
inline constexpr uint32_t kLinkConnects = 1;
inline constexpr uint32_t kLinkStateConnectNow = 10;

// Results of the routing operations.
inline constexpr int kXmbsNoStation = 0x20003;
// The client half is 0xFFFF and the station half is zero or this station, as in 0x0005FFFF on
// station 5; the plain 0x0000FFFF gives kXmbsBadReceiver instead.
inline constexpr int kXmbsClientPartAll = 0x20004;
inline constexpr int kXmbsNotHandshaken = 0x20006;
inline constexpr int kXmbsBadReceiver = 0x20008;

}  // namespace legacy::xmbs
