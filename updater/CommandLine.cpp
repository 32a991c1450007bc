#include "CommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

cDFUCommandLineParams g_cmdLineParams;

namespace {

// A whole decimal number within 32 bits; anything else counts as 0.
std::int32_t decimal(const char* text)
{
    if (!text || !*text)
        return 0;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return 0;
    return static_cast<std::int32_t>(value);
}

}  // namespace

bool cCommandLine::parse(int argc, char** argv, cDFUCommandLineParams& params)
{
    if (argc == 0 || argv == nullptr)
        return false;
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
            if (const char* at = std::strstr(arg, "-forcedir=")) {
                const char* value = at + std::strlen("-forcedir=");
                if (!*value)
                    continue;
                params.forcedir = value;
                params.force = true;
            }
            if (const char* at = std::strstr(arg, "-failmouse=")) {
                const char* value = at + std::strlen("-failmouse=");
                if (!*value)
                    continue;
                params.failmouse = decimal(value);
            } else if (const char* at = std::strstr(arg, "-faildongle=")) {
                const char* value = at + std::strlen("-faildongle=");
                if (!*value)
                    continue;
                params.faildongle = decimal(value);
            }
        }
    }
    return true;
}
