#include "decodelog/decode_log_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "config/directory_sync.h"
#include "config/run_log.h"
#include "decodelog/spool_record.h"
#include "metrics/gateway_metrics.h"

namespace {

constexpr const char kFunction[] = "SamvDecodeLogQueue";
constexpr const char kRecordSuffix[] = ".rec";
constexpr const char kTempSuffix[] = ".tmp";

// Writes all bytes; false with errno set.
bool WriteAll(int nFd, const uint8_t* pData, size_t unSize) {
  while (unSize > 0) {
    ssize_t n = ::write(nFd, pData, unSize);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    pData += n;
    unSize -= static_cast<size_t>(n);
  }
  return true;
}

// What became of reading a record's file.
enum class FileRead {
  Ok,       // its bytes are in the buffer (whether they make a record is another question)
  Vanished, // it no longer exists
  Passing,  // it cannot be read now for a cause that passes (no free descriptor, no memory)
  Failed,   // the storage failed to give its bytes (EIO): reading again gives the same
};

FileRead ReadFailure(int nError) {
  switch (nError) {
    case ENOENT:
      return FileRead::Vanished;
    case EIO:
    case EISDIR:
    case ENXIO:
      return FileRead::Failed;
    default:
      // EMFILE, ENFILE, ENOMEM, EAGAIN, EINTR, and EACCES, which an operator can mend: the
      // record is not damaged by any of them.
      return FileRead::Passing;
  }
}

FileRead ReadWholeFile(const std::string& strPath, std::vector<uint8_t>* pOut, int* pnError,
                       struct stat* pStat = nullptr) {
  pOut->clear();
  *pnError = 0;
  int nFd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) {
    *pnError = errno;
    return ReadFailure(*pnError);
  }
  if (pStat != nullptr && ::fstat(nFd, pStat) != 0) {
    std::memset(pStat, 0, sizeof(*pStat));
    pStat->st_mtime = UnixNowS();
  }
  uint8_t buf[1024];
  for (;;) {
    ssize_t n = ::read(nFd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *pnError = errno;
      ::close(nFd);
      return ReadFailure(*pnError);
    }
    if (n == 0) {
      ::close(nFd);
      return FileRead::Ok;
    }
    if (pOut->size() + static_cast<size_t>(n) > kSpoolMaxFileSize) {
      // Longer than any record: read no further, the length check refuses it.
      pOut->insert(pOut->end(), buf, buf + n);
      ::close(nFd);
      return FileRead::Ok;
    }
    pOut->insert(pOut->end(), buf, buf + n);
  }
}

// A directory made here is synced into its parent: without that a power cut could take the
// new directory, with every record synced into it, away.
bool MakeDirectory(const std::string& strPath) {
  if (::mkdir(strPath.c_str(), 0755) != 0) {
    return errno == EEXIST;
  }
  if (!SyncDirectory(DirectoryOfPath(strPath))) {
    const int nError = errno;
    ::rmdir(strPath.c_str());
    errno = nError;
    return false;
  }
  return true;
}

// "0000000000000001.rec" -> 1; false for any other name.
bool ParseRecordName(const char* szName, const char* szSuffix, uint64_t* punSeq) {
  const size_t unSuffix = std::strlen(szSuffix);
  if (std::strlen(szName) != 16 + unSuffix || std::strcmp(szName + 16, szSuffix) != 0) {
    return false;
  }
  uint64_t unSeq = 0;
  for (int i = 0; i < 16; ++i) {
    char c = szName[i];
    unSeq <<= 4;
    if (c >= '0' && c <= '9') {
      unSeq |= static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unSeq |= static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
  }
  *punSeq = unSeq;
  return unSeq != 0;
}

// A capture time as the transaction identifier keeps it: to 100 µs.
boost::posix_time::ptime IdentifierTime(const boost::posix_time::ptime& tm) {
  return tm - boost::posix_time::microseconds(tm.time_of_day().total_microseconds() % 100);
}

}  // namespace

const uint32_t CDecodeLogQueue::kMemoryRecordBytes = sizeof(DecodeLogRecord);

uint64_t CDecodeLogQueue::DiskBytes(uint64_t unSize, uint64_t unBlocks512, uint64_t unBlockSize) {
  if (unBlockSize == 0) {
    unBlockSize = 1;
  }
  const uint64_t unRounded = (unSize + unBlockSize - 1) / unBlockSize * unBlockSize;
  return std::max(unBlocks512 * 512u, unRounded);
}

uint64_t CDecodeLogQueue::FileDiskBytes(const struct stat& st) const {
  return DiskBytes(static_cast<uint64_t>(std::max<off_t>(0, st.st_size)),
                   static_cast<uint64_t>(std::max<blkcnt_t>(0, st.st_blocks)), m_unBlockSize);
}

CDecodeLogQueue::CDecodeLogQueue() : m_unMaxBytes(16u * 1024u * 1024u) {}

CDecodeLogQueue::~CDecodeLogQueue() = default;

std::string CDecodeLogQueue::FilePath(uint64_t unSeq, const char* szSuffix) const {
  char szName[32] = {0};
  std::snprintf(szName, sizeof(szName), "%016" PRIx64 "%s", unSeq, szSuffix);
  return m_strDirectory + szName;
}

void CDecodeLogQueue::Open(const std::string& strDirectory, uint64_t unMaxBytes) {
  m_unMaxBytes = unMaxBytes < sizeof(DecodeLogRecord) ? sizeof(DecodeLogRecord) : unMaxBytes;
  m_bDurable = false;
  m_strDirectory.clear();
  if (strDirectory.empty()) {
    WriteLogF("FUNCTION %s  LINE %d no spool directory: card records are kept in memory only",
              kFunction, __LINE__);
    return;
  }
  std::string strDir = strDirectory;
  if (strDir.back() != '/') {
    strDir += '/';
  }
  // Every parent but the root must exist; the spool itself is made here.
  std::string strProbe = strDir + ".probe";
  bool bUsable = MakeDirectory(strDir.substr(0, strDir.size() - 1));
  int nError = errno;
  if (bUsable) {
    int nFd = ::open(strProbe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    nError = errno;
    bUsable = nFd >= 0;
    if (bUsable) {
      ::close(nFd);
      ::unlink(strProbe.c_str());
    }
  }
  if (!bUsable) {
    WriteLogF("FUNCTION %s  LINE %d spool directory %s cannot be used (%s): card records are "
              "kept in memory only",
              kFunction, __LINE__, strDir.c_str(), std::strerror(nError));
    return;
  }
  m_strDirectory = strDir;
  struct statvfs stFs;
  if (::statvfs(strDir.c_str(), &stFs) == 0 && stFs.f_frsize > 0) {
    m_unBlockSize = stFs.f_frsize;
  }
  // What was set aside before counts first, so that it goes before any queued record.
  LoadSetAside();
  LoadSpool();
  // New records are numbered after every loaded one from here on.
  m_bDurable = true;
}

void CDecodeLogQueue::LoadSetAside() {
  struct Found {
    SetAsideFile file;
    int64_t nModifiedS = 0;  // a move keeps it: when the record was stored
  };
  std::vector<Found> arrFound;
  for (const char* szSubdirectory : {"rejected", "bad"}) {
    DIR* pDir = ::opendir((m_strDirectory + szSubdirectory).c_str());
    if (pDir == nullptr) {
      continue;
    }
    while (struct dirent* pEntry = ::readdir(pDir)) {
      const std::string strName = std::string(szSubdirectory) + "/" + pEntry->d_name;
      struct stat st;
      if (::lstat((m_strDirectory + strName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      Found found;
      found.file.strName = strName;
      found.file.unBytes = FileDiskBytes(st);
      found.nModifiedS = static_cast<int64_t>(st.st_mtime);
      arrFound.push_back(std::move(found));
    }
    ::closedir(pDir);
  }
  std::sort(arrFound.begin(), arrFound.end(), [](const Found& a, const Found& b) {
    return a.nModifiedS != b.nModifiedS ? a.nModifiedS < b.nModifiedS
                                        : a.file.strName < b.file.strName;
  });
  boost::mutex::scoped_lock lock(m_mtx);
  for (Found& found : arrFound) {
    m_unSetAsideBytes += found.file.unBytes;
    m_arrSetAside.push_back(std::move(found.file));
  }
}

void CDecodeLogQueue::LoadSpool() {
  std::vector<uint64_t> arrSeq;
  DIR* pDir = ::opendir(m_strDirectory.c_str());
  if (pDir == nullptr) {
    return;
  }
  while (struct dirent* pEntry = ::readdir(pDir)) {
    uint64_t unSeq = 0;
    if (ParseRecordName(pEntry->d_name, kRecordSuffix, &unSeq)) {
      arrSeq.push_back(unSeq);
    } else if (ParseRecordName(pEntry->d_name, kTempSuffix, &unSeq)) {
      // A write that never reached its rename: its answer was never relayed.
      ::unlink((m_strDirectory + pEntry->d_name).c_str());
    }
  }
  ::closedir(pDir);
  std::sort(arrSeq.begin(), arrSeq.end());
  std::vector<uint8_t> arrFile;
  std::unique_ptr<DecodeLogRecord> upScratch(new DecodeLogRecord);
  DecodeLogRecord* pScratch = upScratch.get();
  size_t unLoaded = 0;
  for (uint64_t unSeq : arrSeq) {
    if (unSeq >= m_unNextSeq.load()) {
      m_unNextSeq = unSeq + 1;
    }
    struct stat stFile;
    std::memset(&stFile, 0, sizeof(stFile));
    int nError = 0;
    const FileRead eRead = ReadWholeFile(FilePath(unSeq, kRecordSuffix), &arrFile, &nError,
                                         &stFile);
    if (eRead == FileRead::Vanished) {
      continue;
    }
    if (eRead == FileRead::Failed) {
      SetAside(unSeq, "bad", std::string("read error: ") + std::strerror(nError));
      continue;
    }
    bool bRead = eRead == FileRead::Ok;
    if (!bRead) {
      // Not readable now (no descriptor to spare, say): queued unread, in its place, and read
      // when its turn comes. Its size and age come from the directory, which needs no descriptor.
      if (::stat(FilePath(unSeq, kRecordSuffix).c_str(), &stFile) != 0) {
        continue;
      }
      NoteReadShortage(FilePath(unSeq, kRecordSuffix), nError);
    } else {
      const SpoolRecordStatus eStatus = DecodeSpoolRecord(arrFile.data(), arrFile.size(), pScratch);
      if (eStatus != SpoolRecordStatus::Ok) {
        SetAside(unSeq, "bad", SpoolRecordStatusText(eStatus));
        continue;
      }
    }
    const int64_t nStoredS =
        SteadyNowS() - std::max<int64_t>(0, UnixNowS() - static_cast<int64_t>(stFile.st_mtime));
    const uint32_t unDiskBytes = static_cast<uint32_t>(
        std::min<uint64_t>(FileDiskBytes(stFile), UINT32_MAX));
    boost::mutex::scoped_lock lock(m_mtx);
    boost::posix_time::ptime tmDecode;
    if (bRead && GetDecodeTime(*pScratch, &tmDecode) &&
        (m_tmLastStamp.is_special() || tmDecode > m_tmLastStamp)) {
      // New records keep clear of the identifiers of these.
      m_tmLastStamp = IdentifierTime(tmDecode);
    }
    MakeRoomLocked(unDiskBytes);
    Entry entry;
    entry.unBytes = unDiskBytes;
    entry.nStoredS = nStoredS;
    m_arrQueue.emplace_back(unSeq, std::move(entry));
    m_unBytes += unDiskBytes;
    ++m_unSpooled;
    ++unLoaded;
  }
  WriteLogF("FUNCTION %s  LINE %d spool %s: %u card records queued from earlier runs", kFunction,
            __LINE__, m_strDirectory.c_str(), static_cast<unsigned>(unLoaded));
}

bool CDecodeLogQueue::WriteFile(uint64_t unSeq, const std::vector<uint8_t>& arrFile,
                                uint64_t* punDiskBytes) {
  const std::string strTemp = FilePath(unSeq, kTempSuffix);
  const std::string strFile = FilePath(unSeq, kRecordSuffix);
  int nFd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed fsync may have dropped the data already: the file is never synced again and taken
  // as written. The record stays in memory, and is written anew, as a new file, later.
  bool bOk = nFd >= 0 && WriteAll(nFd, arrFile.data(), arrFile.size()) && ::fsync(nFd) == 0;
  int nError = errno;
  const char* szStep = "";
  // After the flush the blocks are allocated: what the file takes on the disk from now on.
  struct stat st;
  *punDiskBytes = bOk && ::fstat(nFd, &st) == 0 ? FileDiskBytes(st)
                                                : DiskBytes(arrFile.size(), 0, m_unBlockSize);
  if (nFd >= 0) {
    bOk = ::close(nFd) == 0 && bOk;
  }
  if (bOk && ::rename(strTemp.c_str(), strFile.c_str()) != 0) {
    nError = errno;
    bOk = false;
  }
  if (bOk && !SyncDirectory(m_strDirectory)) {
    // The name may not reach storage: a power cut could lose a record whose reader was
    // answered. The file goes; the record is kept in memory like any the spool cannot take.
    nError = errno;
    szStep = "directory sync: ";
    bOk = false;
    ::unlink(strFile.c_str());
  }
  if (!bOk) {
    ::unlink(strTemp.c_str());
    m_nWriteError.store(nError);
    // Once per spell of failures (a full disk fails every record), not once per record.
    if (!m_bWriteFailing.exchange(true)) {
      WriteLogF("FUNCTION %s  LINE %d spool write failed (%s%s): the card record is kept in "
                "memory",
                kFunction, __LINE__, szStep, std::strerror(nError));
      GatewayMetrics().NoteError(std::string("spool write failed (") + szStep +
                                 std::strerror(nError) + "): card records are kept in memory");
    }
    return false;
  }
  m_nWriteError.store(0);
  if (m_bWriteFailing.exchange(false)) {
    WriteLogF("FUNCTION %s  LINE %d spool writes again: card records are kept in files",
              kFunction, __LINE__);
  }
  return true;
}

size_t CDecodeLogQueue::SpoolHeldRecords(size_t unMax) {
  size_t unWritten = 0;
  while (m_bDurable.load() && unWritten < unMax) {
    uint64_t unSeq = 0;
    DecodeLogRecord record;
    {
      boost::mutex::scoped_lock lock(m_mtx);
      if (m_arrQueue.size() + m_unTaken == m_unSpooled) {
        break;  // every record is in its file: nothing to look for
      }
      for (const auto& item : m_arrQueue) {
        if (item.second.upRecord) {
          unSeq = item.first;
          record = *item.second.upRecord;
          break;
        }
      }
    }
    if (unSeq == 0) {
      break;
    }
    const std::vector<uint8_t> arrFile = EncodeSpoolRecord(record);
    uint64_t unDiskBytes = 0;
    if (!WriteFile(unSeq, arrFile, &unDiskBytes)) {
      break;
    }
    bool bKept = false;
    {
      boost::mutex::scoped_lock lock(m_mtx);
      for (auto& item : m_arrQueue) {
        if (item.first == unSeq && item.second.upRecord) {
          m_unBytes = m_unBytes - item.second.unBytes + unDiskBytes;
          item.second.unBytes = static_cast<uint32_t>(unDiskBytes);
          item.second.upRecord.reset();
          ++m_unSpooled;
          bKept = true;
          break;
        }
      }
    }
    if (!bKept) {
      RemoveFile(unSeq);  // dropped or taken meanwhile: the file is not its copy
      continue;
    }
    ++unWritten;
  }
  if (unWritten > 0) {
    WriteLogF("FUNCTION %s  LINE %d %u card records kept in memory are in files again",
              kFunction, __LINE__, static_cast<unsigned>(unWritten));
  }
  return unWritten;
}

void CDecodeLogQueue::RemoveFile(uint64_t unSeq, bool bSync) {
  ::unlink(FilePath(unSeq, kRecordSuffix).c_str());
  if (bSync) {
    (void)SyncDirectory(m_strDirectory);  // best effort, as every sync here
  }
}

void CDecodeLogQueue::SetAside(uint64_t unSeq, const char* szSubdirectory,
                               const std::string& strWhy) {
  const std::string strTarget = m_strDirectory + szSubdirectory;
  const std::string strFrom = FilePath(unSeq, kRecordSuffix);
  const std::string strBase = strFrom.substr(m_strDirectory.size());
  // Never over a file set aside before (a spool emptied by hand numbers its records anew): the
  // name gets ".1", ".2", ... until it is free.
  std::string strName = strBase;
  struct stat st;
  for (unsigned unTry = 1; ::lstat((strTarget + "/" + strName).c_str(), &st) == 0; ++unTry) {
    strName = strBase + "." + std::to_string(unTry);
  }
  if (MakeDirectory(strTarget) && ::rename(strFrom.c_str(), (strTarget + "/" + strName).c_str()) == 0) {
    // Both ends of the move: a power cut must find the file in the subdirectory and no longer
    // in the queue, or a record set aside would be queued (and sent) again.
    (void)SyncDirectory(strTarget);
    (void)SyncDirectory(m_strDirectory);
    WriteLogF("FUNCTION %s  LINE %d card record %s set aside in %s/ (%s)", kFunction, __LINE__,
              strName.c_str(), szSubdirectory, strWhy.c_str());
    // It still takes its room in the spool: newer records may claim it.
    if (::lstat((strTarget + "/" + strName).c_str(), &st) == 0) {
      SetAsideFile file;
      file.strName = std::string(szSubdirectory) + "/" + strName;
      file.unBytes = FileDiskBytes(st);
      boost::mutex::scoped_lock lock(m_mtx);
      m_unSetAsideBytes += file.unBytes;
      m_arrSetAside.push_back(std::move(file));
    }
  } else {
    int nError = errno;
    ::unlink(strFrom.c_str());
    (void)SyncDirectory(m_strDirectory);
    WriteLogF("FUNCTION %s  LINE %d card record %s (%s) could not be moved to %s/ (%s): removed",
              kFunction, __LINE__, strName.c_str(), strWhy.c_str(), szSubdirectory,
              std::strerror(nError));
  }
}

void CDecodeLogQueue::MakeRoomLocked(uint32_t unIncoming) {
  // Set-aside files first: a record that can still be delivered is worth more than one the log
  // server refused or that cannot be read.
  while (!m_arrSetAside.empty() && m_unBytes + m_unSetAsideBytes + unIncoming > m_unMaxBytes) {
    const SetAsideFile file = std::move(m_arrSetAside.front());
    m_arrSetAside.pop_front();
    m_unSetAsideBytes -= file.unBytes;
    // Not synced under the lock: a removed file that a power cut brings back goes next time.
    const bool bRemoved = ::unlink((m_strDirectory + file.strName).c_str()) == 0 || errno == ENOENT;
    const int nError = errno;
    const uint64_t unRemoved = ++m_unSetAsideRemoved;
    if (bRemoved) {
      WriteLogF("FUNCTION %s  LINE %d spool full (%" PRIu64 " bytes): the oldest set-aside file "
                "%s was removed, %" PRIu64 " removed so far",
                kFunction, __LINE__, m_unMaxBytes, file.strName.c_str(), unRemoved);
    } else {
      WriteLogF("FUNCTION %s  LINE %d spool full (%" PRIu64 " bytes): the oldest set-aside file "
                "%s could not be removed (%s), %" PRIu64 " removed so far",
                kFunction, __LINE__, m_unMaxBytes, file.strName.c_str(), std::strerror(nError),
                unRemoved);
    }
  }
  while (!m_arrQueue.empty() && m_unBytes + m_unSetAsideBytes + unIncoming > m_unMaxBytes) {
    std::pair<uint64_t, Entry>& head = m_arrQueue.front();
    m_unBytes -= head.second.unBytes;
    if (!head.second.upRecord) {
      // Not synced under the lock: a dropped record that a power cut brings back is only
      // delivered after all.
      RemoveFile(head.first, false);
      --m_unSpooled;
    }
    m_arrQueue.pop_front();
    const uint64_t unDropped = ++m_unDropped;
    WriteLogF("FUNCTION %s  LINE %d card record queue full (%" PRIu64 " bytes): the oldest record "
              "was dropped, %" PRIu64 " dropped so far",
              kFunction, __LINE__, m_unMaxBytes, unDropped);
    GatewayMetrics().NoteError("card record queue full: the oldest record was dropped");
  }
}

void CDecodeLogQueue::StampLocked(DecodeLogRecord* pRecord) {
  namespace pt = boost::posix_time;
  pt::ptime tm;
  const bool bHasTime = GetDecodeTime(*pRecord, &tm);
  if (!bHasTime) {
    tm = LocalTimeNow();
  }
  const pt::ptime tmStamp = IdentifierTime(tm);
  if (!m_tmLastStamp.is_special() && tmStamp <= m_tmLastStamp &&
      m_tmLastStamp - tmStamp < pt::seconds(1)) {
    m_tmLastStamp += pt::microseconds(100);
    SetDecodeTime(pRecord, m_tmLastStamp);
    return;
  }
  m_tmLastStamp = tmStamp;
  if (!bHasTime) {
    SetDecodeTime(pRecord, tm);
  }
}

uint64_t CDecodeLogQueue::Prepare(const DecodeLogRecord& recordIn) {
  const uint64_t unSeq = m_unNextSeq.fetch_add(1);
  DecodeLogRecord record = recordIn;
  {
    boost::mutex::scoped_lock lock(m_mtx);
    StampLocked(&record);
  }
  Entry entry;
  entry.nStoredS = SteadyNowS();
  bool bInFile = false;
  if (m_bDurable.load()) {
    std::vector<uint8_t> arrFile = EncodeSpoolRecord(record);
    uint64_t unDiskBytes = 0;
    bInFile = WriteFile(unSeq, arrFile, &unDiskBytes);
    entry.unBytes = static_cast<uint32_t>(unDiskBytes);
  }
  if (!bInFile) {
    entry.upRecord.reset(new (std::nothrow) DecodeLogRecord(record));
    if (!entry.upRecord) {
      WriteLogF("FUNCTION %s  LINE %d no memory for a card record: it is lost", kFunction,
                __LINE__);
      return 0;
    }
    // In memory a record costs its whole structure, whatever its answer's length.
    entry.unBytes = kMemoryRecordBytes;
  }
  boost::mutex::scoped_lock lock(m_mtx);
  MakeRoomLocked(entry.unBytes);
  m_unBytes += entry.unBytes;
  m_mapOut.emplace(unSeq, std::move(entry));
  return unSeq;
}

void CDecodeLogQueue::Commit(uint64_t unTicket) {
  boost::mutex::scoped_lock lock(m_mtx);
  auto it = m_mapOut.find(unTicket);
  if (it == m_mapOut.end() || it->second.bTaken) {
    return;
  }
  if (!it->second.upRecord) {
    ++m_unSpooled;
  }
  m_arrQueue.emplace_back(unTicket, std::move(it->second));
  m_mapOut.erase(it);
}

void CDecodeLogQueue::Withdraw(uint64_t unTicket) {
  bool bFile = false;
  {
    boost::mutex::scoped_lock lock(m_mtx);
    auto it = m_mapOut.find(unTicket);
    if (it == m_mapOut.end() || it->second.bTaken) {
      return;
    }
    bFile = !it->second.upRecord;
    m_unBytes -= it->second.unBytes;
    m_mapOut.erase(it);
  }
  if (bFile) {
    RemoveFile(unTicket);
  }
}

bool CDecodeLogQueue::Rewrite(uint64_t unTicket, const DecodeLogRecord& recordIn) {
  bool bInFile = false;
  DecodeLogRecord record = recordIn;
  {
    boost::mutex::scoped_lock lock(m_mtx);
    auto it = m_mapOut.find(unTicket);
    if (it == m_mapOut.end() || it->second.bTaken) {
      return false;
    }
    // A prepared version was never sent: the version that will be gets its own identifier.
    StampLocked(&record);
    if (it->second.upRecord) {
      *it->second.upRecord = record;
      return true;
    }
    bInFile = true;
  }
  // A prepared record is its capture's alone until it is committed: the file is written outside
  // the lock, by rename over the old version.
  std::vector<uint8_t> arrFile = EncodeSpoolRecord(record);
  uint64_t unDiskBytes = 0;
  if (!bInFile || !WriteFile(unTicket, arrFile, &unDiskBytes)) {
    return false;
  }
  boost::mutex::scoped_lock lock(m_mtx);
  auto it = m_mapOut.find(unTicket);
  if (it != m_mapOut.end()) {
    m_unBytes = m_unBytes - it->second.unBytes + unDiskBytes;
    it->second.unBytes = static_cast<uint32_t>(unDiskBytes);
  }
  return true;
}

bool CDecodeLogQueue::Push(const DecodeLogRecord& record) {
  uint64_t unTicket = Prepare(record);
  Commit(unTicket);
  return unTicket != 0;
}

bool CDecodeLogQueue::Take(uint64_t* punTicket, DecodeLogRecord* pRecord) {
  std::vector<uint8_t> arrFile;
  for (;;) {
    uint64_t unSeq = 0;
    {
      boost::mutex::scoped_lock lock(m_mtx);
      if (m_arrQueue.empty()) {
        return false;
      }
      if (m_bReadShortage && std::chrono::steady_clock::now() < m_tmReadAgain) {
        return false;  // the head waits in its place until the pause is over
      }
      unSeq = m_arrQueue.front().first;
      Entry& entry = m_arrQueue.front().second;
      entry.bTaken = true;
      if (entry.upRecord) {
        *pRecord = *entry.upRecord;
      }
      const bool bInMemory = static_cast<bool>(entry.upRecord);
      m_mapOut.emplace(unSeq, std::move(entry));
      m_arrQueue.pop_front();
      ++m_unTaken;
      if (bInMemory) {
        *punTicket = unSeq;
        return true;
      }
    }
    // Until the record is handed out, whatever ends this (an exception from the allocator
    // included) puts it back at the head, where it was.
    struct Guard {
      CDecodeLogQueue& queue;
      uint64_t unSeq;
      ~Guard() {
        if (unSeq != 0) {
          queue.ReturnToHead(unSeq);
        }
      }
    } guard{*this, unSeq};
    int nError = 0;
    const FileRead eRead = ReadWholeFile(FilePath(unSeq, kRecordSuffix), &arrFile, &nError);
    if (eRead == FileRead::Passing) {
      NoteReadShortage(FilePath(unSeq, kRecordSuffix), nError);
      return false;  // the guard puts it back at the head
    }
    if (eRead == FileRead::Ok) {
      EndReadShortage();
      const SpoolRecordStatus eStatus = DecodeSpoolRecord(arrFile.data(), arrFile.size(), pRecord);
      if (eStatus == SpoolRecordStatus::Ok) {
        guard.unSeq = 0;
        *punTicket = unSeq;
        return true;
      }
      ReleaseTaken(unSeq);
      guard.unSeq = 0;
      SetAside(unSeq, "bad", SpoolRecordStatusText(eStatus));
      continue;
    }
    ReleaseTaken(unSeq);
    guard.unSeq = 0;
    if (eRead == FileRead::Vanished) {
      WriteLogF("FUNCTION %s  LINE %d card record %s has vanished from the spool: it leaves the "
                "queue",
                kFunction, __LINE__, FilePath(unSeq, kRecordSuffix).c_str());
      (void)SyncDirectory(m_strDirectory);
    } else {
      SetAside(unSeq, "bad", std::string("read error: ") + std::strerror(nError));
    }
  }
}

void CDecodeLogQueue::ReturnToHead(uint64_t unSeq) {
  boost::mutex::scoped_lock lock(m_mtx);
  auto it = m_mapOut.find(unSeq);
  if (it == m_mapOut.end() || !it->second.bTaken) {
    return;
  }
  it->second.bTaken = false;
  --m_unTaken;
  m_arrQueue.emplace_front(unSeq, std::move(it->second));
  m_mapOut.erase(it);
}

void CDecodeLogQueue::ReleaseTaken(uint64_t unSeq) {
  boost::mutex::scoped_lock lock(m_mtx);
  Entry gone;
  (void)ReleaseTakenLocked(unSeq, &gone);
}

void CDecodeLogQueue::NoteReadShortage(const std::string& strPath, int nError) {
  bool bNewSpell = false;
  {
    boost::mutex::scoped_lock lock(m_mtx);
    m_tmReadAgain = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadPauseMs);
    bNewSpell = !m_bReadShortage;
    m_bReadShortage = true;
  }
  if (bNewSpell) {
    m_unReadShortages.fetch_add(1);
    WriteLogF("FUNCTION %s  LINE %d spool file %s cannot be read for now (%s): the card records "
              "wait in their place and are tried again",
              kFunction, __LINE__, strPath.c_str(), std::strerror(nError));
    GatewayMetrics().NoteError(std::string("spool files cannot be read for now (") +
                               std::strerror(nError) + "): card records wait");
  }
}

void CDecodeLogQueue::EndReadShortage() {
  {
    boost::mutex::scoped_lock lock(m_mtx);
    if (!m_bReadShortage) {
      return;
    }
    m_bReadShortage = false;
  }
  WriteLogF("FUNCTION %s  LINE %d spool files can be read again", kFunction, __LINE__);
}

bool CDecodeLogQueue::ReleaseTakenLocked(uint64_t unTicket, Entry* pEntry) {
  auto it = m_mapOut.find(unTicket);
  if (it == m_mapOut.end() || !it->second.bTaken) {
    return false;
  }
  *pEntry = std::move(it->second);
  m_mapOut.erase(it);
  m_unBytes -= pEntry->unBytes;
  --m_unTaken;
  if (!pEntry->upRecord) {
    --m_unSpooled;
  }
  return true;
}

void CDecodeLogQueue::Delivered(uint64_t unTicket) { Discard(unTicket); }

void CDecodeLogQueue::Discard(uint64_t unTicket) {
  Entry entry;
  {
    boost::mutex::scoped_lock lock(m_mtx);
    if (!ReleaseTakenLocked(unTicket, &entry)) {
      return;
    }
  }
  if (!entry.upRecord) {
    RemoveFile(unTicket);
  }
}

bool CDecodeLogQueue::DiscardOneInMemory() {
  boost::mutex::scoped_lock lock(m_mtx);
  if (m_arrQueue.size() + m_unTaken == m_unSpooled) {
    return false;  // every record is in a file
  }
  for (auto it = m_arrQueue.begin(); it != m_arrQueue.end(); ++it) {
    if (it->second.upRecord) {
      m_unBytes -= it->second.unBytes;
      m_arrQueue.erase(it);
      return true;
    }
  }
  return false;
}

void CDecodeLogQueue::Reject(uint64_t unTicket) {
  Entry entry;
  {
    boost::mutex::scoped_lock lock(m_mtx);
    if (!ReleaseTakenLocked(unTicket, &entry)) {
      return;
    }
  }
  if (!entry.upRecord) {
    SetAside(unTicket, "rejected", "refused by the log server");
  }
}

void CDecodeLogQueue::PutBack(uint64_t unTicket) {
  boost::mutex::scoped_lock lock(m_mtx);
  auto it = m_mapOut.find(unTicket);
  if (it == m_mapOut.end() || !it->second.bTaken) {
    return;
  }
  it->second.bTaken = false;
  --m_unTaken;
  m_arrQueue.emplace_back(unTicket, std::move(it->second));
  m_mapOut.erase(it);
}

size_t CDecodeLogQueue::Size() const {
  boost::mutex::scoped_lock lock(m_mtx);
  return m_arrQueue.size() + m_unTaken;
}

CDecodeLogQueue::Figures CDecodeLogQueue::GetFigures() const {
  Figures figures;
  const int64_t nNow = SteadyNowS();
  boost::mutex::scoped_lock lock(m_mtx);
  figures.unQueued = m_arrQueue.size() + m_unTaken;
  figures.unSpooled = m_unSpooled;
  figures.unBytes = m_unBytes;
  figures.unSetAsideFiles = m_arrSetAside.size();
  figures.unSetAsideBytes = m_unSetAsideBytes;
  // Records put back go to the tail, so the oldest may be anywhere.
  auto consider = [&figures, nNow](const Entry& entry) {
    figures.nOldestAgeS = std::max(figures.nOldestAgeS, std::max<int64_t>(0, nNow - entry.nStoredS));
  };
  for (const auto& item : m_arrQueue) {
    consider(item.second);
  }
  if (m_unTaken > 0) {
    for (const auto& item : m_mapOut) {
      if (item.second.bTaken) {
        consider(item.second);
      }
    }
  }
  return figures;
}

size_t CDecodeLogQueue::Spooled() const {
  boost::mutex::scoped_lock lock(m_mtx);
  return m_unSpooled;
}
