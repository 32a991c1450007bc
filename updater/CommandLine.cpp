/*
 * Reads the process-wide options from the arguments and checks the arguments for the program's
 * other needs. parse sets fields of the given record from recognised arguments and never clears
 * one, so fields it does not touch keep their defaults. The options with a value are found
 * anywhere inside an argument by substring search. unknownArguments and unusableOptions repeat
 * that same search to report the arguments parse would ignore or could not use, and helpAsked and
 * usage serve the help switches.
 */
#include "CommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

cDFUCommandLineParams g_cmdLineParams;

namespace {

// A whole decimal number within 32 bits: true with `value` set.
bool readDecimal(const char* text, std::int32_t& value)
{
    if (!text || !*text)
        return false;
    // errno is cleared first because strtoll only sets it on a failure such as overflow.
    errno = 0;
    char* end = nullptr;
    // The whole text must be read: leading spaces and a sign are accepted, but trailing text,
    // overflow or a value outside 32 bits fail, as "12x" or "3000000000" do.
    const long long read = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || read < INT32_MIN || read > INT32_MAX)
        return false;
    value = static_cast<std::int32_t>(read);
    return true;
}

// A whole decimal number within 32 bits; anything else counts as 0.
std::int32_t decimal(const char* text)
{
    std::int32_t value = 0;
    // So "-failmouse=abc" sets the count to 0 rather than leaving it unchanged.
    return readDecimal(text, value) ? value : 0;
}

constexpr const char* kForcedir = "-forcedir=";
constexpr const char* kFailmouse = "-failmouse=";
constexpr const char* kFaildongle = "-faildongle=";

}  // namespace

namespace {

bool oneOf(const char* arg, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (std::strcmp(arg, name) == 0)
            return true;
    return false;
}

}  // namespace

std::vector<std::string> cCommandLine::unknownArguments(int argc, char** argv)
{
    std::vector<std::string> unknown;
    for (int i = 1; argv && i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg)
            continue;
        // The "=" options are matched as substrings, as parse matches them, so "x-forcedir=y"
        // counts as known; the plain options and switches must match whole.
        const bool known = oneOf(arg, {"-force", "-skipmouse", "-skipdongle", "-forcerepairing", "-log", kDemo,
                                       kNoWindow, "--help", "-h"}) ||
                           std::strstr(arg, "-forcedir=") || std::strstr(arg, "-failmouse=") ||
                           std::strstr(arg, "-faildongle=");
        if (!known)
            unknown.emplace_back(arg);
    }
    return unknown;
}

std::vector<cCommandLine::Unusable> cCommandLine::unusableOptions(int argc, char** argv)
{
    std::vector<Unusable> unusable;
    for (int i = 1; argv && i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg || oneOf(arg, {"-force", "-skipmouse", "-skipdongle", "-forcerepairing", "-log"}))
            continue;
        // The same scan as parse's.
        if (const char* at = std::strstr(arg, kForcedir); at && !at[std::strlen(kForcedir)]) {
            unusable.push_back({arg, "names no folder", true});
            continue;
        }
        const char* count = nullptr;
        // The receiver count is checked only when no mouse count is in the argument, mirroring
        // parse's else-if.
        if (const char* at = std::strstr(arg, kFailmouse))
            count = at + std::strlen(kFailmouse);
        else if (const char* at = std::strstr(arg, kFaildongle))
            count = at + std::strlen(kFaildongle);
        std::int32_t value = 0;
        // "-faildongle=" has no number; "-faildongle=1e3" is not a whole number.
        if (count && !*count)
            unusable.push_back({arg, "no number after the '='", false});
        else if (count && !readDecimal(count, value))
            unusable.push_back({arg, "not a whole number from -2147483648 to 2147483647", false});
    }
    return unusable;
}

bool cCommandLine::helpAsked(int argc, char** argv)
{
    for (int i = 1; argv && i < argc; ++i)
        if (argv[i] && oneOf(argv[i], {"--help", "-h"}))
            return true;
    return false;
}

const char* cCommandLine::usage()
{
    return "Usage: q620-updater [option ...]\n"
           "Brings the Q620 Vorth Lumisk mouse and its USB receiver to their current firmware.\n"
           "  -forcedir=FOLDER  take the firmware images from FOLDER, and update both devices\n"
           "  -force            update both devices even when they are up to date\n"
           "  -skipmouse        leave the mouse's firmware as it is\n"
           "  -skipdongle       leave the receiver's firmware as it is\n"
           "  -forcerepairing   unpair the mouse and pair it with the receiver again\n"
           "  -failmouse=N      make the next N mouse transfers fail (fault injection)\n"
           "  -faildongle=N     make the next N receiver updates fail (fault injection)\n"
           "  -log              write the trace file (the default)\n"
           "  --demo            show the whole update on simulated devices\n"
           "  --no-window       run in the terminal instead of the window\n"
           "  -h, --help        print this text and exit\n"
           "Exit status: 0 when the devices are up to date, 1 after an error, 2 otherwise.\n";
}

bool cCommandLine::parse(int argc, char** argv, cDFUCommandLineParams& params)
{
    // The only false result; any other input, even one with no recognised argument, succeeds.
    if (argc == 0 || argv == nullptr)
        return false;
    // Starts at index 0, so the program path is scanned like any other argument.
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg)
            continue;
        if (std::strcmp(arg, "-force") == 0) {
            params.force = true;
        } else if (std::strcmp(arg, "-skipmouse") == 0) {
            params.skipmouse = true;
        } else if (std::strcmp(arg, "-skipdongle") == 0) {
            params.skipdongle = true;
        } else if (std::strcmp(arg, "-forcerepairing") == 0) {
            params.forcerepairing = true;
        } else if (std::strcmp(arg, "-log") == 0) {
            params.log = true;
        } else {
            // An "=" form with nothing after the "=" ends the handling of the argument.
            if (const char* at = std::strstr(arg, kForcedir)) {
                const char* value = at + std::strlen(kForcedir);
                if (!*value)
                    continue;
                params.forcedir = value;
                params.force = true;
            }
            // Only one count per argument: when both "=" forms are present, the mouse one wins.
            if (const char* at = std::strstr(arg, kFailmouse)) {
                const char* value = at + std::strlen(kFailmouse);
                if (!*value)
                    continue;
                // A later argument of the same kind overwrites this value.
                params.failmouse = decimal(value);
            } else if (const char* at = std::strstr(arg, kFaildongle)) {
                const char* value = at + std::strlen(kFaildongle);
                if (!*value)
                    continue;
                params.faildongle = decimal(value);
            }
        }
    }
    return true;
}
