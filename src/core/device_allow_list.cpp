/*
 * Turns the device-port allow list into masked IPv4 networks and tells whether an address falls in
 * one of them. Parse builds the new list on the side and swaps it in under m_mtxNetworks only when
 * every entry parsed, so a bad list leaves the previous one in force and Allows never sees a
 * partial list. ParseIpv4 serves both the list entries and the addresses checked. NoteRefusal only
 * decides, through m_Reports, when a refusal is logged.
 */
#include "core/device_allow_list.h"

#include <cctype>

#include "config/config_store.h"

bool ParseIpv4(const std::string& strText, uint32_t* punAddress) {
  uint32_t unAddress = 0;
  size_t i = 0;
  for (int nPart = 0; nPart < 4; ++nPart) {
    if (nPart > 0) {
      if (i >= strText.size() || strText[i] != '.') {
        return false;
      }
      ++i;
    }
    size_t unDigits = 0;
    uint32_t unPart = 0;
    // Stopping at four digits keeps unPart from overflowing; more than three is then refused.
    // Leading zeros pass: "010" reads as 10.
    while (i < strText.size() && std::isdigit(static_cast<unsigned char>(strText[i])) &&
           unDigits < 4) {
      unPart = unPart * 10 + static_cast<uint32_t>(strText[i] - '0');
      ++i;
      ++unDigits;
    }
    if (unDigits == 0 || unDigits > 3 || unPart > 255) {
      return false;
    }
    unAddress = (unAddress << 8) | unPart;
  }
  if (i != strText.size()) {
    return false;
  }
  *punAddress = unAddress;
  return true;
}

bool CDeviceAllowList::Parse(const std::string& strText, std::string* pstrError) {
  std::vector<Network> arrNetworks;
  size_t unStart = 0;
  // The <= lets a trailing comma produce a last, empty entry, which is refused; blank text breaks
  // out at once and installs an empty list.
  while (unStart <= strText.size()) {
    size_t unComma = strText.find(',', unStart);
    if (unComma == std::string::npos) {
      unComma = strText.size();
    }
    const std::string strEntry = TrimText(strText.substr(unStart, unComma - unStart));
    unStart = unComma + 1;
    if (strEntry.empty()) {
      if (unComma == strText.size() && arrNetworks.empty() && TrimText(strText).empty()) {
        break;  // the whole list is empty: every address
      }
      if (pstrError != nullptr) {
        *pstrError = "an empty entry";
      }
      return false;
    }
    const size_t unSlash = strEntry.find('/');
    uint32_t unAddress = 0;
    uint32_t unPrefix = 32;
    bool bOk = ParseIpv4(strEntry.substr(0, unSlash), &unAddress);
    if (bOk && unSlash != std::string::npos) {
      const std::string strPrefix = strEntry.substr(unSlash + 1);
      // At most two digits reach stoul, so it cannot throw or overflow.
      bOk = !strPrefix.empty() && strPrefix.size() <= 2 &&
            strPrefix.find_first_not_of("0123456789") == std::string::npos &&
            (unPrefix = static_cast<uint32_t>(std::stoul(strPrefix))) <= 32;
    }
    if (!bOk) {
      if (pstrError != nullptr) {
        *pstrError = "\"" + strEntry + "\" is not an address or network";
      }
      return false;
    }
    const uint32_t unMask = unPrefix == 0 ? 0 : 0xFFFFFFFFu << (32 - unPrefix);
    arrNetworks.push_back(Network{unAddress & unMask, unMask});
  }
  boost::mutex::scoped_lock lock(m_mtxNetworks);
  m_arrNetworks.swap(arrNetworks);
  return true;
}

bool CDeviceAllowList::IsEmpty() const {
  boost::mutex::scoped_lock lock(m_mtxNetworks);
  return m_arrNetworks.empty();
}

size_t CDeviceAllowList::Size() const {
  boost::mutex::scoped_lock lock(m_mtxNetworks);
  return m_arrNetworks.size();
}

bool CDeviceAllowList::Allows(const std::string& strAddress) const {
  uint32_t unAddress = 0;
  const bool bIpv4 = ParseIpv4(strAddress, &unAddress);
  boost::mutex::scoped_lock lock(m_mtxNetworks);
  // An empty list allows even text that is not IPv4.
  if (m_arrNetworks.empty()) {
    return true;
  }
  if (!bIpv4) {
    return false;
  }
  for (const Network& net : m_arrNetworks) {
    if ((unAddress & net.unMask) == net.unAddress) {
      return true;
    }
  }
  return false;
}

bool CDeviceAllowList::NoteRefusal(const std::string& strAddress, Clock::time_point tmNow,
                                   uint32_t* punRefused) {
  uint32_t unLeftOut = 0;
  // When the limiter holds the line back, *punRefused is left unwritten.
  if (!m_Reports.Allow(strAddress, tmNow, &unLeftOut)) {
    return false;
  }
  *punRefused = unLeftOut + 1;
  return true;
}
