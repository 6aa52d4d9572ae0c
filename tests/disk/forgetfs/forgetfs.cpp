// A file system for tests that forgets what was never made durable, as a disk does when the
// power goes. Mounted over a backing directory, it passes every call through to that directory
// and keeps beside it what storage would hold after a power cut, under the rules a program may
// rely on and nothing more:
//   - a file's data once the file is synced (fsync, fdatasync);
//   - a new, renamed or removed name once its directory is synced.
// (A second name made by link is restored as a copy of the file.)
// On "restore" the backing directory goes back to that durable state: names never synced
// disappear or come back, data never synced is gone, and ("restore torn SEED") each file with
// unsynced data may keep a prefix of it cut at a 512-byte boundary, as a write in flight may
// leave it.
//
// It can also fail chosen calls: ENOSPC or EIO on the Nth write, fsync, rename or read, or on
// every such call from the Nth. An fsync that fails drops that file's unsynced data, as Linux
// does. And it can stop the world at a cut point: after the Nth call that changes the disk,
// every further call waits until the next restore.
//
//   cardgate-forgetfs BACKING MOUNTPOINT CONTROL_SOCKET [fuse options]
//
// Commands, one line each on the Unix socket CONTROL_SOCKET, each answered by one line:
//   count                      calls so far that change the disk (the cut points)
//   history                    those calls, one "N op path" per line, then "end"
//   cut N                      after the Nth changing call (counted from now), hold every call
//   frozen                     "yes" once a cut point has been reached, else "no"
//   fail OP ERRNO N [every]    OP write|fsync|rename|read, ERRNO ENOSPC|EIO: the Nth such
//                              call from now fails (every: and each one after it)
//   clear                      forget the failures set
//   restore [torn SEED]        back to the durable state; counts, failures and the cut reset
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What storage holds of one name in a directory.
struct DurableEntry {
  uint64_t unId = 0;  // the object it names (our own numbering, never reused)
  bool bDirectory = false;
  mode_t mode = 0644;
};

struct FailRule {
  std::string strOp;
  int nErrno = 0;
  uint64_t unNth = 0;  // counted from when the rule was set
  bool bEvery = false;
  uint64_t unSeen = 0;
};

std::mutex g_mtx;
std::condition_variable g_cv;
int g_nBacking = -1;  // the backing directory, opened before the mount hid it

// The live objects: the backing file system's inode numbers mapped to our own numbers. An inode
// number comes back for a new file once the old one is gone; ours do not.
std::map<ino_t, uint64_t> g_mapIds;
uint64_t g_unNextId = 1;
uint64_t g_unRootId = 0;
std::map<int, uint64_t> g_mapOpenFiles;  // descriptor -> object
std::map<int, uint64_t> g_mapOpenDirs;   // descriptor -> object

// The durable state.
std::map<uint64_t, std::string> g_mapData;                              // files
std::map<uint64_t, std::map<std::string, DurableEntry>> g_mapEntries;  // directories

uint64_t g_unCalls = 0;  // calls that change the disk
std::vector<std::string> g_arrHistory;
uint64_t g_unCutAfter = 0;  // 0: no cut armed
bool g_bFrozen = false;
uint64_t g_unGeneration = 0;  // bumped by each restore: held calls then fail
std::vector<FailRule> g_arrRules;

std::string Relative(const char* szPath) {
  std::string str = szPath[0] == '/' ? szPath + 1 : szPath;
  return str.empty() ? "." : str;
}

uint64_t IdOf(ino_t ino) {
  auto it = g_mapIds.find(ino);
  if (it != g_mapIds.end()) {
    return it->second;
  }
  const uint64_t unId = g_unNextId++;
  g_mapIds[ino] = unId;
  return unId;
}

bool ReadWhole(int nFd, std::string* pstr) {
  pstr->clear();
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(nFd, buf, sizeof(buf), off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    pstr->append(buf, static_cast<size_t>(n));
    off += n;
  }
}

bool WriteWhole(int nFd, const std::string& str) {
  if (::ftruncate(nFd, 0) != 0) {
    return false;
  }
  size_t unDone = 0;
  while (unDone < str.size()) {
    ssize_t n = ::pwrite(nFd, str.data() + unDone, str.size() - unDone,
                         static_cast<off_t>(unDone));
    if (n <= 0) {
      return false;
    }
    unDone += static_cast<size_t>(n);
  }
  return true;
}

// The file open as nFd opened once more for reading and writing, whatever its own mode.
int Reopen(int nFd) {
  const std::string strPath = "/proc/self/fd/" + std::to_string(nFd);
  return ::open(strPath.c_str(), O_RDWR | O_CLOEXEC);
}

// The current entries of the directory open as nFd, as storage would hold them once synced.
std::map<std::string, DurableEntry> ListDirectory(int nFd) {
  std::map<std::string, DurableEntry> mapList;
  int nCopy = ::openat(nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* pDir = nCopy >= 0 ? ::fdopendir(nCopy) : nullptr;
  if (pDir == nullptr) {
    if (nCopy >= 0) {
      ::close(nCopy);
    }
    return mapList;
  }
  while (struct dirent* pEnt = ::readdir(pDir)) {
    const std::string strName = pEnt->d_name;
    if (strName == "." || strName == "..") {
      continue;
    }
    struct stat st;
    if (::fstatat(nFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    DurableEntry entry;
    entry.unId = IdOf(st.st_ino);
    entry.bDirectory = S_ISDIR(st.st_mode);
    entry.mode = st.st_mode & 07777;
    mapList[strName] = entry;
  }
  ::closedir(pDir);
  return mapList;
}

// Takes the whole tree under nFd as durable (at the start, and after a restore).
void SnapshotTree(int nFd, uint64_t unId) {
  std::map<std::string, DurableEntry> mapList = ListDirectory(nFd);
  g_mapEntries[unId] = mapList;
  for (const auto& kv : mapList) {
    const int nChild = ::openat(nFd, kv.first.c_str(),
                                (kv.second.bDirectory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (nChild < 0) {
      continue;
    }
    if (kv.second.bDirectory) {
      SnapshotTree(nChild, kv.second.unId);
    } else {
      std::string strData;
      if (ReadWhole(nChild, &strData)) {
        g_mapData[kv.second.unId] = strData;
      }
    }
    ::close(nChild);
  }
}

void Snapshot() {
  g_mapIds.clear();
  g_mapData.clear();
  g_mapEntries.clear();
  struct stat st;
  (void)::fstat(g_nBacking, &st);
  g_unRootId = IdOf(st.st_ino);
  SnapshotTree(g_nBacking, g_unRootId);
}

void RemoveContents(int nFd) {
  std::map<std::string, DurableEntry> mapList = ListDirectory(nFd);
  for (const auto& kv : mapList) {
    if (kv.second.bDirectory) {
      int nChild = ::openat(nFd, kv.first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (nChild >= 0) {
        RemoveContents(nChild);
        ::close(nChild);
      }
      (void)::unlinkat(nFd, kv.first.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(nFd, kv.first.c_str(), 0);
    }
  }
}

// What a file holds after the cut: its durable data, or (torn) the live data up to a 512-byte
// boundary and the durable data after it.
std::string AfterCut(uint64_t unId, const std::string& strLive, std::mt19937* pRandom) {
  auto it = g_mapData.find(unId);
  const std::string strDurable = it == g_mapData.end() ? std::string() : it->second;
  if (pRandom == nullptr || strLive == strDurable) {
    return strDurable;
  }
  const size_t unBlocks = strLive.size() / 512 + 1;
  const size_t unKeep = std::min(strLive.size(), ((*pRandom)() % (unBlocks + 1)) * 512);
  std::string strTorn = strLive.substr(0, unKeep);
  if (strDurable.size() > unKeep) {
    strTorn += strDurable.substr(unKeep);
  }
  return strTorn;
}

// Builds the durable tree of directory unId under nFd. mapLive holds the live data of every
// object, read before the backing directory was emptied.
void RebuildTree(int nFd, uint64_t unId, const std::map<uint64_t, std::string>& mapLive,
                 std::mt19937* pRandom) {
  for (const auto& kv : g_mapEntries[unId]) {
    const DurableEntry& entry = kv.second;
    if (entry.bDirectory) {
      (void)::mkdirat(nFd, kv.first.c_str(), entry.mode);
      int nChild = ::openat(nFd, kv.first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (nChild >= 0) {
        RebuildTree(nChild, entry.unId, mapLive, pRandom);
        ::close(nChild);
      }
      continue;
    }
    auto itLive = mapLive.find(entry.unId);
    const std::string strData =
        AfterCut(entry.unId, itLive == mapLive.end() ? std::string() : itLive->second, pRandom);
    int nFile = ::openat(nFd, kv.first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         entry.mode);
    if (nFile >= 0) {
      (void)WriteWhole(nFile, strData);
      ::close(nFile);
    }
  }
}

void CollectLive(int nFd, std::map<uint64_t, std::string>* pmapLive) {
  for (const auto& kv : ListDirectory(nFd)) {
    const int nChild = ::openat(nFd, kv.first.c_str(),
                                (kv.second.bDirectory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (nChild < 0) {
      continue;
    }
    if (kv.second.bDirectory) {
      CollectLive(nChild, pmapLive);
    } else {
      (void)ReadWhole(nChild, &(*pmapLive)[kv.second.unId]);
    }
    ::close(nChild);
  }
}

void Restore(std::mt19937* pRandom) {
  std::map<uint64_t, std::string> mapLive;
  CollectLive(g_nBacking, &mapLive);
  for (const auto& kv : g_mapOpenFiles) {
    const int nFd = Reopen(kv.first);  // open, perhaps no longer named
    if (nFd >= 0) {
      (void)ReadWhole(nFd, &mapLive[kv.second]);
      ::close(nFd);
    }
  }
  RemoveContents(g_nBacking);
  RebuildTree(g_nBacking, g_unRootId, mapLive, pRandom);
  Snapshot();
  g_unCalls = 0;
  g_arrHistory.clear();
  g_unCutAfter = 0;
  g_bFrozen = false;
  g_arrRules.clear();
  ++g_unGeneration;
  g_cv.notify_all();
}

// Entry to every call: waits while the world is stopped at a cut point. False: the call must
// fail (a restore came while it waited).
bool Enter(std::unique_lock<std::mutex>& lock) {
  if (!g_bFrozen) {
    return true;
  }
  const uint64_t unGeneration = g_unGeneration;
  g_cv.wait(lock, [&] { return !g_bFrozen || g_unGeneration != unGeneration; });
  return g_unGeneration == unGeneration;
}

// A failure set for this call: 0 or the errno to return.
int Injected(const char* szOp) {
  for (FailRule& rule : g_arrRules) {
    if (rule.strOp != szOp) {
      continue;
    }
    ++rule.unSeen;
    if (rule.unSeen == rule.unNth || (rule.bEvery && rule.unSeen > rule.unNth)) {
      return rule.nErrno;
    }
  }
  return 0;
}

// A call that changes the disk was made: count it, and stop the world at the cut point.
void Changed(const char* szOp, const char* szPath) {
  ++g_unCalls;
  if (g_arrHistory.size() < 1000000) {
    g_arrHistory.push_back(std::to_string(g_unCalls) + " " + szOp + " " + szPath);
  }
  if (g_unCutAfter != 0 && g_unCalls >= g_unCutAfter) {
    g_bFrozen = true;
  }
}

int Errno(int nResult) { return nResult < 0 ? -errno : nResult; }

// An object's name is about to go (unlink, rename over it): when it was the last name of a
// closed file, its inode number may come back for a new file, which must get a new object.
void Forgetting(const std::string& strRel) {
  struct stat st;
  if (::fstatat(g_nBacking, strRel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(st.st_mode) || st.st_nlink <= 1)) {
    bool bOpen = false;
    const auto it = g_mapIds.find(st.st_ino);
    for (const auto& kv : g_mapOpenFiles) {
      bOpen = bOpen || (it != g_mapIds.end() && kv.second == it->second);
    }
    if (!bOpen && it != g_mapIds.end()) {
      g_mapIds.erase(it);
    }
  }
}

// ---- the calls ----

void* Init(struct fuse_conn_info*, struct fuse_config* pConfig) {
  pConfig->use_ino = 0;
  pConfig->entry_timeout = 0;
  pConfig->attr_timeout = 0;
  pConfig->negative_timeout = 0;
  pConfig->direct_io = 1;  // every write reaches this process, none waits in the page cache
  pConfig->kernel_cache = 0;
  return nullptr;
}

int GetAttr(const char* szPath, struct stat* pst, struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  if (pInfo != nullptr) {
    return Errno(::fstat(static_cast<int>(pInfo->fh), pst));
  }
  return Errno(::fstatat(g_nBacking, Relative(szPath).c_str(), pst, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char* szPath, char* szBuffer, size_t unSize) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  ssize_t n = ::readlinkat(g_nBacking, Relative(szPath).c_str(), szBuffer, unSize - 1);
  if (n < 0) {
    return -errno;
  }
  szBuffer[n] = '\0';
  return 0;
}

int MakeDir(const char* szPath, mode_t mode) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  const int nResult = Errno(::mkdirat(g_nBacking, Relative(szPath).c_str(), mode));
  Changed("mkdir", szPath);
  return nResult;
}

int Unlink(const char* szPath) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  const std::string strRel = Relative(szPath);
  Forgetting(strRel);
  const int nResult = Errno(::unlinkat(g_nBacking, strRel.c_str(), 0));
  Changed("unlink", szPath);
  return nResult;
}

int RemoveDir(const char* szPath) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  const std::string strRel = Relative(szPath);
  Forgetting(strRel);
  const int nResult = Errno(::unlinkat(g_nBacking, strRel.c_str(), AT_REMOVEDIR));
  Changed("rmdir", szPath);
  return nResult;
}

int Rename(const char* szFrom, const char* szTo, unsigned int unFlags) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  if (unFlags != 0) {
    return -EINVAL;
  }
  if (const int nErrno = Injected("rename")) {
    Changed("rename-failed", szFrom);
    return -nErrno;
  }
  const std::string strTo = Relative(szTo);
  Forgetting(strTo);
  const int nResult = Errno(::renameat(g_nBacking, Relative(szFrom).c_str(), g_nBacking,
                                       strTo.c_str()));
  Changed("rename", (std::string(szFrom) + " " + szTo).c_str());
  return nResult;
}

int Link(const char* szFrom, const char* szTo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  const int nResult = Errno(::linkat(g_nBacking, Relative(szFrom).c_str(), g_nBacking,
                                     Relative(szTo).c_str(), 0));
  Changed("link", (std::string(szFrom) + " " + szTo).c_str());
  return nResult;
}

int ChangeMode(const char* szPath, mode_t mode, struct fuse_file_info*) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  return Errno(::fchmodat(g_nBacking, Relative(szPath).c_str(), mode, 0));
}

int Truncate(const char* szPath, off_t size, struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  int nResult = 0;
  if (pInfo != nullptr) {
    nResult = Errno(::ftruncate(static_cast<int>(pInfo->fh), size));
  } else {
    int nFd = ::openat(g_nBacking, Relative(szPath).c_str(), O_WRONLY | O_CLOEXEC);
    nResult = nFd < 0 ? -errno : Errno(::ftruncate(nFd, size));
    if (nFd >= 0) {
      ::close(nFd);
    }
  }
  Changed("truncate", szPath);
  return nResult;
}

int SetTimes(const char* szPath, const struct timespec tv[2], struct fuse_file_info*) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  return Errno(::utimensat(g_nBacking, Relative(szPath).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int OpenFile(const char* szPath, int nFlags, mode_t mode, struct fuse_file_info* pInfo,
             bool bCreate) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  const int nFd = ::openat(g_nBacking, Relative(szPath).c_str(), nFlags | O_CLOEXEC, mode);
  if (nFd < 0) {
    return -errno;
  }
  struct stat st;
  (void)::fstat(nFd, &st);
  g_mapOpenFiles[nFd] = IdOf(st.st_ino);
  pInfo->fh = static_cast<uint64_t>(nFd);
  pInfo->direct_io = 1;
  if (bCreate || (nFlags & O_TRUNC) != 0) {
    Changed(bCreate ? "create" : "open-truncate", szPath);
  }
  return 0;
}

int Open(const char* szPath, struct fuse_file_info* pInfo) {
  return OpenFile(szPath, pInfo->flags, 0, pInfo, false);
}

int Create(const char* szPath, mode_t mode, struct fuse_file_info* pInfo) {
  return OpenFile(szPath, pInfo->flags | O_CREAT, mode, pInfo, true);
}

int Read(const char*, char* pBuffer, size_t unSize, off_t off, struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  if (const int nErrno = Injected("read")) {
    return -nErrno;
  }
  return static_cast<int>(
      Errno(static_cast<int>(::pread(static_cast<int>(pInfo->fh), pBuffer, unSize, off))));
}

int Write(const char* szPath, const char* pData, size_t unSize, off_t off,
          struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  if (const int nErrno = Injected("write")) {
    Changed("write-failed", szPath);
    return -nErrno;
  }
  const int nResult =
      Errno(static_cast<int>(::pwrite(static_cast<int>(pInfo->fh), pData, unSize, off)));
  Changed("write", szPath);
  return nResult;
}

int StatFs(const char*, struct statvfs* pst) {
  std::unique_lock<std::mutex> lock(g_mtx);
  return Errno(::fstatvfs(g_nBacking, pst));
}

int Release(const char*, struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  const int nFd = static_cast<int>(pInfo->fh);
  g_mapOpenFiles.erase(nFd);
  ::close(nFd);
  return 0;
}

int Fsync(const char* szPath, int, struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  const uint64_t unId = g_mapOpenFiles[static_cast<int>(pInfo->fh)];
  const int nFd = Reopen(static_cast<int>(pInfo->fh));
  if (nFd < 0) {
    return -EIO;
  }
  if (const int nErrno = Injected("fsync")) {
    // The unsynced data is dropped: the file holds what storage holds.
    auto it = g_mapData.find(unId);
    (void)WriteWhole(nFd, it == g_mapData.end() ? std::string() : it->second);
    ::close(nFd);
    Changed("fsync-failed", szPath);
    return -nErrno;
  }
  std::string strData;
  const bool bRead = ReadWhole(nFd, &strData);
  ::close(nFd);
  if (!bRead) {
    return -EIO;
  }
  g_mapData[unId] = strData;
  Changed("fsync", szPath);
  return 0;
}

int OpenDir(const char* szPath, struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  const int nFd = ::openat(g_nBacking, Relative(szPath).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) {
    return -errno;
  }
  struct stat st;
  (void)::fstat(nFd, &st);
  g_mapOpenDirs[nFd] = IdOf(st.st_ino);
  pInfo->fh = static_cast<uint64_t>(nFd);
  return 0;
}

int ReadDir(const char*, void* pBuffer, fuse_fill_dir_t fnFill, off_t, struct fuse_file_info* pInfo,
            enum fuse_readdir_flags) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  (void)fnFill(pBuffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  (void)fnFill(pBuffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& kv : ListDirectory(static_cast<int>(pInfo->fh))) {
    (void)fnFill(pBuffer, kv.first.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int ReleaseDir(const char*, struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  const int nFd = static_cast<int>(pInfo->fh);
  g_mapOpenDirs.erase(nFd);
  ::close(nFd);
  return 0;
}

int FsyncDir(const char* szPath, int, struct fuse_file_info* pInfo) {
  std::unique_lock<std::mutex> lock(g_mtx);
  if (!Enter(lock)) {
    return -EIO;
  }
  if (const int nErrno = Injected("fsync")) {
    Changed("fsyncdir-failed", szPath);
    return -nErrno;
  }
  const int nFd = static_cast<int>(pInfo->fh);
  const uint64_t unId = g_mapOpenDirs[nFd];
  std::map<std::string, DurableEntry> mapList = ListDirectory(nFd);
  // A directory named here for the first time is durable with no entries yet.
  for (const auto& kv : mapList) {
    if (kv.second.bDirectory && g_mapEntries.count(kv.second.unId) == 0) {
      g_mapEntries[kv.second.unId];
    }
  }
  g_mapEntries[unId] = mapList;
  Changed("fsyncdir", szPath);
  return 0;
}

// ---- the control socket ----

std::string Command(const std::string& strLine) {
  std::istringstream in(strLine);
  std::string strWord;
  in >> strWord;
  std::lock_guard<std::mutex> lock(g_mtx);
  if (strWord == "count") {
    return std::to_string(g_unCalls);
  }
  if (strWord == "history") {
    std::string strOut;
    for (const std::string& strCall : g_arrHistory) {
      strOut += strCall + "\n";
    }
    return strOut + "end";
  }
  if (strWord == "cut") {
    uint64_t unN = 0;
    in >> unN;
    g_unCutAfter = unN == 0 ? 0 : g_unCalls + unN;
    return "ok";
  }
  if (strWord == "frozen") {
    return g_bFrozen ? "yes" : "no";
  }
  if (strWord == "fail") {
    FailRule rule;
    std::string strErrno, strEvery;
    in >> rule.strOp >> strErrno >> rule.unNth >> strEvery;
    rule.nErrno = strErrno == "ENOSPC" ? ENOSPC : strErrno == "EIO" ? EIO : 0;
    rule.bEvery = strEvery == "every";
    if (rule.nErrno == 0 || rule.unNth == 0 ||
        (rule.strOp != "write" && rule.strOp != "fsync" && rule.strOp != "rename" &&
         rule.strOp != "read")) {
      return "error: fail write|fsync|rename|read ENOSPC|EIO N [every]";
    }
    g_arrRules.push_back(rule);
    return "ok";
  }
  if (strWord == "clear") {
    g_arrRules.clear();
    return "ok";
  }
  if (strWord == "restore") {
    std::string strTorn;
    unsigned long ulSeed = 0;
    in >> strTorn >> ulSeed;
    std::mt19937 random(static_cast<std::mt19937::result_type>(ulSeed));
    Restore(strTorn == "torn" ? &random : nullptr);
    return "ok";
  }
  return "error: unknown command";
}

void ServeControl(int nListen) {
  for (;;) {
    int nFd = ::accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nFd < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    std::string strLine;
    char c = 0;
    while (::read(nFd, &c, 1) == 1) {
      if (c != '\n') {
        strLine += c;
        continue;
      }
      const std::string strAnswer = Command(strLine) + "\n";
      if (::write(nFd, strAnswer.data(), strAnswer.size()) < 0) {
        break;
      }
      strLine.clear();
    }
    ::close(nFd);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL_SOCKET [fuse options]\n",
                 argv[0]);
    return 2;
  }
  g_nBacking = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_nBacking < 0) {
    std::perror(argv[1]);
    return 1;
  }
  Snapshot();
  const int nListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[3]) >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "control socket path too long\n");
    return 1;
  }
  std::strcpy(addr.sun_path, argv[3]);
  (void)::unlink(argv[3]);
  if (nListen < 0 || ::bind(nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(nListen, 4) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  std::thread(ServeControl, nListen).detach();

  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mkdir = MakeDir;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDir;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChangeMode;
  ops.truncate = Truncate;
  ops.utimens = SetTimes;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FsyncDir;
  // fuse_main takes the mount point and the options; the backing and control paths are ours.
  std::vector<char*> arrArgs = {argv[0], argv[2], const_cast<char*>("-f")};
  for (int i = 4; i < argc; ++i) {
    arrArgs.push_back(argv[i]);
  }
  return fuse_main(static_cast<int>(arrArgs.size()), arrArgs.data(), &ops, nullptr);
}
