/*
 * Simulates the HTTP server that receives the gateway's card records. ParseLogServerRequest cuts
 * one request out of a connection's byte buffer, and DecodeLogServerBody checks its JSON envelope,
 * decrypts the hex payload with the secret key and reads the card document. CLogServerSim runs one
 * thread that polls the listener and every connection, then answers according to a mode, an answer
 * delay, a status override and an after-answer policy. Decoded documents and per-record receive
 * counts are kept under m_mtxDocuments for tests to read. RunLogServerSim parses the command line,
 * starts the server and waits for SIGINT or SIGTERM.
 */
#include "logserver_sim.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "crypto/record_cipher.h"
#include "net/thread_stack.h"
#include "sim.h"

namespace {

// Limits on the head and on Content-Length. The head limit applies both while its blank line is
// still missing and once it is found.
constexpr size_t kMaxHead = 8 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
// The poll timeout. It bounds how late Stop, due delayed answers and free room for a blocked write
// are noticed.
constexpr int kPollMs = 50;
constexpr size_t kReadChunk = 4096;

// reqTime must be exactly 17 digits, and transactionId must be appKey followed by 18 digits.
constexpr size_t kReqTimeDigits = 17;
constexpr size_t kStampDigits = 18;

// The members of cardInfo, in the order the gateway writes them.
const char* const kCardKeys[] = {"name",      "gender",  "nation",   "birthDate", "certAddr",
                                 "certNo",    "headPic", "certOrg",  "effDate",   "expDate",
                                 "signCount", "passNum", "certType", "deviceId"};

// The empty string counts as all digits; callers that need at least one digit check emptiness
// themselves.
bool AllDigits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Reads one "Name: value" line; false unless the name matches exactly.
bool HeaderValue(const std::string& strLine, const char* szName, std::string* pValue) {
  // The match is case-sensitive and needs exactly one space after the colon, so "Host:x" and
  // "host: x" both fail.
  std::string strPrefix = std::string(szName) + ": ";
  if (strLine.compare(0, strPrefix.size(), strPrefix) != 0) {
    return false;
  }
  *pValue = strLine.substr(strPrefix.size());
  return true;
}

// "POST <path> HTTP/1.1" (or HTTP/1.0 where bHttp10Too).
bool ReadRequestLine(const std::string& strRequest, bool bHttp10Too, std::string* pPath,
                     std::string* pError) {
  const std::string strMethod = "POST ";
  const size_t unVersion = std::strlen(" HTTP/1.1");
  // The length must be strictly greater than method plus version, so the path has at least one
  // character: "POST / HTTP/1.1" is 15 bytes against 14.
  bool bVersion = strRequest.size() > strMethod.size() + unVersion &&
                  strRequest.compare(0, strMethod.size(), strMethod) == 0;
  if (bVersion) {
    std::string strVersion = strRequest.substr(strRequest.size() - unVersion);
    // HTTP/1.0 is accepted only for proxied heads.
    bVersion = strVersion == " HTTP/1.1" || (bHttp10Too && strVersion == " HTTP/1.0");
  }
  if (bVersion) {
    *pPath = strRequest.substr(strMethod.size(), strRequest.size() - strMethod.size() - unVersion);
  }
  // Short-circuiting means pPath is only inspected when it was just filled. A path containing a
  // space, as in "POST /a b HTTP/1.1", is refused.
  if (!bVersion || pPath->empty() || pPath->find(' ') != std::string::npos) {
    *pError = "the request line is not \"POST <path> HTTP/1.1\"";
    return false;
  }
  return true;
}

// At most 9 digits keeps the value below 10^9, so the later strtoul cannot overflow; the 1 MiB
// limit is applied by the caller.
bool ValidLength(const std::string& strLength) {
  return !strLength.empty() && strLength.size() <= 9 && AllDigits(strLength);
}

// The gateway's own head: the request line, then Host, Content-Length and Content-Type in this
// order and nothing else.
bool ReadExactHead(const std::vector<std::string>& arrLines, std::string* pPath,
                   std::string* pHost, std::string* pLength, std::string* pError) {
  std::string& strError = *pError;
  // Exactly four lines: any extra header line, even a harmless one, makes the head invalid.
  if (arrLines.size() != 4) {
    strError = "the head has " + std::to_string(arrLines.size()) +
               " lines, not the request line with Host, Content-Length and Content-Type";
    return false;
  }
  if (!ReadRequestLine(arrLines[0], false, pPath, pError)) {
    return false;
  }
  std::string strType;
  // Host only has to be non-empty; its form is not checked further.
  if (!HeaderValue(arrLines[1], "Host", pHost) || pHost->empty()) {
    strError = "the second head line is not \"Host: <address>:<port>\"";
    return false;
  }
  if (!HeaderValue(arrLines[2], "Content-Length", pLength) || !ValidLength(*pLength)) {
    strError = "the third head line is not \"Content-Length: <decimal>\"";
    return false;
  }
  // Content-Type must match exactly, so a parameter such as a charset is refused.
  if (!HeaderValue(arrLines[3], "Content-Type", &strType) || strType != "application/json") {
    strError = "the fourth head line is not \"Content-Type: application/json\"";
    return false;
  }
  return true;
}

// A head as a web server in front passes it on: header lines in any order, names in any case,
// its own lines added.
bool ReadProxiedHead(const std::vector<std::string>& arrLines, std::string* pPath,
                     std::string* pHost, std::string* pLength, std::string* pError) {
  std::string& strError = *pError;
  // Unlike the exact head, the number of lines is free here; only the request line has a fixed
  // place.
  if (!ReadRequestLine(arrLines[0], true, pPath, pError)) {
    return false;
  }
  bool bLength = false;
  bool bType = false;
  for (size_t i = 1; i < arrLines.size(); ++i) {
    const std::string& strLine = arrLines[i];
    size_t unColon = strLine.find(':');
    // A line with no colon, or with an empty name before it, is refused.
    if (unColon == std::string::npos || unColon == 0) {
      strError = "a head line is not \"Name: value\"";
      return false;
    }
    std::string strName = strLine.substr(0, unColon);
    // Names are lowercased so that any case matches; values keep their case.
    for (char& c : strName) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Spaces and tabs are trimmed from both ends of the value.
    size_t unValue = strLine.find_first_not_of(" \t", unColon + 1);
    std::string strValue = unValue == std::string::npos ? std::string() : strLine.substr(unValue);
    while (!strValue.empty() && (strValue.back() == ' ' || strValue.back() == '\t')) {
      strValue.pop_back();
    }
    // A repeated Host keeps the last value, and Host may be absent entirely. A second
    // Content-Length is refused even if it is equal, and headers not named here are ignored.
    if (strName == "host") {
      *pHost = strValue;
    } else if (strName == "content-length") {
      if (bLength || !ValidLength(strValue)) {
        strError = "Content-Length is not one decimal number";
        return false;
      }
      *pLength = strValue;
      bLength = true;
    } else if (strName == "content-type") {
      if (strValue != "application/json") {
        strError = "Content-Type is not application/json";
        return false;
      }
      bType = true;
    } else if (strName == "transfer-encoding") {
      // The body is read only by Content-Length, so any Transfer-Encoding makes the request
      // invalid.
      strError = "the body comes with a Transfer-Encoding";
      return false;
    }
  }
  if (!bLength || !bType) {
    strError = "the head lacks Content-Length or Content-Type";
    return false;
  }
  return true;
}

// A compact dump; bytes in strings that are not UTF-8 are replaced instead of making dump throw.
std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string member of an object, or false.
bool StringMember(const nlohmann::json& obj, const char* szKey, std::string* pOut) {
  // A member that is present but not a string also gives false, and pOut is then left as it was.
  auto it = obj.find(szKey);
  if (it == obj.end() || !it->is_string()) {
    return false;
  }
  *pOut = it->get<std::string>();
  return true;
}

// "YYYYMMDDHHMMSSffff" (or longer) with a month, day, hour, minute and second that exist.
bool StampIsDateTime(const std::string& strStamp) {
  // At least 14 digits. The first four are not range-checked, and a day up to 31 passes in any
  // month.
  if (strStamp.size() < 14 || !AllDigits(strStamp)) {
    return false;
  }
  // Reads the two digits at unAt as a number; for example, offset 4 is the month and must be 1 to
  // 12.
  auto number = [&strStamp](size_t unAt) { return std::atoi(strStamp.substr(unAt, 2).c_str()); };
  return number(4) >= 1 && number(4) <= 12 && number(6) >= 1 && number(6) <= 31 &&
         number(8) < 24 && number(10) < 60 && number(12) < 60;
}

// Returns false so that callers can write return Fail(...) in one step.
bool Fail(LogServerDocument* pDoc, const std::string& strError) {
  pDoc->bValid = false;
  pDoc->strError = strError;
  return false;
}

}  // namespace

// Accepts only digits and upper-case A-F: "0AFF" gives the bytes 0x0A and 0xFF, while "0aff" and
// odd lengths fail. After a failure, pOut may hold the bytes decoded before the bad pair.
bool HexDecodeUpper(const std::string& strHex, std::vector<uint8_t>* pOut) {
  if (pOut == nullptr || strHex.size() % 2 != 0) {
    return false;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  pOut->clear();
  pOut->reserve(strHex.size() / 2);
  for (size_t i = 0; i < strHex.size(); i += 2) {
    int nHigh = digit(strHex[i]);
    int nLow = digit(strHex[i + 1]);
    if (nHigh < 0 || nLow < 0) {
      return false;
    }
    // The first digit is the high nibble: "AF" gives 10 << 4 | 15 = 175.
    pOut->push_back(static_cast<uint8_t>((nHigh << 4) | nLow));
  }
  return true;
}

bool AesEcbDecryptFromHex(const std::string& strHex, const std::string& strKey, std::string* pPlain,
                          std::string* pError) {
  std::string strIgnored;
  // When the caller passes no error string, errors are written into a local one.
  std::string& strError = pError != nullptr ? *pError : strIgnored;
  if (pPlain == nullptr) {
    strError = "no output";
    return false;
  }
  // Only keys of exactly 16, 24 or 32 bytes are passed on to the cipher.
  if (strKey.size() != 16 && strKey.size() != 24 && strKey.size() != 32) {
    strError =
        "the secret key is " + std::to_string(strKey.size()) + " bytes long, not 16, 24 or 32";
    return false;
  }
  std::vector<uint8_t> arrCipher;
  if (!HexDecodeUpper(strHex, &arrCipher)) {
    strError = "reqData is not upper-case hexadecimal";
    return false;
  }
  // The data must be non-empty and a whole number of 16-byte blocks; an empty reqData ends here
  // with 0 bytes.
  if (arrCipher.empty() || arrCipher.size() % 16 != 0) {
    strError = "reqData holds " + std::to_string(arrCipher.size()) +
               " bytes, not a whole number of 16-byte blocks";
    return false;
  }
  std::string strPlain(arrCipher.size(), '\0');
  // The output has the same length as the input and is written straight into strPlain.
  if (!AesEcbDecrypt(strKey, arrCipher.data(), arrCipher.size(),
                     reinterpret_cast<uint8_t*>(&strPlain[0]))) {
    strError = "the secret key was refused by the cipher";
    return false;
  }
  // The last byte gives the padding length, from 1 to 16, and every padding byte must equal it. A
  // final byte 0x03 requires the last three bytes to be 0x03 and removes them. A wrong key usually
  // leaves random bytes here, hence the hint in the message.
  size_t unPad = static_cast<unsigned char>(strPlain.back());
  if (unPad < 1 || unPad > 16) {
    strError = "bad padding (wrong secret key?)";
    return false;
  }
  for (size_t i = strPlain.size() - unPad; i < strPlain.size(); ++i) {
    if (static_cast<unsigned char>(strPlain[i]) != unPad) {
      strError = "bad padding (wrong secret key?)";
      return false;
    }
  }
  strPlain.resize(strPlain.size() - unPad);
  *pPlain = strPlain;
  return true;
}

// Drops each comma that outside a string is followed only by whitespace and then '}' or ']'. For
// example, {"a":1, } becomes {"a":1 }, with the whitespace kept. A backslash inside a string
// copies the next character too, so an escaped quote does not end the string.
std::string RemoveTrailingCommas(const std::string& strJson, bool* pRemoved) {
  std::string strOut;
  strOut.reserve(strJson.size());
  bool bInString = false;
  bool bRemoved = false;
  for (size_t i = 0; i < strJson.size(); ++i) {
    char c = strJson[i];
    if (bInString) {
      strOut += c;
      if (c == '\\' && i + 1 < strJson.size()) {
        strOut += strJson[++i];
      } else if (c == '"') {
        bInString = false;
      }
      continue;
    }
    if (c == '"') {
      bInString = true;
    } else if (c == ',') {
      size_t j = i + 1;
      while (j < strJson.size() && (strJson[j] == ' ' || strJson[j] == '\t' || strJson[j] == '\r' ||
                                    strJson[j] == '\n')) {
        ++j;
      }
      // Only the comma is skipped; the whitespace after it is copied by the following iterations.
      if (j < strJson.size() && (strJson[j] == '}' || strJson[j] == ']')) {
        bRemoved = true;
        continue;
      }
    }
    strOut += c;
  }
  if (pRemoved != nullptr) {
    *pRemoved = bRemoved;
  }
  return strOut;
}

bool DecodeLogServerBody(const std::string& strBody, const std::string& strKey,
                         LogServerDocument* pDoc) {
  if (pDoc == nullptr) {
    return false;
  }
  // bValid is cleared first, so every early Fail leaves the document marked unreadable. A null
  // pDoc returns false with no error text.
  pDoc->bValid = false;
  // Parsing with exceptions off: bad JSON gives a discarded value instead of throwing.
  nlohmann::json outer = nlohmann::json::parse(strBody, nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) {
    return Fail(pDoc, "the envelope is not a JSON object");
  }
  auto itRoot = outer.find("contractRoot");
  if (itRoot == outer.end() || !itRoot->is_object()) {
    return Fail(pDoc, "the envelope has no contractRoot object");
  }
  auto itTcp = itRoot->find("tcpCont");
  auto itSvc = itRoot->find("svcCont");
  if (itTcp == itRoot->end() || !itTcp->is_object() || itSvc == itRoot->end() ||
      !itSvc->is_object()) {
    return Fail(pDoc, "contractRoot lacks the tcpCont or svcCont object");
  }
  // Maps tcpCont keys to document fields. They are filled in this order, the first missing or
  // non-string member stops the decode, and fields filled before it stay set.
  struct {
    const char* szKey;
    std::string* pValue;
  } const members[] = {{"transactionId", &pDoc->strTransactionId},
                       {"svcCode", &pDoc->strSvcCode},
                       {"appKey", &pDoc->strAppKey},
                       {"sign", &pDoc->strSign},
                       {"reqTime", &pDoc->strReqTime},
                       {"version", &pDoc->strVersion}};
  for (const auto& m : members) {
    if (!StringMember(*itTcp, m.szKey, m.pValue)) {
      return Fail(pDoc, std::string("tcpCont lacks the text ") + m.szKey);
    }
  }
  if (!StringMember(*itSvc, "reqData", &pDoc->strReqData)) {
    return Fail(pDoc, "svcCont lacks the text reqData");
  }
  // Only this one service code and version are accepted.
  if (pDoc->strSvcCode != "card.accept.cardData") {
    return Fail(pDoc, "unknown svcCode " + pDoc->strSvcCode);
  }
  if (pDoc->strVersion != "V1.0") {
    return Fail(pDoc, "unknown version " + pDoc->strVersion);
  }
  if (pDoc->strReqTime.size() != kReqTimeDigits || !AllDigits(pDoc->strReqTime)) {
    return Fail(pDoc, "reqTime is not 17 digits");
  }
  const std::string& strId = pDoc->strTransactionId;
  // With appKey "AK", the id must be 20 characters: "AK" followed by 18 digits.
  if (strId.size() != pDoc->strAppKey.size() + kStampDigits ||
      strId.compare(0, pDoc->strAppKey.size(), pDoc->strAppKey) != 0 ||
      !AllDigits(strId.substr(pDoc->strAppKey.size()))) {
    return Fail(pDoc, "transactionId is not appKey followed by 18 digits");
  }
  // The stamp is the record's capture time, reqTime that of the attempt: they differ on every
  // attempt but a record's first, taken at its capture.
  if (!StampIsDateTime(strId.substr(pDoc->strAppKey.size()))) {
    return Fail(pDoc, "transactionId's stamp is not a date and time");
  }
  // An empty reqData gets its own message before decryption, which would only report 0 bytes.
  if (pDoc->strReqData.empty()) {
    return Fail(pDoc, "reqData is empty (the gateway's secret key has a wrong length?)");
  }
  std::string strError;
  if (!AesEcbDecryptFromHex(pDoc->strReqData, strKey, &pDoc->strInner, &strError)) {
    return Fail(pDoc, strError);
  }
  // The card document is first parsed as it is. Only if that fails is it parsed again with
  // trailing commas removed, and the flag is set only when something was removed and the second
  // parse worked.
  nlohmann::json inner = nlohmann::json::parse(pDoc->strInner, nullptr, false);
  pDoc->bTrailingCommaRemoved = false;
  if (inner.is_discarded()) {
    bool bRemoved = false;
    inner = nlohmann::json::parse(RemoveTrailingCommas(pDoc->strInner, &bRemoved), nullptr, false);
    pDoc->bTrailingCommaRemoved = bRemoved && !inner.is_discarded();
  }
  if (inner.is_discarded() || !inner.is_object()) {
    return Fail(pDoc, "the card document is not a JSON object");
  }
  auto itTrans = inner.find("transdata");
  auto itCard = inner.find("cardInfo");
  // transdata may be any JSON value, but cardInfo must be an object.
  if (itTrans == inner.end() || itCard == inner.end() || !itCard->is_object()) {
    return Fail(pDoc, "the card document lacks transdata or the cardInfo object");
  }
  // Stored as compact JSON text, so a string value keeps its quotes in strTransData and in the
  // receive-count key.
  pDoc->strTransData = JsonText(*itTrans);
  pDoc->mapCard.Clear();
  // Each of the 14 keys must be present; extra members are ignored. String values are stored as
  // they are and any other value as JSON text, so the number 3 becomes "3".
  for (const char* szKey : kCardKeys) {
    auto it = itCard->find(szKey);
    if (it == itCard->end()) {
      return Fail(pDoc, std::string("cardInfo lacks ") + szKey);
    }
    pDoc->mapCard.Set(szKey, it->is_string() ? it->get<std::string>() : JsonText(*it));
  }
  // Only a complete decode marks the document valid and clears the error.
  pDoc->bValid = true;
  pDoc->strError.clear();
  return true;
}

// Returns NeedMore until the whole head and body are in the buffer, and Invalid as soon as the
// head breaks a rule. On Complete it stores path, host and body (the body is not decoded here) and
// reports how many bytes the request took, so the caller can erase them and parse a pipelined next
// request.
HttpParse ParseLogServerRequest(const std::string& strBuffer, LogServerDocument* pDoc,
                                size_t* punConsumed, std::string* pError, HeadCheck eCheck) {
  std::string strIgnored;
  std::string& strError = pError != nullptr ? *pError : strIgnored;
  size_t unHeadEnd = strBuffer.find("\r\n\r\n");
  if (unHeadEnd == std::string::npos) {
    // Without the blank line yet, a buffer over 8 KiB can never become a valid head.
    if (strBuffer.size() > kMaxHead) {
      strError = "the head is longer than 8 KiB";
      return HttpParse::Invalid;
    }
    // A line end without CR can be refused before the head is complete.
    size_t unLf = strBuffer.find('\n');
    // Only the first LF is checked early; the line split below catches a bare CR or LF anywhere in
    // a complete head.
    if (unLf != std::string::npos && (unLf == 0 || strBuffer[unLf - 1] != '\r')) {
      strError = "a head line ends without CR LF";
      return HttpParse::Invalid;
    }
    return HttpParse::NeedMore;
  }
  // The head before its blank line may itself be at most 8 KiB.
  if (unHeadEnd > kMaxHead) {
    strError = "the head is longer than 8 KiB";
    return HttpParse::Invalid;
  }
  std::vector<std::string> arrLines;
  size_t unPos = 0;
  // Splits at each CRLF up to the head's end; the last line ends at unHeadEnd because the
  // terminator begins with CRLF.
  while (unPos < unHeadEnd) {
    size_t unEnd = strBuffer.find("\r\n", unPos);
    arrLines.push_back(strBuffer.substr(unPos, unEnd - unPos));
    unPos = unEnd + 2;
  }
  for (const std::string& strLine : arrLines) {
    // A CR or LF left inside a line means some line ended without the CRLF pair.
    if (strLine.find('\n') != std::string::npos || strLine.find('\r') != std::string::npos) {
      strError = "a head line ends without CR LF";
      return HttpParse::Invalid;
    }
  }
  std::string strPath;
  std::string strHost;
  std::string strLength;
  if (eCheck == HeadCheck::Exact) {
    if (!ReadExactHead(arrLines, &strPath, &strHost, &strLength, &strError)) {
      return HttpParse::Invalid;
    }
  } else if (!ReadProxiedHead(arrLines, &strPath, &strHost, &strLength, &strError)) {
    return HttpParse::Invalid;
  }
  // Both head readers have already accepted the length, which is at most 9 digits, so this
  // conversion cannot overflow.
  size_t unLength = std::strtoul(strLength.c_str(), nullptr, 10);
  if (unLength > kMaxBody) {
    strError = "the body is longer than 1 MiB";
    return HttpParse::Invalid;
  }
  // The body starts after the four terminator bytes. With the head ending at 100 and a length of
  // 20, 124 bytes are needed, 124 are consumed, and anything after them belongs to the next
  // request.
  size_t unBody = unHeadEnd + 4;
  if (strBuffer.size() < unBody + unLength) {
    return HttpParse::NeedMore;
  }
  // Both outputs are optional; a null pDoc still lets the caller learn the request's size.
  if (pDoc != nullptr) {
    pDoc->strPath = strPath;
    pDoc->strHost = strHost;
    pDoc->strBody = strBuffer.substr(unBody, unLength);
  }
  if (punConsumed != nullptr) {
    *punConsumed = unBody + unLength;
  }
  return HttpParse::Complete;
}

std::string DescribeLogServerDocument(const LogServerDocument& doc) {
  if (!doc.bValid) {
    // An unreadable document is described by its path and the first error DecodeLogServerBody met.
    return "unreadable card record for " + doc.strPath + ": " + doc.strError;
  }
  auto card = [&doc](const char* szKey) { return doc.mapCard[szKey]; };
  std::string strGender = card("gender");
  // "1" reads as male and "0" as female; any other value is shown as it is.
  std::string strGenderWords = strGender == "1"   ? "male"
                               : strGender == "0" ? "female"
                                                  : "gender " + strGender;
  // The photo is reported only by its length in characters, never by its content.
  std::string s = "card record for " + doc.strPath + ": name " + card("name") + ", " +
                  strGenderWords + ", nation " + card("nation") + ", born " + card("birthDate") +
                  ", address " + card("certAddr") + ", certificate " + card("certNo") +
                  " issued by " + card("certOrg") + " valid " + card("effDate") + " to " +
                  card("expDate") + ", pass " + card("passNum") + ", sign count " +
                  card("signCount") + ", type " + card("certType") + ", photo " +
                  std::to_string(card("headPic").size()) + " Base64 characters; device " +
                  card("deviceId") + ", transdata " + doc.strTransData + ", transaction " +
                  doc.strTransactionId + " at " + doc.strReqTime;
  if (doc.bTrailingCommaRemoved) {
    s += " (read after removing the trailing comma behind the last cardInfo member)";
  }
  return s;
}

// The fallback covers a value outside the three named modes.
const char* LogServerSimModeName(LogServerSimMode mode) {
  switch (mode) {
    case LogServerSimMode::Normal:
      return "normal";
    case LogServerSimMode::Silent:
      return "silent";
    case LogServerSimMode::Close:
      return "close";
  }
  return "?";
}

// ---- the server ----

struct CLogServerSim::Connection {
  explicit Connection(boost::asio::io_context& io) : socket(io) {}
  boost::asio::ip::tcp::socket socket;
  std::string strPeer;
  std::string strBuffer;
  bool bIgnoreInput = false;  // silent mode after an unreadable head: read and drop
  bool bClosing = false;      // answered, and closed after the answer
  struct Pending {
    std::chrono::steady_clock::time_point tmDue;
    int nStatus;
    std::string strBody;
  };
  std::deque<Pending> arrPending;  // delayed answers, oldest first
};

CLogServerSim::CLogServerSim(const LogServerSimOptions& options)
    : m_options(options),
      m_acceptor(m_io),
      m_mode(options.mode),
      m_nAnswerDelayMs(options.answerDelay.count()) {
  SetStatus(options.nStatus, options.unStatusFirst);
  const bool bTls = !options.strTlsCert.empty() && !options.strTlsKey.empty();
  if (bTls) {
    m_upTlsFront.reset(new CTlsFront(options.strAddress, options.unPort, options.strTlsCert,
                                     options.strTlsKey));
  }
  boost::asio::ip::tcp::endpoint endpoint(
      boost::asio::ip::make_address(bTls ? std::string("127.0.0.1") : options.strAddress),
      bTls ? 0 : options.unPort);
  m_acceptor.open(endpoint.protocol());
  m_acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  m_acceptor.bind(endpoint);
  // The port actually bound, which differs from the option when it was 0 or when TLS is used.
  m_unPort = m_acceptor.local_endpoint().port();
}

CLogServerSim::~CLogServerSim() {
  Stop();
}

void CLogServerSim::SetEventSink(std::function<void(const std::string&)> fnSink) {
  m_fnSink = std::move(fnSink);
}

void CLogServerSim::Start() {
  // A second Start while the thread exists does nothing.
  if (m_upThread) {
    return;
  }
  if (m_upTlsFront) {
    // The HTTPS face listens at once; its connections wait for the plain server behind it.
    m_upTlsFront->Start(m_unPort, [this](const std::string& strLine) { Emit(strLine); });
  }
  // With a start delay, Loop starts listening after the delay instead, on the server's thread.
  if (m_options.startDelay.count() <= 0) {
    // Listening before Start returns: a client may connect as soon as it has the port.
    StartListening();
  }
  boost::thread::attributes attrs;
  attrs.set_stack_size(kThreadStackSize);
  // The thread gets the stack size of kThreadStackSize.
  m_upThread.reset(new boost::thread(attrs, [this] { ThreadLoop(); }));
}

void CLogServerSim::StartListening() {
  // Non-blocking, so an accept after a readiness report that has gone stale returns an error
  // instead of blocking the loop.
  m_acceptor.listen(128);
  m_acceptor.non_blocking(true);
  m_bListening.store(true);
  Emit("listening on " + m_options.strAddress + ":" + std::to_string(Port()) +
       (m_upTlsFront ? " (HTTPS)" : "") + ", mode " +
       LogServerSimModeName(m_mode.load()));
}

// The thread is joined before the acceptor and connections are touched. It sees m_bStop within one
// poll interval, or within one 10 ms sleep while the start delay is still running.
void CLogServerSim::Stop() {
  if (m_upTlsFront) {
    m_upTlsFront->Stop();
  }
  m_bStop.store(true);
  if (m_upThread) {
    if (m_upThread->joinable()) {
      m_upThread->join();
    }
    m_upThread.reset();
  }
  boost::system::error_code ec;
  m_acceptor.close(ec);
  // Also covers the case where no thread was ever started.
  m_arrConnections.clear();
  m_unOpen.store(0);
  m_bListening.store(false);
}

std::vector<LogServerDocument> CLogServerSim::Documents() const {
  // Returns a copy taken under the lock, so the caller may read it while the thread keeps
  // appending.
  boost::mutex::scoped_lock lock(m_mtxDocuments);
  return m_arrDocuments;
}

void CLogServerSim::Emit(const std::string& strLine) {
  if (m_fnSink) {
    m_fnSink(strLine);
  }
}

void CLogServerSim::ThreadLoop() {
  // An exception ends the loop and is reported to the sink instead of escaping the thread.
  try {
    Loop();
  } catch (const std::exception& e) {
    Emit(std::string("log server stopped by an error: ") + e.what());
  } catch (...) {
    Emit("log server stopped by an unknown error");
  }
  // The connections are closed here, by the thread that used them.
  m_arrConnections.clear();
  m_unOpen.store(0);
}

void CLogServerSim::Loop() {
  // Bound but not listening: connections are refused until the delay has passed.
  auto tmListen = std::chrono::steady_clock::now() + m_options.startDelay;
  // Sleeping in 10 ms slices lets Stop end the delay promptly.
  while (!m_bStop.load() && std::chrono::steady_clock::now() < tmListen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (m_bStop.load()) {
    return;
  }
  // Listening starts here only if Start has not already done it.
  if (!m_bListening.load()) {
    StartListening();
  }

  std::vector<pollfd> arrPoll;
  while (!m_bStop.load()) {
    arrPoll.clear();
    // Slot 0 is the acceptor, and connection i is slot i + 1, in vector order.
    arrPoll.push_back(pollfd{m_acceptor.native_handle(), POLLIN, 0});
    for (const auto& upConn : m_arrConnections) {
      arrPoll.push_back(pollfd{upConn->socket.native_handle(), POLLIN, 0});
    }
    int nReady = ::poll(arrPoll.data(), arrPoll.size(), kPollMs);
    if (nReady < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw boost::system::system_error(errno, boost::system::system_category(), "poll");
    }
    // A timeout reads nothing, but delayed answers may have come due since the last pass.
    if (nReady == 0) {
      for (const auto& upConn : m_arrConnections) {
        AnswerDue(*upConn);
      }
      DropClosing();
      continue;
    }
    // Connections first (their indexes match arrPoll from 1 on), then new ones.
    std::vector<std::unique_ptr<Connection>> arrKeep;
    for (size_t i = 0; i < m_arrConnections.size(); ++i) {
      bool bKeep = true;
      // Hang-up and error are also handled by reading, so read_some reports the condition and the
      // connection is dropped.
      if ((arrPoll[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        bKeep = ServeReadable(*m_arrConnections[i]);
      }
      // A connection whose read failed, or that an answer just written marked closing, is closed
      // here.
      if (bKeep && !m_arrConnections[i]->bClosing) {
        arrKeep.push_back(std::move(m_arrConnections[i]));
      } else {
        boost::system::error_code ec;
        m_arrConnections[i]->socket.close(ec);
      }
    }
    m_arrConnections.swap(arrKeep);
    m_unOpen.store(static_cast<uint32_t>(m_arrConnections.size()));
    // After reading, answers that have come due are written; connections those answers marked
    // closing are then dropped.
    for (const auto& upConn : m_arrConnections) {
      AnswerDue(*upConn);
    }
    DropClosing();
    // At most one new connection is accepted per pass; others wait in the backlog for the next
    // poll.
    if ((arrPoll[0].revents & POLLIN) != 0) {
      std::unique_ptr<Connection> upConn(new Connection(m_io));
      boost::system::error_code ec;
      // A failed accept, for example from a client already gone, is ignored.
      m_acceptor.accept(upConn->socket, ec);
      if (!ec) {
        upConn->socket.non_blocking(true);
        boost::asio::ip::tcp::endpoint peer = upConn->socket.remote_endpoint(ec);
        upConn->strPeer =
            ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
        ++m_unConnections;
        Emit("connection from " + upConn->strPeer);
        m_arrConnections.push_back(std::move(upConn));
        m_unOpen.store(static_cast<uint32_t>(m_arrConnections.size()));
      }
    }
  }
}

bool CLogServerSim::ServeReadable(Connection& conn) {
  char buf[kReadChunk];
  boost::system::error_code ec;
  // A single read of up to 4096 bytes; would_block means the readiness report was stale, and the
  // connection is kept.
  size_t unRead = conn.socket.read_some(boost::asio::buffer(buf), ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    return true;
  }
  // Any error, end of stream included, drops the connection. The message names what was lost:
  // first any pending delayed answer, then a partial request.
  if (ec) {
    if (!conn.arrPending.empty()) {
      Emit("connection from " + conn.strPeer + " closed before its delayed answer was due");
    } else if (!conn.strBuffer.empty() && !conn.bIgnoreInput) {
      Emit("connection from " + conn.strPeer + " closed with " +
           std::to_string(conn.strBuffer.size()) + " bytes of an unfinished request");
    } else {
      Emit("connection from " + conn.strPeer + " closed by the peer");
    }
    return false;
  }
  // Ignored input is read and discarded so that the peer can keep sending.
  if (conn.bIgnoreInput) {
    return true;
  }
  conn.strBuffer.append(buf, unRead);
  return HandleRequests(conn);
}

// Loops so that every complete request already in the buffer is handled; a false return drops the
// connection.
bool CLogServerSim::HandleRequests(Connection& conn) {
  for (;;) {
    // Once input is ignored (silent mode after a bad head, or linger after an answer), the rest of
    // the buffer is thrown away.
    if (conn.bIgnoreInput) {
      conn.strBuffer.clear();
      return true;
    }
    LogServerDocument doc;
    size_t unUsed = 0;
    std::string strError;
    HttpParse result = ParseLogServerRequest(conn.strBuffer, &doc, &unUsed, &strError, m_options.eHeadCheck);
    // The mode is loaded once per request and used for both the bad-head and the answer decision.
    LogServerSimMode mode = m_mode.load();
    if (result == HttpParse::NeedMore) {
      return true;
    }
    // A bad head counts in m_unBad and empties the buffer. Normal mode writes a 400 at once,
    // bypassing the answer delay, and then drops the connection; silent mode keeps the connection
    // but ignores it; close mode drops it without an answer.
    if (result == HttpParse::Invalid) {
      ++m_unBad;
      Emit("bad request from " + conn.strPeer + ": " + strError);
      conn.strBuffer.clear();
      if (mode == LogServerSimMode::Normal) {
        WriteAnswer(conn, 400, "{\"code\": 400, \"message\": \"bad request\"}");  // then dropped
        return false;
      }
      if (mode == LogServerSimMode::Silent) {
        conn.bIgnoreInput = true;
        return true;
      }
      Emit("closing the connection from " + conn.strPeer + " without an answer");
      return false;
    }
    // The consumed bytes are removed before decoding, so the next pass starts at the following
    // request.
    conn.strBuffer.erase(0, unUsed);
    ++m_unRequests;
    // An unreadable record is still recorded and answered; only its bValid and strError tell it
    // apart.
    DecodeLogServerBody(doc.strBody, m_options.strSecretKey, &doc);
    bool bValid = doc.bValid;
    uint32_t unCopies = 0;
    int nStatus = 200;
    {
      boost::mutex::scoped_lock lock(m_mtxDocuments);
      if (bValid) {
        // Only readable records are counted, keyed by transdata text and deviceId. A record
        // delivered twice gets the count 2 and the suffix " (received 2 times)".
        unCopies = ++m_mapReceived[std::make_pair(doc.strTransData, doc.mapCard["deviceId"])];
      }
      // The status is chosen under the same lock SetStatus takes, so a concurrent SetStatus
      // applies to this request wholly or not at all.
      if (m_bStatusAll) {
        nStatus = m_nStatus;
      } else if (m_unStatusLeft > 0) {
        --m_unStatusLeft;
        nStatus = m_nStatus;
      }
    }
    Emit(DescribeLogServerDocument(doc) +
         (unCopies > 1 ? " (received " + std::to_string(unCopies) + " times)" : std::string()));
    {
      // Count only once the document can be read: a test that sees the count reads Documents().
      boost::mutex::scoped_lock lock(m_mtxDocuments);
      m_arrDocuments.push_back(std::move(doc));
      if (bValid) {
        ++m_unValid;
      } else {
        ++m_unBad;
      }
    }
    // In close mode the document is recorded and the connection is dropped without an answer.
    if (mode == LogServerSimMode::Close) {
      Emit("closing the connection from " + conn.strPeer + " without an answer");
      return false;
    }
    // Silent mode writes nothing and moves on to the next buffered request. Normal mode answers
    // 200, the chosen status for a readable record, or 400 for an unreadable one.
    if (mode == LogServerSimMode::Normal) {
      if (bValid && nStatus == 200) {
        Answer(conn, 200, "{\"code\": 0, \"message\": \"accepted\"}");
      } else if (bValid) {
        Answer(conn, nStatus,
               "{\"code\": " + std::to_string(nStatus) + ", \"message\": \"as told\"}");
      } else {
        Answer(conn, 400, "{\"code\": 400, \"message\": \"unreadable card record\"}");
      }
    }
  }
}

// unFirst 0 gives nStatus to every request; otherwise only the next unFirst get it and 200
// follows. SetStatus(503, 2) answers two with 503, then 200.
void CLogServerSim::SetStatus(int nStatus, uint32_t unFirst) {
  boost::mutex::scoped_lock lock(m_mtxDocuments);
  m_nStatus = nStatus;
  m_bStatusAll = unFirst == 0;
  m_unStatusLeft = unFirst;
}

uint32_t CLogServerSim::ReceiveCount(const std::string& strTransData,
                                     const std::string& strDeviceId) const {
  boost::mutex::scoped_lock lock(m_mtxDocuments);
  auto it = m_mapReceived.find(std::make_pair(strTransData, strDeviceId));
  // A pair never received gives 0.
  return it == m_mapReceived.end() ? 0 : it->second;
}

uint32_t CLogServerSim::MaxReceiveCount() const {
  boost::mutex::scoped_lock lock(m_mtxDocuments);
  uint32_t unMax = 0;
  for (const auto& entry : m_mapReceived) {
    unMax = std::max(unMax, entry.second);
  }
  return unMax;
}

// One line per record received more than once, as deviceId, transdata text and "x" with the count.
std::string CLogServerSim::DuplicateReport() const {
  boost::mutex::scoped_lock lock(m_mtxDocuments);
  std::string strReport;
  for (const auto& entry : m_mapReceived) {
    if (entry.second > 1) {
      strReport += entry.first.second + " " + entry.first.first + " x" +
                   std::to_string(entry.second) + "\n";
    }
  }
  return strReport;
}

void CLogServerSim::Answer(Connection& conn, int nStatus, const std::string& strBody) {
  const std::chrono::milliseconds delay(m_nAnswerDelayMs.load());
  // Writes at once only when there is no delay and nothing is queued, so an answer never overtakes
  // an earlier delayed one on the same connection.
  if (delay.count() <= 0 && conn.arrPending.empty()) {
    WriteAnswer(conn, nStatus, strBody);
    return;
  }
  conn.arrPending.push_back(
      Connection::Pending{std::chrono::steady_clock::now() + delay, nStatus, strBody});
}

void CLogServerSim::AnswerDue(Connection& conn) {
  const auto tmNow = std::chrono::steady_clock::now();
  // Stops at the first answer not yet due, so answers leave in the order their requests arrived.
  while (!conn.arrPending.empty() && conn.arrPending.front().tmDue <= tmNow) {
    Connection::Pending pending = std::move(conn.arrPending.front());
    conn.arrPending.pop_front();
    WriteAnswer(conn, pending.nStatus, pending.strBody);
  }
}

// Closes and logs every connection whose answer asked for closing, keeping the rest in order.
void CLogServerSim::DropClosing() {
  std::vector<std::unique_ptr<Connection>> arrKeep;
  for (auto& upConn : m_arrConnections) {
    if (upConn->bClosing) {
      Emit("closing the connection from " + upConn->strPeer + " after the answer");
      boost::system::error_code ec;
      upConn->socket.close(ec);
    } else {
      arrKeep.push_back(std::move(upConn));
    }
  }
  m_arrConnections.swap(arrKeep);
  m_unOpen.store(static_cast<uint32_t>(m_arrConnections.size()));
}

void CLogServerSim::WriteAnswer(Connection& conn, int nStatus, const std::string& strBody) {
  // 200 and 400 get their own phrases, and other codes are named by range: 404 gives "Refused" and
  // 503 gives "Server Error".
  const char* szReason = nStatus == 200   ? "OK"
                         : nStatus == 400 ? "Bad Request"
                         : nStatus < 300  ? "Done"
                         : nStatus < 500  ? "Refused"
                                          : "Server Error";
  std::string strStatus = std::to_string(nStatus) + " " + szReason;
  // The extra headers are inserted as they are after Content-Length, so each must end with its own
  // CRLF. Keep adds keep-alive, SayClose adds close, and Close and Linger add no Connection
  // header.
  std::string strAnswer =
      "HTTP/1.1 " + strStatus +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(strBody.size()) +
      "\r\n" + m_options.strAnswerHeaders +
      (m_options.eAfterAnswer == LogServerSimOptions::AfterAnswer::SayClose
           ? "Connection: close\r\n"
           : m_options.eAfterAnswer == LogServerSimOptions::AfterAnswer::Keep
                 ? "Connection: keep-alive\r\n"
                 : "") +
      "\r\n" + strBody;
  // Set before writing, so the connection is dropped after the answer even if the write fails or
  // stops short.
  conn.bClosing = m_options.eAfterAnswer == LogServerSimOptions::AfterAnswer::Close ||
                  m_options.eAfterAnswer == LogServerSimOptions::AfterAnswer::SayClose;
  if (m_options.eAfterAnswer == LogServerSimOptions::AfterAnswer::Linger) {
    conn.bIgnoreInput = true;  // a second request is read and dropped, never answered
  }
  // A small answer; the socket is non-blocking, so wait for room with poll between writes.
  size_t unDone = 0;
  // A five-second limit for the whole answer; once it passes, a partial answer stays partial and
  // is not counted.
  auto tmGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (unDone < strAnswer.size() && std::chrono::steady_clock::now() < tmGiveUp) {
    boost::system::error_code ec;
    size_t n = conn.socket.write_some(
        boost::asio::buffer(strAnswer.data() + unDone, strAnswer.size() - unDone), ec);
    // With no room in the send buffer, wait up to kPollMs for room, then try again.
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      pollfd pfd{conn.socket.native_handle(), POLLOUT, 0};
      ::poll(&pfd, 1, kPollMs);
      continue;
    }
    if (ec) {
      Emit("answer to " + conn.strPeer + " failed: " + ec.message());
      return;
    }
    unDone += n;
  }
  // Only a fully written answer is counted and reported.
  if (unDone == strAnswer.size()) {
    ++m_unAnswers;
    Emit("answered " + conn.strPeer + " with " + strStatus);
  }
}

// ---- command line ----

namespace {

void LogServerUsage(FILE* out) {
  std::fprintf(
      out,
      "usage: cardgate-sim logserver --port P --secret-key K [options]\n"
      "A log server for the gateway's card records: reads each HTTP POST, decrypts the card\n"
      "document with the secret key, prints the card fields and answers.\n"
      "  --port P             TCP port to listen on (0: any, the port is printed)\n"
      "  --secret-key K       LOG_SERVER.SECRET_KEY of the gateway: 16, 24 or 32 characters\n"
      "  --address A          address to listen on (default 127.0.0.1)\n"
      "  --mode M             normal: answer 200 (400 for an unreadable record)\n"
      "                       silent: read, never answer, keep the connection\n"
      "                       close:  read, then close without answering\n"
      "  --start-delay S      start listening S seconds late (connections refused until then)\n"
      "  --answer-delay S     answer each request S seconds after reading it (a slow server)\n"
      "  --status CODE        answer readable records with this HTTP status (default 200)\n"
      "  --status-first N     give --status to the first N readable records only, 200 after\n"
      "  --tls-cert FILE      serve HTTPS with this PEM certificate (chain); needs --tls-key\n"
      "  --tls-key FILE       the PEM private key of --tls-cert\n"
      "  --after-answer A     keep:      offer to keep the connection (default)\n"
      "                       close:     close it after every answer\n"
      "                       say-close: answer with Connection: close, then close it\n"
      "                       linger:    say nothing of it, then read until the client\n"
      "                                  closes, never answering a second request\n"
      "  --head H             exact:     the gateway's own request head, line by line\n"
      "                                  (default)\n"
      "                       proxied:   any header lines in any order, as a web server\n"
      "                                  in front passes the requests on\n"
      "  --help               this text\n"
      "Runs until SIGINT or SIGTERM.\n");
}

int ArgumentError(const std::string& strText) {
  std::fprintf(stderr, "cardgate-sim logserver: %s\n", strText.c_str());
  std::fprintf(stderr, "Try 'cardgate-sim logserver --help'.\n");
  // Exit status 2 marks an error in the arguments.
  return 2;
}

}  // namespace

// Returns 0 after --help or a signal-driven stop, 2 on an argument error and 1 when the server
// cannot bind.
int RunLogServerSim(int argc, char** argv) {
  LogServerSimOptions options;
  bool bPort = false;
  bool bKey = false;
  for (int i = 1; i < argc; ++i) {
    std::string strArg = argv[i];
    if (strArg == "--help" || strArg == "-h") {
      LogServerUsage(stdout);
      return 0;
    }
    // Unknown options are refused before anything else, and every known option takes exactly one
    // value.
    if (strArg != "--port" && strArg != "--secret-key" && strArg != "--address" &&
        strArg != "--mode" && strArg != "--start-delay" && strArg != "--answer-delay" &&
        strArg != "--status" && strArg != "--status-first" && strArg != "--tls-cert" &&
        strArg != "--tls-key" && strArg != "--after-answer" && strArg != "--head") {
      return ArgumentError("unknown option '" + strArg + "'");
    }
    if (i + 1 >= argc) {
      return ArgumentError(strArg + " needs a value");
    }
    std::string strValue = argv[++i];
    if (strArg == "--port") {
      char* pEnd = nullptr;
      errno = 0;
      unsigned long unPort = std::strtoul(strValue.c_str(), &pEnd, 10);
      // AllDigits refuses signs and spaces that strtoul would accept, errno catches overflow, and
      // the range check refuses values above 65535.
      if (strValue.empty() || !AllDigits(strValue) || errno != 0 || unPort > 65535) {
        return ArgumentError("--port wants a number from 0 to 65535, not '" + strValue + "'");
      }
      options.unPort = static_cast<uint16_t>(unPort);
      bPort = true;
    } else if (strArg == "--secret-key") {
      // The key's length is counted in bytes of the argument.
      if (strValue.size() != 16 && strValue.size() != 24 && strValue.size() != 32) {
        return ArgumentError("--secret-key must be 16, 24 or 32 characters long, not " +
                             std::to_string(strValue.size()));
      }
      options.strSecretKey = strValue;
      bKey = true;
    } else if (strArg == "--address") {
      boost::system::error_code ec;
      // The address is parsed only to validate it; the server parses it again when binding.
      boost::asio::ip::make_address(strValue, ec);
      if (ec) {
        return ArgumentError("--address wants an IP address, not '" + strValue + "'");
      }
      options.strAddress = strValue;
    } else if (strArg == "--mode") {
      if (strValue == "normal") {
        options.mode = LogServerSimMode::Normal;
      } else if (strValue == "silent") {
        options.mode = LogServerSimMode::Silent;
      } else if (strValue == "close") {
        options.mode = LogServerSimMode::Close;
      } else {
        return ArgumentError("--mode wants normal, silent or close, not '" + strValue + "'");
      }
    } else if (strArg == "--after-answer") {
      using After = LogServerSimOptions::AfterAnswer;
      if (strValue == "keep") {
        options.eAfterAnswer = After::Keep;
      } else if (strValue == "close") {
        options.eAfterAnswer = After::Close;
      } else if (strValue == "say-close") {
        options.eAfterAnswer = After::SayClose;
      } else if (strValue == "linger") {
        options.eAfterAnswer = After::Linger;
      } else {
        return ArgumentError("--after-answer wants keep, close, say-close or linger, not '" +
                             strValue + "'");
      }
    } else if (strArg == "--head") {
      if (strValue == "exact") {
        options.eHeadCheck = HeadCheck::Exact;
      } else if (strValue == "proxied") {
        options.eHeadCheck = HeadCheck::Proxied;
      } else {
        return ArgumentError("--head wants exact or proxied, not '" + strValue + "'");
      }
    } else if (strArg == "--tls-cert") {
      // The TLS files are not read here; the TLS front gets them when the server is built.
      options.strTlsCert = strValue;
    } else if (strArg == "--tls-key") {
      options.strTlsKey = strValue;
    } else if (strArg == "--status" || strArg == "--status-first") {
      char* pEnd = nullptr;
      errno = 0;
      unsigned long ul = std::strtoul(strValue.c_str(), &pEnd, 10);
      const bool bStatus = strArg == "--status";
      // --status takes 100 to 599; --status-first takes 0 to 1000000, where 0 gives the status to
      // every request.
      if (strValue.empty() || !AllDigits(strValue) || errno != 0 ||
          (bStatus ? (ul < 100 || ul > 599) : ul > 1000000)) {
        return ArgumentError(strArg + (bStatus ? " wants an HTTP status from 100 to 599"
                                               : " wants a count from 0 to 1000000") +
                             ", not '" + strValue + "'");
      }
      if (bStatus) {
        options.nStatus = static_cast<int>(ul);
      } else {
        options.unStatusFirst = static_cast<uint32_t>(ul);
      }
    } else {  // --start-delay, --answer-delay
      char* pEnd = nullptr;
      // The whole value must be a number. !(d >= 0) also refuses NaN, "1.5" becomes 1500 ms, and
      // fractions below 1 ms truncate to 0.
      double dSeconds = std::strtod(strValue.c_str(), &pEnd);
      if (strValue.empty() || pEnd == nullptr || *pEnd != '\0' || !(dSeconds >= 0.0) ||
          dSeconds > 3600.0) {
        return ArgumentError(strArg + " wants seconds from 0 to 3600, not '" + strValue + "'");
      }
      (strArg == "--start-delay" ? options.startDelay : options.answerDelay) =
          std::chrono::milliseconds(static_cast<int64_t>(dSeconds * 1000.0));
    }
  }
  if (!bPort) {
    return ArgumentError("--port is required");
  }
  if (!bKey) {
    return ArgumentError("--secret-key is required");
  }
  // Either both TLS files are given or neither.
  if (options.strTlsCert.empty() != options.strTlsKey.empty()) {
    return ArgumentError("--tls-cert and --tls-key go together");
  }

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<CLogServerSim> upSim;
  try {
    // Building the server binds the socket, so a busy or unusable address fails here.
    upSim.reset(new CLogServerSim(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cardgate-sim logserver: cannot bind %s:%u: %s\n",
                 options.strAddress.c_str(), static_cast<unsigned>(options.unPort), e.what());
    return 1;
  }
  // Each event is printed and flushed, so a reader at the other end of a pipe sees it at once.
  upSim->SetEventSink([](const std::string& strLine) {
    std::printf("logserver: %s\n", strLine.c_str());
    std::fflush(stdout);
  });
  // With a start delay, the bound port is printed before listening begins, since the listening
  // line comes only after the delay.
  if (options.startDelay.count() > 0) {
    std::printf("logserver: bound %s:%u, listening in %lld ms\n", options.strAddress.c_str(),
                static_cast<unsigned>(upSim->Port()),
                static_cast<long long>(options.startDelay.count()));
    std::fflush(stdout);
  }
  upSim->Start();
  int nSignal = 0;
  // The main thread sleeps here until one of the blocked signals arrives.
  sigwait(&stopSignals, &nSignal);
  // The counters are read after Stop has joined the thread, so they are final.
  upSim->Stop();
  std::printf("logserver: stopped after %u connections, %u requests, %u records read, %u bad\n",
              upSim->Connections(), upSim->Requests(), upSim->ValidDocuments(),
              upSim->BadRequests());
  const std::string strDuplicates = upSim->DuplicateReport();
  if (strDuplicates.empty()) {
    std::printf("logserver: every record was received once\n");
  } else {
    std::printf("logserver: records received more than once:\n%s", strDuplicates.c_str());
  }
  std::fflush(stdout);
  return 0;
}
