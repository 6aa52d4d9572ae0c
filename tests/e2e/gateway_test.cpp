// The built gateway between real simulator peers: card reads, relaying, the pool, log-ins,
// administration and card capture.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/byte_io.h"
#include "device_sim.h"
#include "gateway_fixture.h"
#include "logserver_sim.h"
#include "mcu_sim.h"
#include "samv_sim.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every device client dials this port on loopback, so the gateway the fixture starts must be
// listening on it; the second-instance test counts on it staying taken while the first gateway
// runs.
constexpr uint16_t kGatewayPort = 31213;

// No Start call is made here, unlike StartMcu; callers read Port() straight after construction and
// hand it to the gateway. The card kind matters only in Card mode and defaults to Text, whose
// answer the login test expects at 288 bytes.
std::unique_ptr<CSamvSim> StartSamv(SamvSimMode eMode, SamvCardKind eKind = SamvCardKind::Text) {
  SamvSimOptions options;
  options.eMode = eMode;
  options.eCardKind = eKind;
  return std::unique_ptr<CSamvSim>(new CSamvSim(options));
}

// Started before its Port() goes to the gateway as a module's second port; its Resets() count
// later shows which module the gateway restarted.
std::unique_ptr<CMcuSim> StartMcu() {
  std::unique_ptr<CMcuSim> upMcu(new CMcuSim(0));
  upMcu->Start();
  return upMcu;
}

// The default account and password form the pair the gateway accepts in these tests; a wrong
// password gives a refusal. strTransData is sent with "order" before "lane", and the first test
// checks that the log server receives it with the keys in the other order.
LoginRequest Login(uint32_t unAccount = 1001, const std::string& strPassword = "pass1001") {
  LoginRequest r;
  r.byCommand = 1;
  r.unAccountNo = unAccount;
  r.strPassword = strPassword;
  r.strUserInfo = "operator-7";
  r.strDeviceId = "READER-42";
  r.strTransData = "{\"order\":\"A-17\",\"lane\":3}";
  return r;
}

bool Connect(CDeviceSimClient& device) { return device.Connect("127.0.0.1", kGatewayPort); }

// Each test configures modules and, where needed, a log server on m_gateway before calling Start;
// tests that need no management port pass 0 as a module's second port.
class GatewayTest : public ::testing::Test {
 protected:
  GatewayRun m_gateway;
};

}  // namespace

TEST_F(GatewayTest, CardReadReachesTheDeviceAndTheLogServer) {
  std::unique_ptr<CSamvSim> upSamv = StartSamv(SamvSimMode::Card, SamvCardKind::Photo);
  std::unique_ptr<CMcuSim> upMcu = StartMcu();
  LogServerSimOptions logOptions;
  logOptions.strSecretKey = "0123456789abcdef";
  CLogServerSim logServer(logOptions);
  logServer.Start();
  m_gateway.SetModules({{upSamv->Port(), upMcu->Port()}});
  m_gateway.SetLogServer(logServer.Port());
  ASSERT_TRUE(m_gateway.Start());

  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));
  CardReadResult result;
  // The default login is accepted, so the read is not refused; 1311 is the answer length the
  // capture test below also lists for the Photo kind.
  ASSERT_EQ(device.ReadCard(Login(), &result), ReadStatus::Ok);
  ASSERT_FALSE(result.bRefused);
  ASSERT_EQ(result.arrAnswer.size(), 1311u);
  CardTextFields fields;
  // The answer decodes only after UnmaskAnswer; the raw bytes are not compared field by field.
  ASSERT_TRUE(DecodeCardText(UnmaskAnswer(result.arrAnswer), &fields));
  EXPECT_EQ(fields.strName, "张三");
  // The first log line names the kind of answer captured; the second shows the login's transaction
  // data written into the log exactly as the device sent it.
  EXPECT_TRUE(m_gateway.WaitForLog("[Text Image]"));
  EXPECT_TRUE(m_gateway.WaitForLog("QuorvexSerialId[{\"order\":\"A-17\",\"lane\":3}]"));

  // The upload runs apart from the card read, so the test polls for up to 30 s and prints the
  // gateway's output if no valid document arrives.
  ASSERT_TRUE(WaitFor([&] { return logServer.ValidDocuments() >= 1; }, seconds(30)))
      << m_gateway.Process().Output();
  LogServerDocument doc = logServer.Documents().front();
  EXPECT_EQ(doc.strPath, "/card/log");
  EXPECT_EQ(doc.mapCard["name"], "张三");
  EXPECT_EQ(doc.mapCard["nation"], "汉");
  EXPECT_EQ(doc.mapCard["deviceId"], "READER-42");
  // The document carries the transaction data with "lane" ahead of "order", unlike the string in
  // Login(), so this expects the reordered form rather than the original.
  EXPECT_EQ(doc.strTransData, "{\"lane\":3,\"order\":\"A-17\"}");
  EXPECT_TRUE(m_gateway.WaitForLog("nReceiveSuccessCount 1"));
}

TEST_F(GatewayTest, RelaysBytesUnchangedBothWays) {
  // In Echo mode the SAMV simulator sends back what it gets, so whatever the device receives shows
  // whether the gateway relayed it unchanged in both directions.
  std::unique_ptr<CSamvSim> upSamv = StartSamv(SamvSimMode::Echo);
  m_gateway.SetModules({{upSamv->Port(), 0}});
  ASSERT_TRUE(m_gateway.Start());
  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));
  const uint8_t key[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) {
    // Each byte is (i * 31 + 7) cut to 8 bits, e.g. i = 10 gives 317, stored as 61; the varying
    // values catch reordering or dropped bytes across the 3000-byte payload.
    payload[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  std::vector<uint8_t> frame = BuildDeviceRequest(key, 4, nullptr, payload.data(), payload.size());
  // These three bytes form no device request, yet they must come back unchanged too, so relaying
  // needs no framing.
  std::vector<uint8_t> small = {1, 2, 3};
  ASSERT_TRUE(device.Send(frame));
  std::vector<uint8_t> back;
  ASSERT_EQ(device.ReadRaw(frame.size(), &back, seconds(10)), ReadStatus::Ok);
  EXPECT_EQ(back, frame);
  ASSERT_TRUE(device.Send(small));
  ASSERT_EQ(device.ReadRaw(3, &back, seconds(10)), ReadStatus::Ok);
  EXPECT_EQ(back, small);
  // The server must have received exactly both sends, frame.size() + 3 bytes, and nothing added by
  // the gateway.
  ASSERT_TRUE(WaitFor([&] { return upSamv->BytesReceived() == frame.size() + 3; }));
}

TEST_F(GatewayTest, ThirdDeviceGetsTheBusyReplyAndAFreedServerIsReused) {
  std::unique_ptr<CSamvSim> upA = StartSamv(SamvSimMode::Silent);
  std::unique_ptr<CSamvSim> upB = StartSamv(SamvSimMode::Silent);
  m_gateway.SetModules({{upA->Port(), 0}, {upB->Port(), 0}});
  ASSERT_TRUE(m_gateway.Start());

  CDeviceSimClient first, second, third, fourth;
  // Three hosts: one host holds one module at most before it logs in.
  second.SetLocalAddress("127.0.0.2");
  third.SetLocalAddress("127.0.0.3");
  ASSERT_TRUE(Connect(first));
  // Each connect waits for its server's accept before the next, so the first device holds A and
  // the second holds B, leaving no free module for the third.
  ASSERT_TRUE(WaitFor([&] { return upA->Accepted() == 1; }));
  ASSERT_TRUE(Connect(second));
  ASSERT_TRUE(WaitFor([&] { return upB->Accepted() == 1; }));
  ASSERT_TRUE(Connect(third));
  const uint8_t zero[8] = {0};
  DeviceReply reply;
  // The busy reply has code 50, a length word of 16 and carries the fixed key below; the gateway
  // then closes the connection and logs the failed lookup.
  ASSERT_EQ(third.ReadReply(zero, &reply), ReadStatus::Ok);
  EXPECT_EQ(reply.byCode, 50);
  EXPECT_EQ(reply.unLengthWord, 16u);
  EXPECT_TRUE(reply.bKeyOk);
  const uint8_t fixedKey[8] = {0x5E, 0xA2, 0x17, 0xC9, 0x03, 0xD4, 0x88, 0x6B};
  EXPECT_EQ(0, std::memcmp(reply.arrKey, fixedKey, 8));
  EXPECT_EQ(third.WaitForClose(), ReadStatus::Closed);
  EXPECT_TRUE(m_gateway.WaitForLog("GetFreeTcpClient False"));

  // Closing the first device frees A; the gateway logs the disconnect and reports the pool counts
  // again.
  first.Close();
  ASSERT_TRUE(m_gateway.WaitForLog("Device Disconnect"));
  // The first accept reported the same counts; wait for the release's own report.
  ASSERT_TRUE(WaitFor([&] { return m_gateway.CountLog("BUSY 1 FREE 1 ERROR 0") == 2; }));
  ASSERT_TRUE(Connect(fourth));
  EXPECT_TRUE(WaitFor([&] { return upA->Accepted() == 2; })) << m_gateway.Process().Output();
  EXPECT_EQ(upB->Accepted(), 1u);
}

TEST_F(GatewayTest, RefusingServerGoesToErrorAndIsResetOverItsManagementPort) {
  // The refusing server is listed first with its own MCU simulator, so a reset can be traced to
  // exactly that module.
  std::unique_ptr<CSamvSim> upDead = StartSamv(SamvSimMode::Refuse);
  std::unique_ptr<CMcuSim> upDeadMcu = StartMcu();
  std::unique_ptr<CMcuSim> upOtherMcu = StartMcu();
  std::unique_ptr<CSamvSim> upGood = StartSamv(SamvSimMode::Echo);
  m_gateway.SetModules({{upDead->Port(), upDeadMcu->Port()}, {upGood->Port(), upOtherMcu->Port()}});
  ASSERT_TRUE(m_gateway.Start());

  // The first device finds the dead server first; it is offered the next free one and served.
  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));
  // Although the dead server is first in the list, the device ends up on the good one, and the
  // relay through it is checked with three bytes.
  ASSERT_TRUE(WaitFor([&] { return upGood->Accepted() == 1; }));
  const std::vector<uint8_t> small = {1, 2, 3};
  ASSERT_TRUE(device.Send(small));
  std::vector<uint8_t> back;
  ASSERT_EQ(device.ReadRaw(3, &back, seconds(10)), ReadStatus::Ok);
  EXPECT_EQ(back, small);
  // After the fallback the counts show one busy, none free and one in error, and the error list
  // names the failed server's address.
  ASSERT_TRUE(m_gateway.WaitForLog("BUSY 1 FREE 0 ERROR 1"));
  EXPECT_TRUE(m_gateway.WaitForLog("\033[1;31mERROR LIST: 127.0.0.1\033[0m"));
  // No busy reply went to this device: the fallback found a server.
  EXPECT_EQ(m_gateway.CountLog("GetFreeTcpClient False"), 0u);

  // With the good server held and the dead one in ERROR, the next device gets the busy reply.
  CDeviceSimClient next;
  ASSERT_TRUE(Connect(next));
  const uint8_t zero[8] = {0};
  DeviceReply reply;
  ASSERT_EQ(next.ReadReply(zero, &reply), ReadStatus::Ok);
  EXPECT_EQ(reply.byCode, 50);

  // Within about 6 s the retry fails and restarts that module, and only that one.
  ASSERT_TRUE(WaitFor([&] { return upDeadMcu->Resets() >= 1; }, seconds(30)))
      << m_gateway.Process().Output();
  // The good module's MCU simulator must see no reset.
  EXPECT_EQ(upOtherMcu->Resets(), 0u);
}

// When no free server connects in time, each goes to ERROR and the device gets the busy reply.
TEST_F(GatewayTest, DeviceGetsTheBusyReplyWhenNoFreeServerConnects) {
  // Both servers refuse, so every server the gateway tries fails and ends in ERROR.
  std::unique_ptr<CSamvSim> upDeadA = StartSamv(SamvSimMode::Refuse);
  std::unique_ptr<CSamvSim> upDeadB = StartSamv(SamvSimMode::Refuse);
  m_gateway.SetModules({{upDeadA->Port(), 0}, {upDeadB->Port(), 0}});
  ASSERT_TRUE(m_gateway.Start());
  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));
  const uint8_t zero[8] = {0};
  DeviceReply reply;
  ASSERT_EQ(device.ReadReply(zero, &reply), ReadStatus::Ok);
  EXPECT_EQ(reply.byCode, 50);
  EXPECT_EQ(device.WaitForClose(), ReadStatus::Closed);
  // The last of the lines is written just before the reply; the reply can be here first.
  EXPECT_TRUE(m_gateway.WaitForLog("GetFreeTcpClient False")) << m_gateway.Process().Output();
  const std::string strOut = m_gateway.Process().Output();
  std::vector<size_t> arrPos;
  // Each line must be present and come after the one before it: the counts go from 1/1/0 to 1/0/1
  // to 0/0/2 before the error list with both addresses and the failed lookup.
  for (const char* szLine :
       {"BUSY 1 FREE 1 ERROR 0", "BUSY 1 FREE 0 ERROR 1", "BUSY 0 FREE 0 ERROR 2",
        "\033[1;31mERROR LIST: 127.0.0.1,127.0.0.1\033[0m", "GetFreeTcpClient False"}) {
    // A missing line gives npos, which is reported here and also fails the order check below.
    arrPos.push_back(strOut.find(szLine));
    EXPECT_NE(arrPos.back(), std::string::npos) << szLine << "\n" << strOut;
  }
  // The positions must rise strictly, so any line out of order fails the test.
  for (size_t i = 1; i < arrPos.size(); ++i) {
    EXPECT_LT(arrPos[i - 1], arrPos[i]) << strOut;
  }
}

TEST_F(GatewayTest, LoginRefusalsAreAnsweredAndNotForwarded) {
  std::unique_ptr<CSamvSim> upSamv = StartSamv(SamvSimMode::Card);
  m_gateway.SetModules({{upSamv->Port(), 0}});
  ASSERT_TRUE(m_gateway.Start());
  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));

  CardReadResult result;
  // A wrong password gets code 1 with the key intact and the login error text, and the gateway
  // logs what it received.
  ASSERT_EQ(device.ReadCard(Login(1001, "wrong"), &result), ReadStatus::Ok);
  ASSERT_TRUE(result.bRefused);
  EXPECT_EQ(result.reply.byCode, 1);
  EXPECT_TRUE(result.reply.bKeyOk);
  EXPECT_EQ(LoginErrorText(result.reply), "UserAccount Or Password Error!");
  EXPECT_TRUE(m_gateway.WaitForLog("Server Receive:"));

  LoginRequest shortLogin = Login();
  std::vector<uint8_t> payload = BuildLoginPayload(1001, "pass1001", "", "", "");
  // The login payload is cut to 181 bytes, so it is refused for its length; the reply is read with
  // the same key the request used.
  payload.resize(181);
  const uint8_t key[8] = {1, 1, 2, 3, 5, 8, 13, 21};
  ASSERT_TRUE(device.Send(BuildDeviceRequest(key, 9, nullptr, payload.data(), payload.size())));
  DeviceReply reply;
  ASSERT_EQ(device.ReadReply(key, &reply), ReadStatus::Ok);
  EXPECT_EQ(LoginErrorText(reply), "UserAccount Or Password DataLength Error!");
  // Neither refusal reached the SAMV server.
  EXPECT_EQ(upSamv->FramesReceived(), 0u);

  // The valid login on the same connection is forwarded: one frame reaches the server, and the
  // answer has the Text kind's 288 bytes.
  ASSERT_EQ(device.ReadCard(Login(), &result), ReadStatus::Ok);
  EXPECT_FALSE(result.bRefused);
  EXPECT_EQ(result.arrAnswer.size(), 288u);
  EXPECT_EQ(upSamv->FramesReceived(), 1u);
}

TEST_F(GatewayTest, AdministrationRewritesTheFiles) {
  std::unique_ptr<CSamvSim> upSamv = StartSamv(SamvSimMode::Echo);
  m_gateway.SetModules({{upSamv->Port(), 0}});
  ASSERT_TRUE(m_gateway.Start());
  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));
  SystemConfigStruct admin = MakeAdminRecord("admin", "adminpw");
  DeviceReply reply;
  ASSERT_EQ(device.CheckAdmin(admin, &reply), ReadStatus::Ok);
  EXPECT_TRUE(ReplyAdminMatches(reply));
  // With a wrong password the admin check still answers, but ReplyAdminMatches is false.
  ASSERT_EQ(device.CheckAdmin(MakeAdminRecord("admin", "nope"), &reply), ReadStatus::Ok);
  EXPECT_FALSE(ReplyAdminMatches(reply));

  SystemConfigStruct config;
  ASSERT_EQ(device.ReadSystemConfig(admin, &reply), ReadStatus::Ok);
  ASSERT_TRUE(DecodeConfigReply(reply, &config));
  EXPECT_STREQ(config.szHttpLogUrl, "/card/log");
  // The new-password field gets the current password, so the write carries the same password back
  // while changing only the URL.
  CopyText(config.szHttpLogUrl, "/other/path");
  CopyText(config.szNewPassword, config.szPassword);
  ASSERT_EQ(device.WriteSystemConfig(config, &reply), ReadStatus::Ok);
  // Code 81 comes back and SystemConfig.ini already holds the new URL line, so the settings file
  // is written before the reply.
  EXPECT_EQ(reply.byCode, 81);
  EXPECT_NE(m_gateway.Dir().Read("SystemConfig.ini").find("HTTP_LOG_URL=/other/path\n"),
            std::string::npos);

  UserStruct user;
  // Zeroing first leaves every field not set below empty.
  std::memset(&user, 0, sizeof(user));
  user.unAccountNo = 3003;
  CopyText(user.szPassword, sizeof(user.szPassword), "pass3003");
  ASSERT_EQ(device.WriteUser(admin, user, &reply), ReadStatus::Ok);
  EXPECT_EQ(reply.byCode, 82);
  std::vector<UserStruct> users;
  ASSERT_EQ(device.ReadUsers(admin, 0, &reply), ReadStatus::Ok);
  ASSERT_TRUE(DecodeUserListReply(reply, &users));
  // The list read back ends with the new account at index 2, and none of these admin exchanges
  // sent a byte to the SAMV server.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[2].unAccountNo, 3003u);
  EXPECT_EQ(upSamv->BytesReceived(), 0u);  // administration never reaches a SAMV server

  // The new account is written back about 11 s after the change.
  EXPECT_TRUE(WaitFor(
      [&] { return m_gateway.Dir().Read("UserList.ini").find("ACCOUNT_NO_2=3003") !=
                   std::string::npos; },
      seconds(40)));
  EXPECT_NE(m_gateway.Dir().Read("UserList.ini").find("USER_COUNT=3"), std::string::npos);
}

TEST_F(GatewayTest, EveryCardAnswerKindIsCaptured) {
  // Each row gives a card kind, the log line its capture writes, the answer length the device must
  // receive and whether the device leaves after the first part.
  struct Row {
    SamvCardKind eKind;
    const char* szLog;
    size_t unExpectedLength;
    bool bLeaveEarly;
  } rows[] = {
      {SamvCardKind::Text, "[Only Text]", 288, false},
      {SamvCardKind::Photo, "[Text Image]", 1311, false},
      {SamvCardKind::Fingerprint, "[Text Image Fingerprint Part2]", 1313, false},
      {SamvCardKind::FingerprintPart1, "[Not Exist Part2]", 1313, true},
  };
  // One server per row, listed in row order, so each device in turn takes the next module.
  std::vector<std::unique_ptr<CSamvSim>> sims;
  std::vector<GatewayRun::Module> modules;
  for (const Row& r : rows) {
    sims.push_back(StartSamv(SamvSimMode::Card, r.eKind));
    modules.push_back({sims.back()->Port(), 0});
  }
  LogServerSimOptions logOptions;
  logOptions.strSecretKey = "0123456789abcdef";
  CLogServerSim logServer(logOptions);
  logServer.Start();
  m_gateway.SetModules(modules);
  m_gateway.SetLogServer(logServer.Port());
  ASSERT_TRUE(m_gateway.Start());

  // Devices hold their servers, so each device gets the next module in file order.
  std::vector<std::unique_ptr<CDeviceSimClient>> devices;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.szLog);
    devices.emplace_back(new CDeviceSimClient());
    ASSERT_TRUE(Connect(*devices.back()));
    // The FingerprintPart1 server sends only a first part, so ReadCard would wait for a second
    // one; the device reads one answer and closes, and the gateway logs that no second part
    // exists.
    if (r.bLeaveEarly) {
      // Only the first part comes: read it alone, then leave.
      std::vector<uint8_t> answer;
      ASSERT_TRUE(devices.back()->SendLogin(Login()));
      ASSERT_EQ(devices.back()->ReadAnswer(&answer), ReadStatus::Ok);
      EXPECT_EQ(answer.size(), r.unExpectedLength);
    } else {
      CardReadResult result;
      ASSERT_EQ(devices.back()->ReadCard(Login(), &result), ReadStatus::Ok);
      EXPECT_EQ(result.arrAnswer.size(), r.unExpectedLength);
    }
    if (r.bLeaveEarly) {
      devices.back()->Close();
    }
    EXPECT_TRUE(m_gateway.WaitForLog(r.szLog));
  }
  // Every row must produce a valid document, so four are awaited, for up to 60 s.
  ASSERT_TRUE(WaitFor([&] { return logServer.ValidDocuments() >= 4; }, seconds(60)))
      << m_gateway.Process().Output();
  for (const LogServerDocument& doc : logServer.Documents()) {
    EXPECT_EQ(doc.mapCard["name"], "张三");
    EXPECT_EQ(doc.mapCard["deviceId"], "READER-42");
  }
}

// A second part that follows a text-and-photo answer belongs to no card: relayed, not captured.
// Captured, it once made a record read with the fingerprint offsets, the card again with every
// field shifted.
TEST_F(GatewayTest, SecondPartBehindATextAndPhotoAnswerIsNotCaptured) {
  // Each read from this server yields a text-and-photo answer followed by a stray second part.
  std::unique_ptr<CSamvSim> upSamv = StartSamv(SamvSimMode::Card, SamvCardKind::PhotoStrayPart2);
  LogServerSimOptions logOptions;
  logOptions.strSecretKey = "0123456789abcdef";
  CLogServerSim logServer(logOptions);
  logServer.Start();
  m_gateway.SetModules({{upSamv->Port(), 0}});
  m_gateway.SetLogServer(logServer.Port());
  ASSERT_TRUE(m_gateway.Start());
  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));
  // Both reads use one connection, so the second stray part arrives while the gateway still holds
  // the first read's state.
  for (size_t i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    CardReadResult result;
    ASSERT_EQ(device.ReadCard(Login(), &result), ReadStatus::Ok);
    ASSERT_EQ(result.arrAnswer.size(), 1311u);
    std::vector<uint8_t> stray;
    ASSERT_EQ(device.ReadAnswer(&stray), ReadStatus::Ok);  // relayed all the same
    EXPECT_EQ(stray.size(), 1041u);
    // The count must equal i after read i, so each stray part adds exactly one "not behind a
    // Part1" line.
    ASSERT_TRUE(WaitFor([&] { return m_gateway.CountLog("not behind a Part1") == i; }))
        << m_gateway.Process().Output();
  }
  // Records go up in the order captured: a record made of the first stray part would come second.
  ASSERT_TRUE(WaitFor([&] { return logServer.Documents().size() >= 2; }, seconds(60)))
      << m_gateway.Process().Output();
  for (const LogServerDocument& doc : logServer.Documents()) {
    EXPECT_TRUE(doc.bValid);
    EXPECT_EQ(doc.mapCard["name"], "张三");
  }
  // Two text-and-photo captures and no fingerprint capture: the stray parts made no records.
  EXPECT_EQ(m_gateway.CountLog("[Text Image]"), 2u);
  EXPECT_EQ(m_gateway.CountLog("[Text Image Fingerprint Part2]"), 0u);
}

TEST_F(GatewayTest, SecondInstanceFailsWhileThePortIsTaken) {
  // The first gateway holds the port, so the second instance must fail to bind.
  ASSERT_TRUE(m_gateway.Start());
  GatewayRun second;
  second.Start({"GETLIBBUILDTIME"}, false);
  int nStatus = 0;
  // The second instance must exit on its own with a nonzero status and "bind" in its errors; no
  // BuildTime line appears, so the argument given to it produced no output.
  ASSERT_TRUE(second.Process().Wait(seconds(20), &nStatus));
  EXPECT_NE(nStatus, 0);
  EXPECT_NE(second.Process().Errors().find("bind"), std::string::npos)
      << second.Process().Errors();
  EXPECT_EQ(second.Process().Output().find("BuildTime"), std::string::npos);
}

// Command 81 reports success only for what a restart reads back: a password that fills its
// field, a value with an end blank and a write that cannot reach the file are refused (83 with
// 0), the settings in memory stay as they were, and the administrator still works after a
// restart.
TEST_F(GatewayTest, SettingsWritesThatWouldNotReadBackAreRefused) {
  std::unique_ptr<CSamvSim> upSamv = StartSamv(SamvSimMode::Echo);
  m_gateway.SetModules({{upSamv->Port(), 0}});
  ASSERT_TRUE(m_gateway.Start());
  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));
  const SystemConfigStruct admin = MakeAdminRecord("admin", "adminpw");
  const std::string strFile = m_gateway.Dir().Read("SystemConfig.ini");
  // Each row names one refused write, the new-password and URL values it sends, whether the
  // directory is blocked, and the log line that explains the refusal.
  struct Row {
    const char* szName;
    std::string strNewPassword;
    const char* szUrl;
    bool bBlockFile;
    const char* szLog;
  } rows[] = {
      {"16-character password", std::string(16, 'n'), "/card/log", false,
       "SYSTEM_ADMINISTRATOR.PASSWORD too long"},
      {"URL with an end blank", "", "/card/log ", false,
       "LOG_SERVER.HTTP_LOG_URL has blanks at its ends"},
      {"read-only directory", "newpw", "/other/path", true, "SystemConfig.ini.tmp"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.szName);
    DeviceReply reply;
    SystemConfigStruct config;
    ASSERT_EQ(device.ReadSystemConfig(admin, &reply), ReadStatus::Ok);
    ASSERT_TRUE(DecodeConfigReply(reply, &config));
    // Zeroing first makes shorter values end in zeros; the 16-character value is copied with
    // nothing added after it.
    std::memset(config.szNewPassword, 0, sizeof(config.szNewPassword));
    std::memcpy(config.szNewPassword, r.strNewPassword.data(), r.strNewPassword.size());
    CopyText(config.szHttpLogUrl, r.szUrl);
    if (r.bBlockFile) {
      // Root writes into a read-only directory all the same; a directory under the name of the
      // file's replacement stops it too.
      ASSERT_EQ(::mkdir(m_gateway.Dir().File("SystemConfig.ini.tmp").c_str(), 0755), 0);
      ASSERT_EQ(::chmod(m_gateway.Dir().Path().c_str(), 0555), 0);
    }
    ASSERT_EQ(device.WriteSystemConfig(config, &reply), ReadStatus::Ok);
    // Permissions and the directory are restored straight after the write, so the checks and later
    // rows can use the directory again.
    if (r.bBlockFile) {
      ASSERT_EQ(::chmod(m_gateway.Dir().Path().c_str(), 0755), 0);
      ASSERT_EQ(::rmdir(m_gateway.Dir().File("SystemConfig.ini.tmp").c_str()), 0);
    }
    EXPECT_EQ(reply.byCode, 83);
    EXPECT_FALSE(ReplyAdminMatches(reply));
    EXPECT_TRUE(m_gateway.WaitForLog(r.szLog)) << m_gateway.Process().Output();
    // A refused write leaves the file byte for byte as it was at start-up, and the settings read
    // back still hold the old URL and password.
    EXPECT_EQ(m_gateway.Dir().Read("SystemConfig.ini"), strFile);
    ASSERT_EQ(device.ReadSystemConfig(admin, &reply), ReadStatus::Ok);
    ASSERT_TRUE(DecodeConfigReply(reply, &config));
    EXPECT_STREQ(config.szHttpLogUrl, "/card/log");
    EXPECT_STREQ(config.szPassword, "adminpw");
  }

  // The gateway is killed without warning and started again on the same files; the administrator
  // check must still pass after the restart.
  m_gateway.Process().Signal(SIGKILL);
  int nStatus = 0;
  ASSERT_TRUE(m_gateway.Process().Wait(seconds(20), &nStatus));
  ASSERT_TRUE(m_gateway.Start());
  CDeviceSimClient again;
  ASSERT_TRUE(Connect(again));
  DeviceReply reply;
  ASSERT_EQ(again.CheckAdmin(admin, &reply), ReadStatus::Ok);
  EXPECT_TRUE(ReplyAdminMatches(reply));
}

// A count with an inline comment (kept in the value by the INI reader) once read as 0: the
// gateway ran without accounts and the next account change wrote them out of the file.
TEST_F(GatewayTest, AccountCountThatIsNotANumberStopsStartUp) {
  // The count's value keeps its inline comment, so it is no number and start-up must stop.
  const std::string strUsers =
      "[USER_LIST]\nUSER_COUNT=2 ; two slots\nPASSWORD_0=pass1001\nACCOUNT_NO_0=1001\n"
      "PASSWORD_1=pass1002\nACCOUNT_NO_1=1002\n";
  m_gateway.Dir().Write("UserList.ini", strUsers);
  // Started expecting failure, the gateway must exit nonzero within 60 s.
  m_gateway.Start({}, false);
  int nStatus = 0;
  ASSERT_TRUE(m_gateway.Process().Wait(seconds(60), &nStatus));
  EXPECT_NE(nStatus, 0);
  const std::string strOut = m_gateway.Process().Output();
  EXPECT_NE(strOut.find(m_gateway.Dir().File("UserList.ini") +
                        " USER_LIST.USER_COUNT value \"2 ; two slots\" is not a number"),
            std::string::npos)
      << strOut;
  // The exit comes without the exit prompt, and the error stream says the gateway cannot start.
  EXPECT_EQ(strOut.find("Press any key to exit!"), std::string::npos);
  EXPECT_NE(m_gateway.Process().Errors().find("cannot start"), std::string::npos);
  // The account file is left exactly as written.
  EXPECT_EQ(m_gateway.Dir().Read("UserList.ini"), strUsers);
}

// An account write-back that fails is tried again and lands once the file can be replaced.
TEST_F(GatewayTest, AccountWriteBackThatFailsIsRetriedAndLands) {
  std::unique_ptr<CSamvSim> upSamv = StartSamv(SamvSimMode::Echo);
  m_gateway.SetModules({{upSamv->Port(), 0}});
  ASSERT_TRUE(m_gateway.Start());
  // A directory under the name of the file's replacement makes the first write-back fail.
  ASSERT_EQ(::mkdir(m_gateway.Dir().File("UserList.ini.tmp").c_str(), 0755), 0);
  CDeviceSimClient device;
  ASSERT_TRUE(Connect(device));
  UserStruct user;
  std::memset(&user, 0, sizeof(user));
  user.unAccountNo = 3003;
  CopyText(user.szPassword, sizeof(user.szPassword), "pass3003");
  DeviceReply reply;
  ASSERT_EQ(device.WriteUser(MakeAdminRecord("admin", "adminpw"), user, &reply), ReadStatus::Ok);
  EXPECT_EQ(reply.byCode, 82);
  // Written back about 11 s after the change: the first attempt fails.
  ASSERT_TRUE(m_gateway.WaitForLog("UserList.ini.tmp", seconds(60)))
      << m_gateway.Process().Output();
  // Removing the directory lets the next attempt replace the file.
  ASSERT_EQ(::rmdir(m_gateway.Dir().File("UserList.ini.tmp").c_str()), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        return m_gateway.Dir().Read("UserList.ini").find("ACCOUNT_NO_2=3003") !=
               std::string::npos;
      },
      seconds(30)));
  EXPECT_TRUE(m_gateway.WaitForLog("written after failed attempts"));
  // The failure is logged once, and the write that lands says it came after failed attempts.
  EXPECT_EQ(m_gateway.CountLog("Write Error"), 1u) << m_gateway.Process().Output();
}
