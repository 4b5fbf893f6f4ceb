/*
 * Turns a Layout and a rank into tree names, file suffixes and the printed layout line, and parses
 * the directory count. With a shared tree the rank moves from the directory name to the file
 * suffix, so different ranks' files keep distinct paths in both layouts.
 */
#include "layout.h"

#include <cstdio>

std::string tree_of(const Layout& layout, int owner) {
  return layout.shared ? kSharedTree : "rank." + std::to_string(owner);
}

TestNames names_of(const Layout& layout, int owner) {
  TestNames names;
  names.dirs = layout.dirs;
  if (layout.shared) snprintf(names.suffix, sizeof names.suffix, ".%d", owner);
  return names;
}

bool makes_tree(const Layout& layout, int rank) {
  return !layout.shared || rank == 0;
}

std::string flush_directory(int rank) { return "rank." + std::to_string(rank); }

bool makes_flush_directory(const Layout& layout) { return layout.shared; }

std::string layout_line(const Layout& layout) {
  return std::string("layout: ") +
         (layout.shared ? "shared" : "a directory per rank") + ", " +
         std::to_string(layout.dirs) +
         (layout.dirs == 1 ? " directory\n" : " directories\n");
}

bool read_dir_count(const char* word, int* dirs) {
  long value = 0;
  const char* digit = word;
  for (; *digit >= '0' && *digit <= '9'; digit++) {
    value = value * 10 + (*digit - '0');
    // Checked after each digit, so that value cannot overflow however long the word is.
    if (value > kMaxDirCount) return false;
  }
  if (digit == word || *digit != '\0' || value < 1) return false;
  *dirs = int(value);
  return true;
}
