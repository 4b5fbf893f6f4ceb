// The cache-flush scratch file: written once before the phases, then read
// from start to end between them, so the test files just written or read
// are pushed out of the operating system's file cache by other data.
//
// Failures are reported through failure/failure.h.
#pragma once

// The flush file's name: relative, so it lies in the working directory
// beside the test tree. clean_dir of the workload removes it at the end.
constexpr const char kFlushFileName[] = "FLUSH_TMP";

// The flush file is kFlushBlocks blocks of kFlushBlockBytes, about 1.6 GB.
constexpr int kFlushBlockBytes = 16384;
constexpr int kFlushBlocks = 100000;
// Every byte written to the flush file.
constexpr unsigned char kFlushFillByte = 0xC5;

// Creates (or truncates) the flush file, mode 0700, and writes kFlushBlocks
// blocks to it, one call each; short writes are accepted. The file is not
// forced to storage. If it cannot be created, prints its message with the
// system's text for the error in parentheses and a line end, and ends the
// run through fail. If a write fails, prints the same message with the
// error's text, removes the flush file and ends the run through
// end_on_failure.
void create_flush_file();

// One flush pass: opens the flush file read-only and makes exactly
// kFlushBlocks reads of kFlushBlockBytes, even past its end. A failed open
// or read prints its message and ends the run through fail.
void flush_cache();
