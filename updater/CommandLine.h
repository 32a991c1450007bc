#pragma once
// The process-wide options record and its command-line parser.
#include <cstdint>
#include <string>
#include <vector>

struct cDFUCommandLineParams {
    bool force = false;           // treat both devices as outdated
    std::string forcedir;         // folder to take firmware files from
    bool skipmouse = false;       // treat the mouse as up to date
    bool skipdongle = false;      // treat the receiver as up to date
    std::int32_t failmouse = 0;   // mouse transfers still to be made to fail
    std::int32_t faildongle = 0;  // receiver updates still to be made to fail
    bool forcerepairing = false;  // unpair and pair the mouse again
    bool log = true;              // also write the trace to the trace file
};

extern cDFUCommandLineParams g_cmdLineParams;

class cCommandLine {
public:
    // Fills `params` from the arguments (index 0, the program path, included);
    // arguments that hold no option are ignored. False for no arguments.
    static bool parse(int argc, char** argv, cDFUCommandLineParams& params);

    // The program's own switches, beside the options above.
    static constexpr const char* kDemo = "--demo";
    static constexpr const char* kNoWindow = "--no-window";
    // The arguments after the program path that are neither an option nor a
    // switch of the program (the parser ignores them).
    static std::vector<std::string> unknownArguments(int argc, char** argv);
    // An option whose value cannot be used: an "=" form with nothing after
    // the "=", or a count that is not a whole number within 32 bits. The
    // parser leaves its field as it was (a count given as such counts as 0).
    struct Unusable {
        std::string argument;
        std::string why;     // "names no folder", ...
        bool fatal = false;  // an empty -forcedir=: the program ends, as for a missing folder
        bool operator==(const Unusable&) const = default;
    };
    // The arguments after the program path whose value cannot be used, in
    // their order, scanned as parse scans them.
    static std::vector<Unusable> unusableOptions(int argc, char** argv);
    // --help or -h is among the arguments.
    static bool helpAsked(int argc, char** argv);
    // The usage text: the options, one line each.
    static const char* usage();
};
