/*
 * Checks a configuration directory the way start-up reads it and returns the problems found.
 * CheckConfiguration runs each ConfigStore reader in turn while a CRunLogCapture collects what the
 * reader logs. After each reader, CChecker::TakeLog turns those lines into ConfigProblems, marked
 * as errors only when that reader reported Malformed. Warnings for values start-up takes on trust
 * are then added through CChecker::Add. CChecker indexes every key of the three INI files with its
 * line beforehand, so both kinds of problem can be pinned to a file and a line. ConfigProblemText
 * formats one result.
 */
#include "service/config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "config/byte_io.h"
#include "config/config_store.h"
#include "config/run_log.h"
#include "config/system_config.h"
#include "config/user_struct.h"
#include "core/device_allow_list.h"
#include "decodelog/log_server_link.h"
#include "status/status_server.h"
#include "status/utf8_text.h"

namespace {

constexpr char kSamvFile[] = "SamvList.ini";
constexpr char kSystemFile[] = "SystemConfig.ini";
constexpr char kUserFile[] = "UserList.ini";
// The order matters: CChecker keeps its key index in this order, and Locate's key search settles
// on the first file in it that names a key.
constexpr const char* kFiles[] = {kSamvFile, kSystemFile, kUserFile};
// The administrator password and record key of the sample files in the source tree (config/,
// scripts/run): known to everyone who has read the sources, so never a site's.
constexpr const char* kSamplePasswords[] = {"admin123"};
constexpr const char* kSampleSecretKeys[] = {"0123456789abcdef"};

// Exact, case-sensitive comparison against each entry; N is deduced from the array, so adding an
// entry needs no other change.
template <size_t N>
bool IsOneOf(const std::string& strValue, const char* const (&arrSamples)[N]) {
  for (const char* szSample : arrSamples) {
    if (strValue == szSample) {
      return true;
    }
  }
  return false;
}

struct KeyLine {
  std::string strKey;      // "KEY" as written
  std::string strFullKey;  // "SECTION.KEY"
  // Counted from 1 per fgets call, the same numbering the INI reader's own messages use when they
  // give a line.
  uint32_t unLine;
};

// The keys of an INI file with their lines, as the reader would see them; empty when the file
// cannot be opened.
std::vector<KeyLine> KeyLines(const std::string& strPath) {
  std::vector<KeyLine> arrKeys;
  FILE* pFile = std::fopen(strPath.c_str(), "r");
  if (pFile == nullptr) {
    return arrKeys;
  }
  std::string strSection;
  char szLine[4096];
  uint32_t unLine = 0;
  while (std::fgets(szLine, sizeof szLine, pFile) != nullptr) {
    ++unLine;
    const std::string strText = TrimText(szLine);
    // Tested after trimming, so an indented comment or blank line is skipped too, but still
    // counted in unLine.
    if (strText.empty() || strText[0] == ';' || strText[0] == '#') {
      continue;
    }
    if (strText[0] == '[') {
      // The section is the trimmed text between '[' and the first ']', so "[ LOG_SERVER ]" gives
      // "LOG_SERVER"; keys before any section keep a bare strFullKey.
      strSection = TrimText(strText.substr(1, strText.find(']') - 1));
      continue;
    }
    // Only the first '=' splits the line and the value is dropped. For example, "PORT = 9000"
    // under [LOG_SERVER] gives strKey "PORT" and strFullKey "LOG_SERVER.PORT". A key written twice
    // gets two entries, and LineOf finds the first.
    const size_t unEquals = strText.find('=');
    if (unEquals != std::string::npos) {
      const std::string strKey = TrimText(strText.substr(0, unEquals));
      arrKeys.push_back({strKey, strSection.empty() ? strKey : strSection + "." + strKey, unLine});
    }
  }
  std::fclose(pFile);
  return arrKeys;
}

bool IsKeyChar(char c) {
  // '.' counts as part of a key, so a full name such as "SPOOL.MAX_MB" is one word and its tail
  // "MAX_MB" is not a word inside it.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
}

// Whether strText names strKey as a whole word.
bool NamesKey(const std::string& strText, const std::string& strKey) {
  // Every occurrence is tried, not just the first. For example, with key "PORT", "VELM_PORT 0"
  // fails at its one occurrence because '_' precedes it, while "bad PORT" matches.
  for (size_t unAt = strText.find(strKey); unAt != std::string::npos;
       unAt = strText.find(strKey, unAt + 1)) {
    const size_t unEnd = unAt + strKey.size();
    if ((unAt == 0 || !IsKeyChar(strText[unAt - 1])) &&
        (unEnd == strText.size() || !IsKeyChar(strText[unEnd]))) {
      return true;
    }
  }
  return false;
}

// Gathers problems in the order they are added. The constructor indexes the files once, TakeLog
// and Add append to the list, and Take hands the whole list back.
class CChecker {
 public:
  explicit CChecker(const std::string& strDirectory) : m_strDirectory(strDirectory) {
    for (const char* szFile : kFiles) {
      // A file that cannot be opened gets an empty key list, so its problems carry no line.
      m_arrKeys.emplace_back(szFile, KeyLines(strDirectory + szFile));
    }
  }

  // What the run log said while a reader ran: problems of that reader's file (or, for a message
  // that names no file, of the file whose key it names).
  void TakeLog(std::vector<std::string>* parrLines, bool bError) {
    for (const std::string& strLine : *parrLines) {
      ConfigProblem problem;
      problem.bError = bError;
      problem.strText = strLine;
      Locate(&problem);
      m_arrProblems.push_back(std::move(problem));
    }
    // Cleared so that the next reader's batch does not report these lines again under its own
    // error flag.
    parrLines->clear();
  }

  // A problem the readers do not see, about one key of one file.
  void Add(bool bError, const char* szFile, const std::string& strFullKey,
           const std::string& strText) {
    ConfigProblem problem;
    problem.bError = bError;
    problem.strFile = szFile;
    problem.unLine = LineOf(szFile, strFullKey);
    problem.strText = strFullKey + ": " + strText;
    m_arrProblems.push_back(std::move(problem));
  }

  // Moves the list out, so it is meant to be called once, after the last TakeLog and Add.
  std::vector<ConfigProblem> Take() { return std::move(m_arrProblems); }

 private:
  uint32_t LineOf(const std::string& strFile, const std::string& strFullKey) const {
    for (const auto& file : m_arrKeys) {
      if (file.first == strFile) {
        for (const KeyLine& key : file.second) {
          if (key.strFullKey == strFullKey) {
            return key.unLine;
          }
        }
      }
    }
    return 0;
  }

  // Finds the file and the line a run-log text is about, and cuts the routine's name and the
  // file's path out of it: what is left is the fault in the reader's words.
  void Locate(ConfigProblem* pProblem) const {
    std::string& strText = pProblem->strText;
    if (strText.compare(0, 9, "FUNCTION ") == 0) {
      const size_t unLineWord = strText.find("  LINE ");
      const size_t unAfterNumber =
          unLineWord == std::string::npos ? std::string::npos : strText.find(' ', unLineWord + 7);
      if (unAfterNumber != std::string::npos) {
        strText.erase(0, unAfterNumber + 1);
      }
    }
    // Only the first file whose full path appears in the text is used, because of the break below.
    for (const auto& file : m_arrKeys) {
      const std::string strPath = m_strDirectory + file.first;
      if (strText.find(strPath) == std::string::npos) {
        continue;
      }
      pProblem->strFile = file.first;
      // "<path>(<line>): <fault>" from the INI reader itself.
      const size_t unReader = strText.find(strPath + "(");
      if (unReader != std::string::npos) {
        const size_t unNumber = unReader + strPath.size() + 1;
        pProblem->unLine =
            static_cast<uint32_t>(std::strtoul(strText.c_str() + unNumber, nullptr, 10));
        const size_t unFault = strText.find("): ", unNumber);
        if (unFault != std::string::npos) {
          strText.erase(unReader, unFault + 3 - unReader);
        }
      }
      // Any remaining mention of the path is cut along with one following space or colon, so
      // "cannot open /etc/gw/UserList.ini" becomes "cannot open ".
      for (size_t unAt = strText.find(strPath); unAt != std::string::npos;
           unAt = strText.find(strPath)) {
        const size_t unEnd = unAt + strPath.size();
        strText.erase(unAt, unEnd < strText.size() && (strText[unEnd] == ' ' || strText[unEnd] == ':')
                                ? strPath.size() + 1
                                : strPath.size());
      }
      break;
    }
    // A line number taken from the reader's own form is kept, and the key search below is skipped.
    if (pProblem->unLine != 0) {
      return;
    }
    // Searches the file already found, or all files in kFiles order. Within a file, keys are taken
    // in file order, and the first key named wins by its full or bare name. So a bare key found in
    // several sections settles on the first one seen.
    for (const auto& file : m_arrKeys) {
      if (!pProblem->strFile.empty() && pProblem->strFile != file.first) {
        continue;
      }
      for (const KeyLine& key : file.second) {
        if (NamesKey(strText, key.strFullKey) || NamesKey(strText, key.strKey)) {
          pProblem->strFile = file.first;
          pProblem->unLine = key.unLine;
          return;
        }
      }
    }
  }

  std::string m_strDirectory;
  // One pair per entry of kFiles: the file's name and its keys with their lines.
  std::vector<std::pair<std::string, std::vector<KeyLine>>> m_arrKeys;
  std::vector<ConfigProblem> m_arrProblems;
};

// Whether the spool directory can be used, or made: what the queue's start would find.
bool SpoolUsable(const std::string& strDir, std::string* pstrWhy) {
  struct stat st;
  if (::stat(strDir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      *pstrWhy = strDir + " is not a directory";
      return false;
    }
    if (::access(strDir.c_str(), W_OK | X_OK) != 0) {
      *pstrWhy = strDir + " cannot be written (" + std::strerror(errno) + ")";
      return false;
    }
    return true;
  }
  std::string strParent = strDir;
  // Trailing slashes are stripped, but a lone "/" is kept. For example, "/var/spool/gw/" gives
  // parent "/var/spool", "spool" gives ".", and "/x" gives "/".
  while (strParent.size() > 1 && strParent.back() == '/') {
    strParent.pop_back();
  }
  const size_t unSlash = strParent.rfind('/');
  strParent = unSlash == std::string::npos ? "." : unSlash == 0 ? "/" : strParent.substr(0, unSlash);
  if (::access(strParent.c_str(), W_OK | X_OK) != 0) {
    *pstrWhy = strDir + " does not exist and cannot be made in " + strParent + " (" +
               std::strerror(errno) + ")";
    return false;
  }
  return true;
}

template <size_t N>
std::string FieldText(const char (&szField)[N]) {
  // The string gets the length FieldLength reports for the fixed-size field, not N.
  return std::string(szField, FieldLength(szField));
}

}  // namespace

std::vector<ConfigProblem> CheckConfiguration(const std::string& strDirectory) {
  // An empty strDirectory skips this test, and the file names are then used on their own. A
  // missing directory ends the check with this single error.
  if (!strDirectory.empty() && !IsDirectory(strDirectory)) {
    // Start-up refuses it too: there would be no file to run on.
    ConfigProblem problem;
    problem.bError = true;
    problem.strText = "directory " + EscapeLogText(strDirectory) + " does not exist";
    return {problem};
  }
  CChecker checker(strDirectory);
  ConfigStore store(strDirectory);
  std::vector<std::string> arrLog;
  const CRunLogCapture capture(&arrLog);  // ends however the check ends (a reader may throw)

  // Owns the entries the reader allocated, so they are freed however the check ends.
  std::vector<std::unique_ptr<SamvServerEntry>> arrModules;
  bool bModulesRead = false;  // the module list was there and read
  {
    std::vector<SamvServerEntry*> arrRaw;
    ConfigStatus eStatus = ConfigStatus::Ok;
    store.BuildSamvResourceList(&arrRaw, &eStatus);
    // False for Missing as well as Malformed, so the empty-list warning below fires only for a
    // file that read.
    bModulesRead = eStatus == ConfigStatus::Ok;
    for (SamvServerEntry* p : arrRaw) {
      arrModules.emplace_back(p);
    }
    // A Missing file's lines become warnings; only Malformed makes them errors.
    checker.TakeLog(&arrLog, eStatus == ConfigStatus::Malformed);
  }
  {
    std::vector<UserStruct*> arrUsers;
    UserPasswordMap mapPasswords;
    ConfigStatus eStatus = ConfigStatus::Ok;
    store.BuildUserList(&arrUsers, &mapPasswords, &eStatus);
    // The accounts are needed only for the password map test below, so they are freed at once.
    for (UserStruct* p : arrUsers) {
      delete p;
    }
    checker.TakeLog(&arrLog, eStatus == ConfigStatus::Malformed);
    if (eStatus == ConfigStatus::Ok && mapPasswords.empty()) {
      checker.Add(false, kUserFile, "USER_LIST.USER_COUNT",
                  "no account may log in: every card read is refused");
    }
  }
  SystemConfigStruct stConfig;
  // Starts from all zero bytes, so a field GetSystemConfig leaves unset reads as empty, or as 0
  // for the port, in the checks below.
  std::memset(&stConfig, 0, sizeof stConfig);
  ConfigStatus eSystem = ConfigStatus::Ok;
  store.GetSystemConfig(&stConfig, &eSystem);
  checker.TakeLog(&arrLog, eSystem == ConfigStatus::Malformed);
  GatewaySettings stSettings;
  SessionLimits stLimits;
  SecuritySettings stSecurity;
  StatusSettings stStatus;
  // When SystemConfig.ini does not read, these four readers do not run, and the checks that use
  // their settings below are skipped too.
  if (eSystem == ConfigStatus::Ok) {
    // Each reader's lines are errors when it found a value start-up refuses.
    ConfigStatus eStatus = ConfigStatus::Ok;
    (void)store.GetGatewaySettings(&stSettings, &eStatus);
    checker.TakeLog(&arrLog, eStatus == ConfigStatus::Malformed);
    store.GetSessionLimits(&stLimits, &eStatus);
    checker.TakeLog(&arrLog, eStatus == ConfigStatus::Malformed);
    store.GetSecuritySettings(&stSecurity, &eStatus);
    checker.TakeLog(&arrLog, eStatus == ConfigStatus::Malformed);
    store.GetStatusSettings(&stStatus, &eStatus);
    checker.TakeLog(&arrLog, eStatus == ConfigStatus::Malformed);
  }

  // What start-up takes on trust. (The readers have checked every port's range.)
  if (bModulesRead && arrModules.empty()) {
    checker.Add(false, kSamvFile, "IP_LIST.SAMV_COUNT",
                "0: no module is configured, every reader gets the busy reply");
  }
  for (size_t i = 0; i < arrModules.size(); ++i) {
    const SamvServerEntry& entry = *arrModules[i];
    // Modules are numbered from 0 as in the file's keys, so the third entry's problems go to
    // "IP_LIST.IP2".
    const std::string strN = std::to_string(i);
    uint32_t unAddress = 0;
    const std::string strIp = FieldText(entry.IP);
    // The two tests are independent, so one address can give both warnings.
    if (!IsValidUtf8(strIp)) {
      checker.Add(false, kSamvFile, "IP_LIST.IP" + strN,
                  "\"" + EscapeLogText(strIp) +
                      "\" is not valid UTF-8: the status page and /metrics show it with U+FFFD "
                      "in place of each bad byte");
    }
    if (!ParseIpv4(strIp, &unAddress)) {
      checker.Add(false, kSamvFile, "IP_LIST.IP" + strN,
                  "\"" + EscapeLogText(strIp) + "\" is not a dotted quad: module " + strN +
                      " cannot be reached");
    }
  }
  if (eSystem == ConfigStatus::Ok) {
    // Administration from a reader: none without a password, anyone's with a sample one.
    const std::string strPassword = FieldText(stConfig.szPassword);
    if (strPassword.empty()) {
      checker.Add(false, kSystemFile, "SYSTEM_ADMINISTRATOR.PASSWORD",
                  "empty: every administration command is refused");
    } else if (IsOneOf(strPassword, kSamplePasswords)) {
      checker.Add(false, kSystemFile, "SYSTEM_ADMINISTRATOR.PASSWORD",
                  "is the password of the sample files: anyone who can reach the device port "
                  "may read the record key and rewrite the settings; set one of your own");
    }
    // Checked whether or not a log server port is set.
    if (IsOneOf(FieldText(stConfig.szSecretKey), kSampleSecretKeys)) {
      checker.Add(false, kSystemFile, "LOG_SERVER.SECRET_KEY",
                  "is the key of the sample files: anyone may read the card records; set the key "
                  "your log server was given");
    }
    // What stops the card records: the gateway runs, but not one card reaches a log server.
    if (stConfig.unLogServerPort == 0) {
      checker.Add(false, kSystemFile, "LOG_SERVER.PORT",
                  "0: no log server is configured, no card record is kept");
    } else {
      const std::string strLogServer = FieldText(stConfig.szLogServerIp);
      uint32_t unAddress = 0;
      if (!ParseIpv4(strLogServer, &unAddress)) {
        checker.Add(false, kSystemFile, "LOG_SERVER.IP_ADDRESS",
                    "\"" + EscapeLogText(strLogServer) +
                        "\" is not an IPv4 address (names are never looked up): no card record "
                        "can be delivered");
      }
      // For example, a 20-character key gives "20 characters long, AES needs 16, 24 or 32".
      const size_t unKeyLength = FieldLength(stConfig.szSecretKey);
      if (!IsAesKeyLength(unKeyLength)) {
        checker.Add(false, kSystemFile, "LOG_SERVER.SECRET_KEY",
                    std::to_string(unKeyLength) +
                        " characters long, AES needs 16, 24 or 32: card records are held, not "
                        "sent");
      }
    }
    // Shared by the parses below; each failing parse sets it before its Add uses it.
    std::string strError;
    CDeviceAllowList allow;
    if (!allow.Parse(stSecurity.strAllow, &strError)) {
      // The only check after the readers that is raised as an error.
      checker.Add(true, kSystemFile, "DEVICE.ALLOW",
                  EscapeLogText(strError) + ": the gateway does not start");
    }
    boost::asio::ip::tcp::endpoint endpoint;
    // An empty LISTEN skips the address parse, but STATUS.ALLOW is parsed whatever LISTEN holds.
    if (!stStatus.strListen.empty() &&
        !ParseStatusListen(stStatus.strListen, &endpoint, &strError)) {
      checker.Add(false, kSystemFile, "STATUS.LISTEN",
                  EscapeLogText(strError) + ": the gateway runs without its status listener");
    }
    CDeviceAllowList statusAllow;
    if (!statusAllow.Parse(stStatus.strAllow, &strError)) {
      checker.Add(false, kSystemFile, "STATUS.ALLOW",
                  EscapeLogText(strError) + ": the gateway runs without its status listener");
    }
    if (stSettings.bTls) {
      LogServerTlsSettings stTls;
      stTls.bTls = true;
      stTls.strCaFile = stSettings.strCaFile;
      stTls.strServerName = stSettings.strServerName;
      CLogServerLink link;
      // A failure to configure the link with the log server address, port and TLS settings is
      // reported at the CA_FILE key's line.
      if (!link.Configure(FieldText(stConfig.szLogServerIp),
                          static_cast<uint16_t>(stConfig.unLogServerPort), stTls, &strError)) {
        checker.Add(false, kSystemFile, "LOG_SERVER.CA_FILE",
                    EscapeLogText(strError) + ": no card record can be delivered");
      }
    }
    if (!stSettings.strSpoolDir.empty()) {
      // A relative spool directory is taken from strDirectory, which ends in a slash, so "spool"
      // in "/etc/gw/" gives "/etc/gw/spool".
      const std::string strSpool = stSettings.strSpoolDir.front() == '/'
                                       ? stSettings.strSpoolDir
                                       : strDirectory + stSettings.strSpoolDir;
      if (!SpoolUsable(strSpool, &strError)) {
        checker.Add(false, kSystemFile, "SPOOL.DIR",
                    EscapeLogText(strError) + ": card records would be kept in memory only");
      }
    }
  }
  checker.TakeLog(&arrLog, false);  // anything said after the last reader (none expected)
  return checker.Take();
}

std::string ConfigProblemText(const ConfigProblem& problem) {
  // For example, {bError true, "SystemConfig.ini", 12, "bad"} gives "SystemConfig.ini:12: error:
  // bad", and a problem with no file and no line gives "configuration: warning: ...".
  std::string strText = problem.strFile.empty() ? std::string("configuration") : problem.strFile;
  if (problem.unLine != 0) {
    strText += ":" + std::to_string(problem.unLine);
  }
  strText += problem.bError ? ": error: " : ": warning: ";
  strText += problem.strText;
  return strText;
}
