#pragma once

#include <functional>
#include <string>

// A rename, an unlink or a mkdir changes a directory, and that change reaches storage only when
// the directory itself is synced: without it a power cut can bring back a file that was removed
// (a delivered card record, sent again) or the old file that a rename replaced (a settings change
// acknowledged and then lost). Any thread.

// Opens the directory and syncs it. False (errno set) when it cannot be opened or synced: the
// change has happened in the running system but may not be on storage, and a failed sync may
// have lost it already, so a caller that must know takes it as not made. A file system that
// cannot sync a directory at all (EINVAL) counts as synced: it offers nothing more.
bool SyncDirectory(const std::string& strDirectory);
bool SyncDirectory(const std::string& strDirectory);

// The directory part of a file path ("a/b/c.ini" -> "a/b", "c.ini" -> ".", "/c.ini" -> "/").
std::string DirectoryOfPath(const std::string& strPath);

// For tests: fnObserver is called with each directory that SyncDirectory syncs (without a
// trailing "/"), on the caller's thread, just after the sync. An empty function removes it.
void SetDirectorySyncObserver(std::function<void(const std::string&)> fnObserver);
