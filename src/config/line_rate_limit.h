#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>

// Keeps the run-log lines that outside peers can cause within bounds, per key (a reader address,
// a reason and an address): at most unLines lines in a period that starts with a key's first
// written line; what comes beyond is counted, not written. The count goes with the key's next
// written line, or with Sweep once the period is over and the key has gone quiet, so no flood
// passes unnamed. With one line a minute it names a host that keeps trying once a minute.
//
// At most unCapacity keys are remembered; a new one beyond that replaces the key whose period
// began longest ago (its unreported count is then lost, and it may be named once more early).
// Internally locked: any thread.
class CLineRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  CLineRateLimit(uint32_t unLines, Clock::duration period, size_t unCapacity);
  CLineRateLimit(const CLineRateLimit&) = delete;
  CLineRateLimit& operator=(const CLineRateLimit&) = delete;

  // True when the key's line is to be written now; *punLeftOut is then the number of its lines
  // left out since its last written one (0 mostly), which the caller names with it. False: the
  // line is left out and counted.
  bool Allow(const std::string& strKey, Clock::time_point tmNow, uint32_t* punLeftOut);
  // What the key's last Allow decided (true for a key not remembered), without counting: for the
  // lines that follow one counted event (a connection's further lines follow its accept).
  bool LastAllowed(const std::string& strKey) const;

  struct LeftOut {
    std::string strKey;
    uint32_t unLines = 0;
  };
  // Keys whose period is over with lines left out that no written line has named yet: their
  // counts, for the caller to name. Every key whose period is over is forgotten.
  std::vector<LeftOut> Sweep(Clock::time_point tmNow);

  size_t Keys() const;

 private:
  struct Window {
    Clock::time_point tmStart;  // of the period: the key's first written line in it
    uint32_t unWritten = 0;     // lines written in the period
    uint32_t unLeftOut = 0;     // lines left out since the last written or reported one
    bool bLastAllowed = true;   // what the last Allow decided
  };
  const uint32_t m_unLines;
  const Clock::duration m_period;
  const size_t m_unCapacity;
  mutable boost::mutex m_mtx;
  boost::unordered_map<std::string, Window> m_mapWindows;
};
