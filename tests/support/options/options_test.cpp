/*
 * Pins the command line grammar: which argument forms set a value, where parsing stops, and the
 * exact text of errors and usage. A set is built with pointers to the caller's variables; Parse
 * writes through them and returns an outcome plus an error text, and Rest gives the arguments that
 * were not consumed. The tables build fresh values and a fresh set for each row, so no row sees
 * what another one stored.
 */
#include "support/options/options.h"

#include <gtest/gtest.h>

namespace support::options {
namespace {

struct Values {
  bool verbose = false;
  bool fast = false;
  std::string output;
  std::string serial;
};

// The set is given the addresses of v's fields and Parse writes to them later, so v must outlive
// the returned set. Both names of an option lead to the same field.
OptionSet MakeSet(Values& v) {
  OptionSet set("tarnwick");
  set.Switch(&v.verbose, {"verbose", "v"}, "Verbose mode");
  set.Switch(&v.fast, {"fast", "f"}, "Fast mode");
  set.Text(&v.output, {"output", "o"}, "Output folder");
  set.Text(&v.serial, {"serial", "s"}, "Phone serial number");
  return set;
}

TEST(OptionsTest, ParsesTheAcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool verbose, fast;
    std::string output, serial;
    std::vector<std::string> rest;
  };
  // A value starts after the first equals sign: "-o=dir=x" gives "dir=x". The "explicit false" row
  // passes -f first so that there is a true to undo. A switch takes a value only after an equals
  // sign, so in "-f false" the word is a non-option and ends parsing, while -o takes whatever
  // comes next, even "-v".
  const Case cases[] = {
      {"none", {}, false, false, "", "", {}},
      {"one dash", {"-v"}, true, false, "", "", {}},
      {"two dashes", {"--verbose", "--fast"}, true, true, "", "", {}},
      {"value as next argument", {"-o", "dir"}, false, false, "dir", "", {}},
      {"value after equals", {"-o=dir=x"}, false, false, "dir=x", "", {}},
      {"empty value after equals", {"-serial="}, false, false, "", "", {}},
      {"explicit false", {"-f", "-f=false"}, false, false, "", "", {}},
      {"explicit true", {"-fast=true"}, false, true, "", "", {}},
      {"later name wins", {"-serial", "A", "-s", "B"}, false, false, "", "B", {}},
      {"long after short", {"-s", "A", "--serial=C"}, false, false, "", "C", {}},
      {"value may look like an option", {"-o", "-v"}, false, false, "-v", "", {}},
      {"stops at non-option", {"-v", "x", "-f"}, true, false, "", "", {"x", "-f"}},
      {"stops after double dash", {"--", "-v"}, false, false, "", "", {"-v"}},
      {"lone dash is a non-option", {"-", "-v"}, false, false, "", "", {"-", "-v"}},
      {"switch does not take next argument", {"-f", "false"}, false, true, "", "", {"false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values v;
    OptionSet set = MakeSet(v);
    std::string error;
    ASSERT_EQ(set.Parse(c.args, error), ParseOutcome::kOk) << error;
    EXPECT_EQ(v.verbose, c.verbose);
    EXPECT_EQ(v.fast, c.fast);
    EXPECT_EQ(v.output, c.output);
    EXPECT_EQ(v.serial, c.serial);
    EXPECT_EQ(set.Rest(), c.rest);
  }
}

TEST(OptionsTest, ReportsErrorsAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string error;
  };
  // Errors about a named option show it with one dash even when two were typed ("--nope=1" gives
  // "-nope"), while a syntax error repeats the argument as typed. Help ends parsing at once: the
  // unknown "-x" after "-help" is not reported.
  const Case cases[] = {
      {"unknown", {"-x"}, ParseOutcome::kError, "flag provided but not defined: -x"},
      {"unknown with value",
       {"--nope=1"},
       ParseOutcome::kError,
       "flag provided but not defined: -nope"},
      {"missing value", {"-o"}, ParseOutcome::kError, "flag needs an argument: -o"},
      {"bad switch value",
       {"-f=maybe"},
       ParseOutcome::kError,
       "invalid boolean value \"maybe\" for -f: parse error"},
      {"three dashes", {"---v"}, ParseOutcome::kError, "bad flag syntax: ---v"},
      {"help short", {"-h"}, ParseOutcome::kHelp, ""},
      {"help long", {"--help"}, ParseOutcome::kHelp, ""},
      {"help after others", {"-v", "-help", "-x"}, ParseOutcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values v;
    OptionSet set = MakeSet(v);
    std::string error;
    EXPECT_EQ(set.Parse(c.args, error), c.outcome);
    EXPECT_EQ(error, c.error);
  }
}

TEST(OptionsTest, UsageListsEveryNameWithItsHelp) {
  Values v;
  // Names come out sorted, not in order of registration: verbose is registered first but listed
  // last. A one-letter switch keeps its help on the same line; the other entries break before it.
  EXPECT_EQ(MakeSet(v).Usage(),
            "Usage of tarnwick:\n"
            "  -f\tFast mode\n"
            "  -fast\n    \tFast mode\n"
            "  -o string\n    \tOutput folder\n"
            "  -output string\n    \tOutput folder\n"
            "  -s string\n    \tPhone serial number\n"
            "  -serial string\n    \tPhone serial number\n"
            "  -v\tVerbose mode\n"
            "  -verbose\n    \tVerbose mode\n");
}

TEST(OptionsTest, AListOptionKeepsEveryValueInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> notes;
  };
  // An empty value counts as an element, which tells "-notes=" from an option never given. In the
  // last row -n adds to the same list as -notes and takes "-c" as its value.
  const Case cases[] = {
      {"never given", {}, {}},
      {"once", {"-notes", "a"}, {"a"}},
      {"empty value kept", {"-notes="}, {""}},
      {"several, both forms", {"-notes", "a", "--notes=b", "-n", "-c"}, {"a", "b", "-c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    OptionSet set("tarnwick");
    set.List(&notes, {"notes", "n"}, "Notes");
    std::string error;
    ASSERT_EQ(set.Parse(c.args, error), ParseOutcome::kOk) << error;
    EXPECT_EQ(notes, c.notes);
  }
}

}  // namespace
}  // namespace support::options
