// The application's command line: the input, split at NUL bytes, is the
// argument list after the program path (cCommandLine::parse).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"q620-updater"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    arguments.push_back(current);
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    cDFUCommandLineParams params;
    if (!cCommandLine::parse(static_cast<int>(arguments.size()), argv.data(), params))
        std::abort();  // there is always the program path
    if (!params.forcedir.empty() && !params.force)
        std::abort();  // a firmware folder forces the update
    return 0;
}
