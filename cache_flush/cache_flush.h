// The cache-flush scratch file: written once before the phases, then read
// from start to end between them, so the test files just written or read
// are pushed out of the operating system's file cache by other data.
//
// Needs prog_name and kFlushFileName from the workload header.
#pragma once

// The flush file is kFlushBlocks blocks of kFlushBlockBytes, about 1.6 GB.
constexpr int kFlushBlockBytes = 16384;
constexpr int kFlushBlocks = 100000;
// Every byte written to the flush file.
constexpr unsigned char kFlushFillByte = 0xC5;

// Creates (or truncates) the flush file, mode 0700, and writes kFlushBlocks
// blocks to it, one call each; short writes are accepted. The file is not
// forced to storage. If it cannot be created, prints its message without a
// line end and ends with status 1. If a write fails, prints its message
// with the error text, removes the flush file and ends with status 1.
void create_flush_file();

// One flush pass: opens the flush file read-only and makes exactly
// kFlushBlocks reads of kFlushBlockBytes, even past its end. A failed open
// or read prints its message and ends with status 1.
void flush_cache();
