#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/line_rate_limit.h"

// The lines that each reader connection writes at the device port (its accept, the pool report,
// the busy reply when no module is free, the module it was paired with) are bounded per reader
// address: the lines of kConnectionsPerSecond connections a second, then one line names how many
// connections of that address were left out. A host that reconnects at once after each busy
// reply would otherwise write hundreds of thousands of lines a minute, and journald's rate limit
// or a router's log ring would drop the gateway's real error lines with them. Below the bound
// every line is written as before.
//
// Any thread: the accept thread and session threads ask, the main loop names the addresses
// that went quiet with connections left out.
class CConnectionLogLimit {
 public:
  using Clock = CLineRateLimit::Clock;
  static constexpr uint32_t kConnectionsPerSecond = 20;
  static constexpr size_t kAddresses = 256;  // remembered at once

  // A new connection from strAddress: true when its lines may be written. When connections of
  // that address were left out before it, a line that says how many is written first.
  bool Accept(const std::string& strAddress, Clock::time_point tmNow = Clock::now());
  // A further line of a connection from strAddress: written when the address's latest connection
  // was (lines of one address follow its latest connection's verdict).
  bool Follows(const std::string& strAddress) const;
  // Names the addresses whose last second ended with connections left out (one line each).
  void Report(Clock::time_point tmNow = Clock::now());

 private:
  void WriteLeftOut(const std::string& strAddress, uint32_t unConnections);

  CLineRateLimit m_Limit{kConnectionsPerSecond, std::chrono::seconds(1), kAddresses};
};
