// How every part of the program reports a failure: one message on standard
// output that begins with the program's name, then the end of the run.
//
// small ends with exit(1). A program that must end more than itself (small-mpi
// ends the whole MPI job) installs its own end with set_failure_end, and
// names its rank in prog_name, so the workload and the flush code report the
// same messages in both programs.
#pragma once

// What every message begins with, followed by ": ": the first command-line
// word, set by main before anything else ("small" where there is none).
// small-mpi makes it "NAME: rank R" once its rank is known.
extern const char* prog_name;

// Prints one message to standard output and ends the run through
// end_on_failure.
[[noreturn]] void fail(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Ends the run after a fatal failure's message has been printed: the end
// installed last, exit(1) by default. Standard output is flushed first only
// by an end that needs it; exit(1) flushes it by itself.
[[noreturn]] void end_on_failure();

// Replaces the end of a failed run. `end` must not return.
void set_failure_end(void (*end)());

// small's messages give an error as its number alone, as its design fixes
// them. small-mpi calls explain_errors once, before its first phase; from
// then on error_text gives the system's text for an error number,
// " (No space left on device)" for 28, and messages that name no file name
// theirs. Until then error_text gives "" and errors_explained false.
void explain_errors();
bool errors_explained();
const char* error_text(int error);
