/*
 * Runs parse_options over tables of command lines and compares the outcome and the fields of
 * Options with those in the row. A row that should be accepted must give Parsed::kRun before its
 * fields are looked at; a refused one is checked by its outcome and the text in `refused`. The
 * rows are const and parse adds a word to its list, so the loops work on a copy, which must live
 * until the last check because the options point into it. One test leaves the parser aside and
 * measures the columns of the help text.
 */
#include "options/options.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs parse_options over "small-mpi" and the words; `words` must outlive
// what the options point to.
Parsed parse(std::vector<std::string>* words, Options* options) {
  // The program name goes in before any pointer is taken: an insertion moves the strings, and
  // pointers taken earlier would be left dangling. The caller's list keeps the extra word
  // afterwards.
  words->insert(words->begin(), "small-mpi");
  std::vector<char*> argv;
  // The pointers go straight into the caller's strings, so the loop needs references; a copy of
  // each word would die at the end of its turn. The argv array itself ends with this function,
  // while the words live on.
  for (std::string& word : *words) argv.push_back(&word[0]);
  // The list ends in a null pointer as main's argv does, and the null is not counted: for "10"
  // "100" the count passed is 3 and the array holds 4 pointers.
  argv.push_back(nullptr);
  return parse_options(int(words->size()), argv.data(), options);
}

// Labels a failing row with its command line. An empty word shows as two blanks in a row, and a
// row with no words as "words:" alone.
std::string shown(const std::vector<std::string>& words) {
  std::string text = "words:";
  for (const std::string& word : words) text += " " + word;
  return text;
}

constexpr CacheMode kEvict = CacheMode::kEvict;
constexpr CacheMode kFlushFile = CacheMode::kFlushFile;
constexpr CacheMode kWarm = CacheMode::kWarm;

// These refusals list the accepted words and do not quote the one given, so one constant serves
// "cold", "Evict" and the empty word alike.
const char kCacheRefused[] = "--cache must be evict, flush-file or warm";
const char kSyncRefused[] = "--sync must be per-file, phase or none";
const char kProfileRefused[] = "--profile must be easy or hard";

}  // namespace

// The two numbers stay text as typed: "0100" keeps its zero, and "-5" is taken as a number
// although it begins with a dash.
TEST(ParseOptions, TakesOptionsThenTheTwoNumbers) {
  static const struct {
    std::vector<std::string> words;
    const char* flush_dir;
    CacheMode cache;
    // The shift is the one number converted here, so different spellings meet in one value: "+2"
    // gives 2, and "007" gives 7.
    int shift;
    const char* ranks_csv;
    const char* num_files;
    const char* file_size;
  } cases[] = {
      {{"10", "100"}, nullptr, kEvict, 0, nullptr, "10", "100"},
      {{"-5", "0100"}, nullptr, kEvict, 0, nullptr, "-5", "0100"},
      {{"--no-flush", "10", "100"}, nullptr, kWarm, 0, nullptr, "10", "100"},
      {{"--cache", "warm", "1", "2"}, nullptr, kWarm, 0, nullptr, "1", "2"},
      {{"--cache", "flush-file", "1", "2"},
       nullptr,
       kFlushFile,
       0,
       nullptr,
       "1",
       "2"},
      {{"--cache", "warm", "--cache", "evict", "1", "2"},
       nullptr,
       kEvict,
       0,
       nullptr,
       "1",
       "2"},
      // --flush-dir alone selects the flush file; a mode given anywhere
      // wins over it, and the last mode counts.
      {{"--flush-dir", "/local", "--shift", "4", "--ranks-csv", "r.csv", "1",
        "2"},
       "/local",
       kFlushFile,
       4,
       "r.csv",
       "1",
       "2"},
      {{"--flush-dir", "d", "--no-flush", "1", "2"},
       "d",
       kWarm,
       0,
       nullptr,
       "1",
       "2"},
      {{"--cache", "evict", "--flush-dir", "d", "1", "2"},
       "d",
       kEvict,
       0,
       nullptr,
       "1",
       "2"},
      {{"--no-flush", "--cache", "flush-file", "1", "2"},
       nullptr,
       kFlushFile,
       0,
       nullptr,
       "1",
       "2"},
      // The last one counts; K saturates as the numbers do.
      {{"--shift", "1", "--shift", "-3", "1", "2"},
       nullptr,
       kEvict,
       -3,
       nullptr,
       "1",
       "2"},
      {{"--shift", "+2", "1", "2"}, nullptr, kEvict, 2, nullptr, "1", "2"},
      {{"--shift", "007", "1", "2"}, nullptr, kEvict, 7, nullptr, "1", "2"},
      {{"--shift", "99999999999", "1", "2"},
       nullptr,
       kEvict,
       INT_MAX,
       nullptr,
       "1",
       "2"},
      {{"--shift", "-99999999999", "1", "2"},
       nullptr,
       kEvict,
       INT_MIN,
       nullptr,
       "1",
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    // The row is copied because parse puts the program name into the list it is given, and the row
    // is const.
    std::vector<std::string> words = c.words;
    // Fresh options for each row, so that a field left unset shows its default and not what the
    // row before put there.
    Options options;
    // ASSERT leaves the whole test at the first row that is not accepted, as the fields are of no
    // use then. The EXPECT lines below let the other fields and rows still be checked.
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    // STREQ compares the characters and takes null pointers: null equals null but differs from an
    // empty string, so an option that was not given is told from one given as "".
    EXPECT_STREQ(options.flush_dir, c.flush_dir);
    EXPECT_EQ(options.cache, c.cache);
    EXPECT_EQ(options.shift, c.shift);
    EXPECT_STREQ(options.ranks_csv, c.ranks_csv);
    EXPECT_STREQ(options.num_files, c.num_files);
    EXPECT_STREQ(options.file_size, c.file_size);
  }
}

// An option with a value takes the next word as it stands. In the last row "--latency" is
// therefore the name of the CSV file, and `latency` is true because a CSV was asked for, not
// because of that word.
TEST(ParseOptions, LatencyAndItsCsv) {
  static const struct {
    std::vector<std::string> words;
    bool latency;
    const char* latency_csv;
    const char* num_files;
  } cases[] = {
      {{"10", "100"}, false, nullptr, "10"},
      {{"--latency", "10", "100"}, true, nullptr, "10"},
      // The CSV needs the times: it implies --latency.
      {{"--latency-csv", "l.csv", "10", "100"}, true, "l.csv", "10"},
      {{"--latency-csv", "a", "--no-flush", "--latency-csv", "b", "-5", "1"},
       true,
       "b",
       "-5"},
      {{"--latency-csv", "--latency", "10", "100"}, true, "--latency", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    EXPECT_EQ(options.latency, c.latency);
    EXPECT_STREQ(options.latency_csv, c.latency_csv);
    EXPECT_STREQ(options.num_files, c.num_files);
  }
}

// Covers the outcomes other than kRun. An option takes its value before the numbers are counted:
// in "--shift 1 2" the 1 is the shift, one number is left, and the result is kUsage. A value
// joined by "=" is not split off, so "--shift=1" is unknown as a whole word.
TEST(ParseOptions, RefusesAnyOtherFormNamingWhatItCan) {
  static const struct {
    std::vector<std::string> words;
    Parsed parsed;
    // What `refused` holds depends on the outcome: the option's name for kNeedsValue, the word as
    // typed for kUnknownOption, a whole sentence for kBadValue, and null for kUsage and kHelp.
    const char* refused;
  } cases[] = {
      {{}, Parsed::kUsage, nullptr},
      {{"10"}, Parsed::kUsage, nullptr},
      {{"10", "100", "x"}, Parsed::kUsage, nullptr},
      {{"--no-flush", "10"}, Parsed::kUsage, nullptr},
      // Options come first: after the numbers a word is one too many.
      {{"10", "100", "--no-flush"}, Parsed::kUsage, nullptr},
      {{"10", "100", "--bogus"}, Parsed::kUsage, nullptr},
      {{"--shift"}, Parsed::kNeedsValue, "--shift"},
      {{"--cache"}, Parsed::kNeedsValue, "--cache"},
      {{"--shift", "1", "2"}, Parsed::kUsage, nullptr},
      {{"--ranks-csv", "r.csv", "10"}, Parsed::kUsage, nullptr},
      {{"--latency-csv"}, Parsed::kNeedsValue, "--latency-csv"},
      {{"--latency-csv", "l.csv", "10"}, Parsed::kUsage, nullptr},
      {{"--no-flush", "--flush-dir"}, Parsed::kNeedsValue, "--flush-dir"},
      {{"--ranks-csv"}, Parsed::kNeedsValue, "--ranks-csv"},
      {{"10", "100", "--latency"}, Parsed::kUsage, nullptr},
      {{"--latency=1", "10", "100"}, Parsed::kUnknownOption, "--latency=1"},
      {{"--bogus", "10", "100"}, Parsed::kUnknownOption, "--bogus"},
      {{"--shift=1", "10", "100"}, Parsed::kUnknownOption, "--shift=1"},
      {{"--no-flush", "--", "10", "100"}, Parsed::kUnknownOption, "--"},
      {{"--cache", "cold", "10", "100"}, Parsed::kBadValue, kCacheRefused},
      {{"--cache", "Evict", "10", "100"}, Parsed::kBadValue, kCacheRefused},
      {{"--cache", "", "10", "100"}, Parsed::kBadValue, kCacheRefused},
      {{"--sync", "x", "10", "100"}, Parsed::kBadValue, kSyncRefused},
      {{"--sync", "Phase", "10", "100"}, Parsed::kBadValue, kSyncRefused},
      {{"--sync", "", "10", "100"}, Parsed::kBadValue, kSyncRefused},
      {{"--sync"}, Parsed::kNeedsValue, "--sync"},
      {{"--profile", "x", "10", "100"}, Parsed::kBadValue, kProfileRefused},
      {{"--profile", "io500", "10", "100"}, Parsed::kBadValue, kProfileRefused},
      {{"--profile", "easy", "10"}, Parsed::kUsage, nullptr},
      // --help wins wherever it comes among the options.
      {{"--help"}, Parsed::kHelp, nullptr},
      {{"--shift", "1", "--help", "10"}, Parsed::kHelp, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    // EXPECT is enough here, because `refused` has a defined value in all of these outcomes, null
    // included, and can be compared even when the outcome is wrong.
    EXPECT_EQ(parse(&words, &options), c.parsed);
    EXPECT_STREQ(options.refused, c.refused);
  }
}

// Without --dirs the count is 100. The number is read as decimal, so "0012" is 12 and not octal
// 10, and the last one given counts. Repeating a flag such as --verify leaves it on and does not
// toggle it.
TEST(ParseOptions, LayoutAndVerify) {
  static const struct {
    std::vector<std::string> words;
    bool shared;
    int dirs;
    bool verify;
  } cases[] = {
      {{"10", "100"}, false, 100, false},
      {{"--shared", "10", "100"}, true, 100, false},
      {{"--dirs", "1", "--shared", "10", "100"}, true, 1, false},
      {{"--dirs", "100000", "--verify", "10", "100"}, false, 100000, true},
      {{"--dirs", "7", "--dirs", "0012", "10", "100"}, false, 12, false},
      {{"--verify", "--shared", "--verify", "10", "100"}, true, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    EXPECT_EQ(options.layout.shared, c.shared);
    EXPECT_EQ(options.layout.dirs, c.dirs);
    EXPECT_EQ(options.verify, c.verify);
    // Shows that the flags took no word as a value: had --shared swallowed the "10" after it, the
    // first number would be another word.
    EXPECT_STREQ(options.num_files, "10");
  }
}

TEST(ParseOptions, RefusesADirCountOutOfRangeFirst) {
  // The refusal names the bound the check holds to.
  const std::string dirs =
      "--dirs must be a whole number from 1 to " + std::to_string(kMaxDirCount);
  // Refused where it stands, before the numbers are looked at.
  static const char* const values[] = {
      "0", "-3", "x", "100001", "5x", "", "+5", " 5", "99999999999999999999"};
  // With a single number in the list, a count of the numbers would end in kUsage, so kBadValue
  // proves that the directory count is judged first. The literal "100001" is refused only while
  // kMaxDirCount is below it: raise the constant and this row must change, though the expected
  // text follows by itself.
  for (const char* value : values) {
    SCOPED_TRACE(value);
    std::vector<std::string> words = {"--dirs", value, "10"};
    Options options;
    EXPECT_EQ(parse(&words, &options), Parsed::kBadValue);
    EXPECT_EQ(options.refused, dirs);
  }
}

// The first row gives the defaults: no stonewall (0), an interval of 0.1 s and a stall limit of 10
// s. Digits may be missing on one side of the point, as in ".5" and "7.". In the last row
// "--stall" is the name of the timeline file, so the stall limit stays 10.
TEST(ParseOptions, TheLongPhaseOptionsTakeDecimalSeconds) {
  static const struct {
    std::vector<std::string> words;
    double stonewall;
    const char* timeline;
    double interval;
    double stall;
  } cases[] = {
      {{"10", "100"}, 0, nullptr, 0.1, 10},
      {{"--stonewall", "30", "10", "100"}, 30, nullptr, 0.1, 10},
      {{"--stonewall", "0.25", "--stonewall", ".5", "10", "100"},
       0.5,
       nullptr,
       0.1,
       10},
      {{"--stonewall", "7.", "10", "100"}, 7, nullptr, 0.1, 10},
      {{"--timeline", "t.csv", "--interval", "0.01", "10", "100"},
       0,
       "t.csv",
       0.01,
       10},
      {{"--interval", "0.001", "10", "100"}, 0, nullptr, 0.001, 10},
      {{"--stall", "0", "10", "100"}, 0, nullptr, 0.1, 0},
      {{"--stall", "1.5", "--interval", "2", "10", "100"}, 0, nullptr, 2, 1.5},
      {{"--timeline", "--stall", "10", "100"}, 0, "--stall", 0.1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    // DOUBLE_EQ allows a difference of a few units in the last place, so the parser need not round
    // a decimal such as 0.01 exactly as the compiler rounds the literal.
    EXPECT_DOUBLE_EQ(options.stonewall, c.stonewall);
    EXPECT_STREQ(options.timeline, c.timeline);
    EXPECT_DOUBLE_EQ(options.interval, c.interval);
    EXPECT_DOUBLE_EQ(options.stall, c.stall);
  }
}

// The whole word has to be one optional sign and then decimal digits. A sign alone, two signs,
// blanks on either side, a fraction and a hexadecimal form are refused, where a conversion that
// stops at the first odd character would read "2x" as 2.
TEST(ParseOptions, RefusesAShiftThatIsNoWholeNumber) {
  const char* shift = "--shift must be a whole number, such as 4 or -1";
  // The value is the next word, whatever it looks like.
  for (const char* value : {"abc", "", "-", "+", "2x", "x2", " 4", "4 ",
                            "--no-flush", "1.5", "+-1", "0x10"}) {
    // The quotes keep the empty word and the blanks in " 4" and "4 " visible in a failure message.
    SCOPED_TRACE(std::string("--shift '") + value + "'");
    std::vector<std::string> words = {"--shift", value, "10", "100"};
    Options options;
    // "--no-flush" is also a bad value here and not an option with the shift missing: kNeedsValue
    // is for an option that is the last word.
    EXPECT_EQ(parse(&words, &options), Parsed::kBadValue);
    EXPECT_STREQ(options.refused, shift);
  }
}

// Seconds are digits with at most one point. Forms that strtod would take, such as "1e3", "inf",
// "+5" and " 5", are refused, and so is a zero stonewall however it is written. A stall of 0 is
// accepted elsewhere, so its rows here are a negative number and an empty word.
TEST(ParseOptions, RefusesSecondsOutOfRangeNamingTheOption) {
  const char* stonewall = "--stonewall must be a number of seconds above 0";
  // The refusal names the least interval the check takes.
  char least[32];
  // %g drops trailing zeros, so 0.001 is written "0.001", where std::to_string would give
  // "0.001000" and the text would not match.
  snprintf(least, sizeof least, "%g", kLeastIntervalSeconds);
  const std::string interval_text =
      std::string("--interval must be a decimal number of seconds, ") + least +
      " or more";
  // Points into interval_text, which must stay alive and unchanged as long as the rows are in use.
  const char* interval = interval_text.c_str();
  const char* stall =
      "--stall must be a number of seconds, 0 to turn the watch off";
  // Not static, unlike the other tables: its rows hold a pointer into a string built in this run.
  // A static table would be filled once and keep a dangling pointer if the test were repeated in
  // the same process.
  const struct {
    std::vector<std::string> words;
    Parsed parsed;
    const char* refused;
  } cases[] = {
      {{"--stonewall", "0", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "0.000", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "-1", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "x", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", ".", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "1.2.3", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "1e3", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "inf", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", " 5", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "+5", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--interval", "0", "10", "100"}, Parsed::kBadValue, interval},
      {{"--interval", "1s", "10", "100"}, Parsed::kBadValue, interval},
      {{"--interval", "1e-7", "10", "100"}, Parsed::kBadValue, interval},
      {{"--interval", "0.0009", "10", "100"}, Parsed::kBadValue, interval},
      {{"--stall", "-1", "10", "100"}, Parsed::kBadValue, stall},
      {{"--stall", "", "10", "100"}, Parsed::kBadValue, stall},
      {{"--stonewall"}, Parsed::kNeedsValue, "--stonewall"},
      {{"--timeline"}, Parsed::kNeedsValue, "--timeline"},
      {{"--interval"}, Parsed::kNeedsValue, "--interval"},
      {{"--stall"}, Parsed::kNeedsValue, "--stall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    EXPECT_EQ(parse(&words, &options), c.parsed);
    EXPECT_STREQ(options.refused, c.refused);
  }
}

// The text starts after 20 characters. "  --abort-on-stall" is 18 long, and the two blanks after
// it fill the column exactly; "  --latency-csv FILE" is already 20 long, so its text has to move
// to the next line.
TEST(PrintHelp, LaysEveryOptionOutInTheColumns) {
  // The capture must begin before the help is printed, and GetCapturedStdout ends it, so that
  // later output goes to the terminal again.
  testing::internal::CaptureStdout();
  print_help("small-mpi");
  const std::string help = testing::internal::GetCapturedStdout();
  // Name and value in the column, the text two blanks after it; where they
  // fill the column exactly, still on the same line.
  for (const char* lines : {
           "\n  --no-flush        the same as --cache warm\n",
           "\n  --abort-on-stall  such a stall ends the job with status 1 "
           "instead\n",
           "\n  --shift K         rank R stats and reads the files of rank "
           "R+K and\n                    deletes those of rank R+2K (modulo "
           "the number of\n                    ranks)\n",
           // Wider than the column: the text begins on the next line.
           "\n  --latency-csv FILE\n                    writes the "
           "histograms of those times to FILE\n                    "
           "(implies --latency)\n",
       }) {
    // The expected pieces begin and end with a newline, so they match whole lines: a stray blank
    // at either end, or a break at another word, makes the search fail.
    EXPECT_NE(help.find(lines), std::string::npos) << lines << help;
  }
  // Between the two blank lines, only options and their text, each line
  // within a terminal of 80 columns.
  size_t begin = help.find("\n\n") + 2, end = help.find("\n\n", begin);
  ASSERT_NE(end, std::string::npos) << help;
  // The + 1 keeps the newline of the last line. Without it the search for that newline would fail,
  // `next` would wrap to 0 and the loop would start again from the top.
  std::string options = help.substr(begin, end + 1 - begin);
  for (size_t at = 0; at < options.size();) {
    size_t next = options.find('\n', at) + 1;
    std::string line = options.substr(at, next - at);
    SCOPED_TRACE(line);
    // rfind with position 0 tests for a prefix. A line begins either an option after two blanks or
    // a text after exactly 20: a blank at index 20 would mean that the text is set too far in. The
    // index exists because the line still has its newline.
    EXPECT_TRUE(line.rfind("  --", 0) == 0 ||
                (line.rfind(std::string(20, ' '), 0) == 0 && line[20] != ' '));
    // The line is measured with its newline, hence one more than the 80 columns.
    EXPECT_LE(line.size(), 80u + 1) << "wider than a terminal";
    at = next;
  }
}

// With no --phases the run is creat, read, delete. A second list replaces the first as a whole:
// stat from the earlier one does not stay.
TEST(ParseOptions, PhasesRunInTheOrderGivenCreateFirstDeleteLast) {
  static const struct {
    std::vector<std::string> words;
    std::vector<std::string> phases;
  } cases[] = {
      {{"10", "100"}, {"creat", "read", "delete"}},
      {{"--phases", "creat,delete", "10", "100"}, {"creat", "delete"}},
      {{"--phases", "creat,read,stat,delete", "10", "100"},
       {"creat", "read", "stat", "delete"}},
      // The last one given counts.
      {{"--phases", "creat,stat,delete", "--phases", "creat,read,delete", "10",
        "100"},
       {"creat", "read", "delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    std::vector<std::string> names;
    // The options hold pointers to Phase, so the names are gathered first; comparing them gives
    // readable text on failure and checks the order as well.
    for (const Phase* phase : options.phases) names.push_back(phase->name);
    EXPECT_EQ(names, c.phases);
  }
}

// An empty name counts as unknown, whether from an empty list, two commas together or a comma at
// the end. This is judged before the places: "creat,read,delete," is refused for the empty name,
// not because delete is no longer last.
TEST(ParseOptions, RefusesAPhaseListNamingWhatIsWrong) {
  // Built from kPhases, so a phase added to the table needs no change to the expected texts.
  std::string known;
  for (const Phase& phase : kPhases)
    known += std::string(known.empty() ? "" : ", ") + phase.name;
  static const struct {
    const char* list;
    std::string refused;
  } cases[] = {
      {"read,creat,delete", "creat must come first"},
      {"stat,delete", "creat must come first"},
      {"creat,stat", "delete must come last"},
      {"creat,delete,read", "delete must come last"},
      {"creat", "delete must come last"},
      {"creat,stat,stat,delete", "stat is named twice"},
      {"creat,read,creat,delete", "creat is named twice"},
      {"creat,Stat,delete", "\"Stat\" is none of "},
      {"creat,,delete", "\"\" is none of "},
      {"", "\"\" is none of "},
      {"creat,read,delete,", "\"\" is none of "},
      {"creat read delete", "\"creat read delete\" is none of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--phases '") + c.list + "'");
    std::vector<std::string> words = {"--phases", c.list, "10", "100"};
    Options options;
    EXPECT_EQ(parse(&words, &options), Parsed::kBadValue);
    std::string want = "--phases: " + c.refused;
    // A text that ends in a blank is a beginning: "\"Stat\" is none of " gets the known names
    // added, while "stat is named twice" is already complete.
    if (want.back() == ' ') want += known;
    EXPECT_EQ(std::string(options.refused), want);
  }
}

// Also turns the mode back into its name, which must be the word --sync takes, per-file included
// when it comes from the default.
TEST(ParseOptions, SyncPerFileUnlessTold) {
  static const struct {
    std::vector<std::string> words;
    SyncMode sync;
    const char* name;
  } cases[] = {
      {{"10", "100"}, SyncMode::kPerFile, "per-file"},
      {{"--sync", "phase", "10", "100"}, SyncMode::kPhase, "phase"},
      {{"--sync", "none", "10", "100"}, SyncMode::kNone, "none"},
      {{"--sync", "none", "--sync", "per-file", "10", "100"},
       SyncMode::kPerFile,
       "per-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    EXPECT_EQ(options.sync, c.sync);
    EXPECT_STREQ(sync_mode_name(options.sync), c.name);
  }
}

// A profile fills in what was not given, wherever it stands among the options. Being given is what
// counts, not differing from the default: "--shift 0" with the hard profile stays 0, although 0 is
// the default and the profile would set 1. Of two profiles the first leaves nothing behind, so
// hard then easy has neither --shared nor --verify.
TEST(ParseOptions, AProfileSetsWhatTheCommandLineDoesNotGive) {
  static const struct {
    std::vector<std::string> words;
    const char* profile;
    // The size held by the profile itself, not the number on the command line. The row without a
    // profile has 0 here, which is not compared.
    int file_size;
    // The options the profile did set, in the fixed order phases, sync, shift, shared, dirs,
    // verify. With "--dirs 5" and "--sync none" given, easy leaves "--phases creat,stat,delete
    // --shift 1".
    std::string set;
    std::string phases;
    SyncMode sync;
    int shift;
    bool shared;
    int dirs;
    bool verify;
  } cases[] = {
      {{"--profile", "easy", "10", "0"},
       "easy",
       0,
       "--phases creat,stat,delete --sync phase --shift 1 --dirs 1",
       "creat,stat,delete",
       SyncMode::kPhase,
       1,
       false,
       1,
       false},
      {{"--profile", "hard", "10", "3901"},
       "hard",
       3901,
       "--phases creat,stat,read,delete --sync phase --shift 1 --shared "
       "--dirs 1 --verify",
       "creat,stat,read,delete",
       SyncMode::kPhase,
       1,
       true,
       1,
       true},
      // Given before it or after, an option stays as given and is not
      // named among the profile's.
      {{"--dirs", "5", "--profile", "easy", "--sync", "none", "10", "0"},
       "easy",
       0,
       "--phases creat,stat,delete --shift 1",
       "creat,stat,delete",
       SyncMode::kNone,
       1,
       false,
       5,
       false},
      {{"--profile", "hard", "--phases", "creat,read,delete", "--shift", "0",
        "--sync", "per-file", "10", "3901"},
       "hard",
       3901,
       "--shared --dirs 1 --verify",
       "creat,read,delete",
       SyncMode::kPerFile,
       0,
       true,
       1,
       true},
      // The last profile given counts.
      {{"--profile", "hard", "--profile", "easy", "10", "0"},
       "easy",
       0,
       "--phases creat,stat,delete --sync phase --shift 1 --dirs 1",
       "creat,stat,delete",
       SyncMode::kPhase,
       1,
       false,
       1,
       false},
      {{"10", "100"},
       nullptr,
       0,
       "",
       "creat,read,delete",
       SyncMode::kPerFile,
       0,
       false,
       100,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    if (!c.profile) {
      EXPECT_EQ(options.profile, nullptr);
    } else {
      // ASSERT, since the next two lines read through the pointer and would crash on null.
      ASSERT_NE(options.profile, nullptr);
      EXPECT_STREQ(options.profile->name, c.profile);
      EXPECT_EQ(options.profile->file_size, c.file_size);
    }
    EXPECT_EQ(options.profile_set, c.set);
    std::string phases;
    // Joined with commas as --phases takes them, so the row can state the phases in one string.
    for (const Phase* phase : options.phases)
      phases += std::string(phases.empty() ? "" : ",") + phase->name;
    EXPECT_EQ(phases, c.phases);
    EXPECT_EQ(options.sync, c.sync);
    EXPECT_EQ(options.shift, c.shift);
    EXPECT_EQ(options.layout.shared, c.shared);
    EXPECT_EQ(options.layout.dirs, c.dirs);
    EXPECT_EQ(options.verify, c.verify);
  }
}
