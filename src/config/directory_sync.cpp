/*
 * Makes a directory's entry changes (renames, unlinks, creations) durable by opening the directory
 * itself and calling fsync on it. SyncDirectory first normalises the path, then, whether or not
 * the open or sync worked, hands the normalised name to an optional observer function. That
 * observer lives in a mutex-guarded global that SetDirectorySyncObserver replaces. DirectoryOfPath
 * turns a file path into the directory to pass in.
 */
#include "config/directory_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace {

std::mutex g_mtxObserver;  // guards g_fnObserver
std::function<void(const std::string&)> g_fnObserver;

}  // namespace

bool SyncDirectory(const std::string& strDirectory) {
  std::string strDir = strDirectory;
  // Trailing slashes go but a lone "/" stays: "a/b//" becomes "a/b", "/" stays "/", and "" becomes
  // ".".
  while (strDir.size() > 1 && strDir.back() == '/') {
    strDir.pop_back();
  }
  if (strDir.empty()) {
    strDir = ".";
  }
  bool bSynced = false;
  const int nFd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd >= 0) {
    bSynced = ::fsync(nFd) == 0 || errno == EINVAL;
    const int nError = errno;
    ::close(nFd);
    errno = nError;
  }
  std::function<void(const std::string&)> fnObserver;
  {
    std::lock_guard<std::mutex> lock(g_mtxObserver);
    // Copied under the lock and called outside it: g_mtxObserver is not recursive, so an observer
    // that called SetDirectorySyncObserver while the lock was held would deadlock.
    fnObserver = g_fnObserver;
  }
  if (fnObserver) {
    // The observer may change errno, which callers read after a false return.
    const int nError = errno;
    fnObserver(strDir);
    errno = nError;
  }
  return bSynced;
}

std::string DirectoryOfPath(const std::string& strPath) {
  const size_t unSlash = strPath.rfind('/');
  if (unSlash == std::string::npos) {
    return ".";
  }
  return unSlash == 0 ? std::string("/") : strPath.substr(0, unSlash);
}

void SetDirectorySyncObserver(std::function<void(const std::string&)> fnObserver) {
  std::lock_guard<std::mutex> lock(g_mtxObserver);
  g_fnObserver = std::move(fnObserver);
}
