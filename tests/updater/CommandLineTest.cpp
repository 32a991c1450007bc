// The command line: every option, the exact and the "=" forms, and the edge
// cases of their scan.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

// One table row: a label that tags every failure, the arguments placed after the program path, and
// the whole set of options the parse should leave.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;  // after the program path
    cDFUCommandLineParams expected;
};

// Starts from a default-constructed set and applies one change, so each row states only what
// differs from the defaults.
cDFUCommandLineParams with(std::function<void(cDFUCommandLineParams&)> change)
{
    cDFUCommandLineParams p;
    change(p);
    return p;
}

// Compares the eight options one by one, tagging each mismatch with the row's label, so a failing
// row names itself and the field that differs.
void expectEqual(const cDFUCommandLineParams& got, const cDFUCommandLineParams& want, const char* name)
{
    EXPECT_EQ(got.force, want.force) << name;
    EXPECT_EQ(got.forcedir, want.forcedir) << name;
    EXPECT_EQ(got.skipmouse, want.skipmouse) << name;
    EXPECT_EQ(got.skipdongle, want.skipdongle) << name;
    EXPECT_EQ(got.failmouse, want.failmouse) << name;
    EXPECT_EQ(got.faildongle, want.faildongle) << name;
    EXPECT_EQ(got.forcerepairing, want.forcerepairing) << name;
    EXPECT_EQ(got.log, want.log) << name;
}

// Each row is parsed into fresh options, and every parse is expected to succeed. Ignored arguments
// and unreadable values do not make the parse fail; they only leave the defaults in place.
TEST(CommandLine, EachArgumentSetsItsOption)
{
    const std::vector<ParseCase> cases = {
        {"defaults", {}, cDFUCommandLineParams{}},
        {"force", {"-force"}, with([](auto& p) { p.force = true; })},
        {"skipmouse", {"-skipmouse"}, with([](auto& p) { p.skipmouse = true; })},
        {"skipdongle", {"-skipdongle"}, with([](auto& p) { p.skipdongle = true; })},
        {"forcerepairing", {"-forcerepairing"}, with([](auto& p) { p.forcerepairing = true; })},
        {"log changes nothing", {"-log"}, cDFUCommandLineParams{}},
        {"forcedir sets force", {"-forcedir=/images"}, with([](auto& p) {
             // A -forcedir= that names a folder also sets force; the next row shows that an empty
             // one sets neither.
             p.forcedir = "/images";
             p.force = true;
         })},
        {"forcedir alone changes nothing", {"-forcedir="}, cDFUCommandLineParams{}},
        {"failmouse", {"-failmouse=3"}, with([](auto& p) { p.failmouse = 3; })},
        {"faildongle", {"-faildongle=2"}, with([](auto& p) { p.faildongle = 2; })},
        {"failmouse empty", {"-failmouse="}, cDFUCommandLineParams{}},
        {"failmouse not a number", {"-failmouse=abc"}, cDFUCommandLineParams{}},
        {"failmouse with trailing text", {"-failmouse=3x"}, cDFUCommandLineParams{}},
        {"failmouse beyond 32 bits", {"-failmouse=99999999999"}, cDFUCommandLineParams{}},
        {"exact forms only: letter case", {"-LOG", "-Force", "-skipMouse"}, cDFUCommandLineParams{}},
        {"exact forms only: longer", {"-forcex", "-skipdongle2"}, cDFUCommandLineParams{}},
        {"'=' forms inside an argument", {"x-faildongle=4"}, with([](auto& p) { p.faildongle = 4; })},
        {"forcedir and failmouse in one argument", {"-forcedir=/a-failmouse=2"}, with([](auto& p) {
             // The folder takes the rest of the argument, "-failmouse=2" included. That same text
             // is still scanned for the count, so one argument yields three options.
             p.forcedir = "/a-failmouse=2";
             p.force = true;
             p.failmouse = 2;
         })},
        {"failmouse wins over faildongle in one argument", {"-failmouse=1-faildongle=5"}, with([](auto& p) {
             // Worked: after "-failmouse=" comes "1-faildongle=5", which is not a whole number, so
             // failmouse is 0. The faildongle text is not read from this argument either, so it
             // keeps its default.
             p.failmouse = 0;
         })},  // "1-faildongle=5" is not a number
        {"unknown arguments are ignored", {"--no-window", "--demo", "plain"}, cDFUCommandLineParams{}},
        {"several options", {"-skipmouse", "-failmouse=1", "-faildongle=2", "-forcerepairing"}, with([](auto& p) {
             p.skipmouse = true;
             p.failmouse = 1;
             p.faildongle = 2;
             p.forcerepairing = true;
         })},
    };
    for (const auto& c : cases) {
        // The program path comes first, as argv[0] does. argv points into storage, so storage must
        // outlive the parse.
        std::vector<std::string> storage = {"/usr/bin/q620-updater"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // data() on a non-const string gives the char* that the parser's argv array needs.
        for (auto& s : storage)
            argv.push_back(s.data());
        cDFUCommandLineParams got;
        EXPECT_TRUE(cCommandLine::parse(static_cast<int>(argv.size()), argv.data(), got)) << c.name;
        expectEqual(got, c.expected, c.name);
    }
}

// argv[0] is scanned like any argument, but only the exact form counts: a path that merely ends in
// "-skipdongle" sets nothing, while "-skipdongle" as argv[0] does.
TEST(CommandLine, TheProgramPathIsScannedToo)
{
    char path[] = "/opt/-skipdongle";
    char exact[] = "-skipdongle";
    char* argv1[] = {path};
    char* argv2[] = {exact};
    cDFUCommandLineParams a, b;
    EXPECT_TRUE(cCommandLine::parse(1, argv1, a));
    EXPECT_FALSE(a.skipdongle);  // not the exact form
    EXPECT_TRUE(cCommandLine::parse(1, argv2, b));
    EXPECT_TRUE(b.skipdongle);
}

// Every option and switch is known and in the usage text; anything else
// (after the program path) is named as unknown, though the parser ignores it.
TEST(CommandLine, UnknownArgumentsAreNamedAndTheUsageListsEveryOption)
{
    // Mixes every known option and switch, both help forms, and three unknowns. The program path
    // "/opt/-bogus" comes first and is never named as unknown.
    std::vector<std::string> args = {"/opt/-bogus", "-force",       "-skipmouse",   "-skipdongle",   "-forcerepairing",
                                     "-log",        "-forcedir=/x", "-failmouse=2", "-faildongle=3", "--demo",
                                     "--no-window", "--bogus",      "-Log",         "-failmouse=1x", "-h",
                                     "--help",      "help"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // Only "--bogus", "-Log" (letter case differs) and "help" (no dash) are unknown.
    // "-failmouse=1x" is a known option whose value is unusable, so it is not named here.
    EXPECT_EQ(cCommandLine::unknownArguments(int(argv.size()), argv.data()),
              (std::vector<std::string>{"--bogus", "-Log", "help"}));
    EXPECT_TRUE(cCommandLine::helpAsked(int(argv.size()), argv.data()));
    // With argc 2 only the path and "-force" are seen, so a help request beyond the count does not
    // count.
    EXPECT_FALSE(cCommandLine::helpAsked(2, argv.data()));
    const std::string usage = cCommandLine::usage();
    // "-force " carries a trailing space so it cannot match inside "-forcedir="; the bare switch
    // must appear on its own in the usage.
    for (const char* option : {"-forcedir=", "-force ", "-skipmouse", "-skipdongle", "-forcerepairing",
                               "-failmouse=", "-faildongle=", "-log", "--demo", "--no-window", "--help", "-h"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// A value the program cannot use is named, as an unknown option is: an "="
// form with nothing after it, a count that is not a whole number. An empty
// -forcedir= is an error, as a missing folder is. Options with usable values
// and other arguments give nothing here.
TEST(CommandLine, OptionsWhoseValueCannotBeUsedAreNamed)
{
    using U = cCommandLine::Unusable;
    struct Case {
        std::vector<std::string> args;  // after the program path
        std::vector<U> expected;
    };
    // The reason given for any count that is not numeric or lies outside the signed 32-bit range.
    const std::string notANumber = "not a whole number from -2147483648 to 2147483647";
    // Each Unusable holds the argument, the reason and a flag. The flag is true only for an empty
    // -forcedir=, which the comment above calls an error.
    const Case cases[] = {
        {{"-failmouse=abc"}, {{"-failmouse=abc", notANumber, false}}},
        {{"-faildongle="}, {{"-faildongle=", "no number after the '='", false}}},
        {{"-forcedir="}, {{"-forcedir=", "names no folder", true}}},
        {{"-failmouse=3x", "-faildongle=99999999999"},
         {{"-failmouse=3x", notANumber, false}, {"-faildongle=99999999999", notANumber, false}}},
        // Scanned as the parser scans: an empty -forcedir= ends the argument;
        // after a folder the count is read.
        {{"-failmouse=x-forcedir="}, {{"-failmouse=x-forcedir=", "names no folder", true}}},
        {{"-forcedir=/a-failmouse=x"}, {{"-forcedir=/a-failmouse=x", notANumber, false}}},
        {{"-failmouse=1-faildongle=5"}, {{"-failmouse=1-faildongle=5", notANumber, false}}},
        {{"-failmouse=-2", "-faildongle=0", "-forcedir=/images", "-force", "--bogus", "--demo"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> storage = {"/usr/bin/q620-updater"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : storage)
            argv.push_back(a.data());
        // The first argument after the path labels each failing case.
        EXPECT_EQ(cCommandLine::unusableOptions(int(argv.size()), argv.data()), c.expected) << c.args[0];
    }
    // argv[0] is never reported, even when it reads like an option with a bad value.
    char path[] = "/opt/-failmouse=x";  // the program path is not an option
    char* only[] = {path};
    EXPECT_TRUE(cCommandLine::unusableOptions(1, only).empty());
}

// A count of zero and a null argv are both refused, and the options are left as constructed. log
// is true by default, which is why the "-log" row above changes nothing.
TEST(CommandLine, NoArgumentsIsRefused)
{
    cDFUCommandLineParams p;
    char* none[] = {nullptr};
    EXPECT_FALSE(cCommandLine::parse(0, none, p));
    EXPECT_FALSE(cCommandLine::parse(1, nullptr, p));
    EXPECT_TRUE(p.log);  // untouched
}

}  // namespace
