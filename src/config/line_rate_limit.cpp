/*
 * Limits log lines per key with one fixed window per key, kept in a map under m_mtx. Allow decides
 * each line and carries the count of suppressed lines into the next written one. Sweep reports and
 * drops windows whose period is over, so a long-lived limiter needs Sweep called now and then to
 * forget quiet keys. LastAllowed only reads a key's last decision, and Keys reports how many keys
 * are held.
 */
#include "config/line_rate_limit.h"

#include <algorithm>

// Clamped to 1, so a zero line count or capacity still lets each key's first line through and
// keeps one key.
CLineRateLimit::CLineRateLimit(uint32_t unLines, Clock::duration period, size_t unCapacity)
    : m_unLines(std::max<uint32_t>(1, unLines)),
      m_period(period),
      m_unCapacity(std::max<size_t>(1, unCapacity)) {}

bool CLineRateLimit::Allow(const std::string& strKey, Clock::time_point tmNow,
                           uint32_t* punLeftOut) {
  boost::mutex::scoped_lock lock(m_mtx);
  auto it = m_mapWindows.find(strKey);
  if (it == m_mapWindows.end()) {
    // Eviction is a linear scan for the smallest tmStart, so inserting at capacity costs one pass
    // over all keys.
    if (m_mapWindows.size() >= m_unCapacity) {
      auto itOldest = m_mapWindows.begin();
      for (auto itEntry = m_mapWindows.begin(); itEntry != m_mapWindows.end(); ++itEntry) {
        if (itEntry->second.tmStart < itOldest->second.tmStart) {
          itOldest = itEntry;
        }
      }
      m_mapWindows.erase(itOldest);
    }
    // The key's first line opens the period and counts as written, so unWritten starts at 1.
    Window& window = m_mapWindows[strKey];
    window.tmStart = tmNow;
    window.unWritten = 1;
    window.unLeftOut = 0;
    window.bLastAllowed = true;
    *punLeftOut = 0;
    return true;
  }
  Window& window = it->second;
  // The period restarts only with the key's next line after it ends; unLeftOut is kept so the
  // restart can report it. With unLines 1 and a 60 s period: line at 0 s written, lines at 10 s
  // and 20 s counted (unLeftOut 2), line at 61 s restarts the window and is written with
  // *punLeftOut = 2.
  if (tmNow - window.tmStart >= m_period) {
    window.tmStart = tmNow;
    window.unWritten = 0;
  }
  if (window.unWritten >= m_unLines) {
    // Saturates instead of wrapping back to 0.
    if (window.unLeftOut < UINT32_MAX) {
      ++window.unLeftOut;
    }
    window.bLastAllowed = false;
    return false;
  }
  window.bLastAllowed = true;
  ++window.unWritten;
  *punLeftOut = window.unLeftOut;
  window.unLeftOut = 0;
  return true;
}

std::vector<CLineRateLimit::LeftOut> CLineRateLimit::Sweep(Clock::time_point tmNow) {
  std::vector<LeftOut> arrLeftOut;
  boost::mutex::scoped_lock lock(m_mtx);
  for (auto it = m_mapWindows.begin(); it != m_mapWindows.end();) {
    Window& window = it->second;
    // Windows still inside their period are kept; only expired ones are reported and erased.
    if (tmNow - window.tmStart < m_period) {
      ++it;
      continue;
    }
    // A key that still sends starts a new period with its next line, which names the count
    // itself; one whose period has run out without a line has gone quiet: named here, forgotten.
    if (window.unLeftOut > 0) {
      arrLeftOut.push_back({it->first, window.unLeftOut});
    }
    it = m_mapWindows.erase(it);
  }
  return arrLeftOut;
}

bool CLineRateLimit::LastAllowed(const std::string& strKey) const {
  boost::mutex::scoped_lock lock(m_mtx);
  auto it = m_mapWindows.find(strKey);
  return it == m_mapWindows.end() || it->second.bLastAllowed;
}

size_t CLineRateLimit::Keys() const {
  boost::mutex::scoped_lock lock(m_mtx);
  return m_mapWindows.size();
}
