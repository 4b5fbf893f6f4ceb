// The page cache of the test files, as small-mpi sees it between the phases:
// how many of their pages the kernel holds, and asking it to drop them.
//
// Every function works on test files 0 ... n-1 under the working directory,
// named by `names` as format_test_path of the workload names them; n of zero or
// below touches no file. Every open is read-only with O_NOFOLLOW and O_CLOEXEC,
// the last only so that a trace tells these opens from the phases' opens of the
// same files. Nothing here reads a file's data, so nothing here brings
// a page into the cache, and nothing here ends the run: a file that cannot
// be examined or dropped is marked, and the caller reports it.
#pragma once

#include <vector>

#include "workload/workload.h"

// A file whose pages could not be counted.
constexpr int kPagesNotKnown = -1;

// Counts, per file, the pages the page cache holds: opens it, maps its
// length with PROT_READ and asks mincore, then unmaps and closes it. A 0-byte
// file has no pages and is not mapped. A file that cannot be opened,
// examined or mapped, or one whose residency the kernel hides from this
// process (one it neither owns nor may write), gets kPagesNotKnown. Returns
// one entry per file, none where n <= 0.
std::vector<int> count_cached_pages(const TestNames& names, int n);

// Asks the kernel to drop each file's pages: opens it,
// posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), closes it. Clean pages (of a
// file written and forced to storage, or only read) are dropped at once;
// dirty ones would only be queued for writing. Returns, per file, whether
// the open and the advice succeeded.
std::vector<bool> drop_cached_pages(const TestNames& names, int n);

// True if the working directory is on a file system that keeps its files in
// memory only (tmpfs, ramfs): their pages stay cached whatever is asked.
bool on_memory_file_system();

// One rank's evidence around one step between two phases. A file counts as
// not known when either count could not be made or its drop failed; its
// pages are then left out of both sums, so that before and after cover the
// same files.
struct CacheEvidence {
  long long files = 0;      // files examined
  long long before = 0;     // their pages cached before the step
  long long after = 0;      // and after it
  long long not_known = 0;  // files left out of both sums
};

// Sums the counts of count_cached_pages before and after the step; dropped
// is drop_cached_pages's result, or empty where nothing was dropped. All
// given vectors hold one entry per file.
CacheEvidence sum_evidence(const std::vector<int>& before,
                           const std::vector<int>& after,
                           const std::vector<bool>& dropped);

// The evidence line of the step before a phase, totalled over all ranks:
//   "cache read: evict, 40000 files, 40000 pages cached before, 0 after\n"
// with ", N not known" before the line end where N > 0.
void print_cache_line(const char* phase, const char* mode,
                      const CacheEvidence& total);
