// Where small-mpi's test files lie: the two layouts as plain values, the
// tree and the names of any rank's files, who makes and removes the trees,
// and the line that says the layout.
//
// A directory per rank (the default): rank R's files lie in the tree
// "rank.R" under the working directory, file I at "d<I mod K>/g<I>", as
// small names them. Shared (--shared): every rank's files lie in one tree,
// "shared", rank R's file I at "d<I mod K>/g<I>.R", so that file I of every
// rank is in the same directory and, in lock step, all ranks work in the
// same directory at the same time. K is the count of directories (--dirs,
// 1 ... kMaxDirCount, small's 100 by default), d0 ... d<K-1> in each tree.
#pragma once

#include <string>

#include "workload/workload.h"

struct Layout {
  bool shared = false;
  int dirs = kDirCount;
};

// The shared tree's name.
constexpr char kSharedTree[] = "shared";

// The tree under the working directory that holds rank `owner`'s files.
std::string tree_of(const Layout& layout, int owner);

// How rank `owner`'s files are named in their tree.
TestNames names_of(const Layout& layout, int owner);

// True if rank `rank` makes the tree tree_of(layout, rank) with its
// directories before the first phase, and removes them at the end: in a
// directory per rank every rank its own, in shared rank 0 alone. The
// caller puts a barrier of all ranks between the making and the first
// entry of any other rank, and between the last phase and the removal.
bool makes_tree(const Layout& layout, int rank);

// Where a node's flushing rank keeps its flush file when no --flush-dir
// is given: "rank.R". In a directory per rank that is its tree; in shared,
// a directory beside the shared tree that the flushing rank makes and
// removes (makes_flush_directory), so that the flushers of several nodes
// on one shared file system never meet.
std::string flush_directory(int rank);
bool makes_flush_directory(const Layout& layout);

// The line that says the layout, first of rank 0's output:
//   "layout: a directory per rank, 100 directories\n"
//   "layout: shared, 100 directories\n", "layout: shared, 1 directory\n"
std::string layout_line(const Layout& layout);

// Reads a --dirs value: true, with *dirs set, for a whole number of decimal
// digits from 1 to kMaxDirCount and nothing else; false for any other word
// ("0", "-3", "x", "100001", "5x", "").
bool read_dir_count(const char* word, int* dirs);
