#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "XLogSettings.h"

namespace fuzz {

namespace {

std::string& folder()
{
    static std::string path;
    return path;
}

void removeFolder()
{
    std::error_code ignored;
    if (!folder().empty())
        std::filesystem::remove_all(folder(), ignored);
}

}  // namespace

// Before every static initialiser of the program: the libraries' own start
// already traces and looks at HOME.
__attribute__((constructor(101))) static void prepareEarly() { PrepareProcess(); }

void PrepareProcess()
{
    if (!folder().empty())
        return;
    char pattern[] = "/tmp/q620-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        std::abort();
    }
    folder() = pattern;
    std::atexit(removeFolder);
    ::setenv("HOME", pattern, 1);
    ::setenv("TMPDIR", pattern, 1);
    ::setenv("DEVIO_XLOG_OUTPUT", "0", 1);
    ::unsetenv("DEVIO_XLOG_DIR");
    // Static initialisers may have traced already, before the variable was set.
    devio::SetTraceOutput(0);
}

const std::string& PrivateFolder() { return folder(); }

std::string WriteFile(const std::string& name, const std::string& text)
{
    const std::string path = folder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return path;
}

std::string ReadFile(const std::string& name)
{
    std::ifstream in(folder() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace fuzz
