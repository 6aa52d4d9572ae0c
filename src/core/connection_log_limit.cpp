/*
 * Decides per reader address whether a connection's log lines are written, through one shared rate
 * limit. Accept records each new connection's verdict, Follows repeats it for later lines, and
 * Report writes the counts of addresses that went quiet.
 */
#include "core/connection_log_limit.h"

#include "config/run_log.h"

bool CConnectionLogLimit::Accept(const std::string& strAddress, Clock::time_point tmNow) {
  uint32_t unLeftOut = 0;
  // A refused connection writes nothing; its count waits in m_Limit until Accept or Report names
  // it.
  if (!m_Limit.Allow(strAddress, tmNow, &unLeftOut)) {
    return false;
  }
  if (unLeftOut > 0) {
    WriteLeftOut(strAddress, unLeftOut);
  }
  return true;
}

bool CConnectionLogLimit::Follows(const std::string& strAddress) const {
  return m_Limit.LastAllowed(strAddress);
}

void CConnectionLogLimit::Report(Clock::time_point tmNow) {
  for (const CLineRateLimit::LeftOut& leftOut : m_Limit.Sweep(tmNow)) {
    WriteLeftOut(leftOut.strKey, leftOut.unLines);
  }
}

void CConnectionLogLimit::WriteLeftOut(const std::string& strAddress, uint32_t unConnections) {
  WriteLogF("FUNCTION %s  LINE %d Device Ip:%s: the lines of %u connections were left out (more "
            "than %u a second)",
            "ProcessVelmServeAccept", __LINE__, EscapeLogText(strAddress).c_str(), unConnections,
            kConnectionsPerSecond);
}
