/*
 * Finds a key anywhere in a command line, ignoring case, and copies the text right after it into
 * value. That text is either a double-quoted run without its quotes or a run up to the next space
 * or tab. Only the first kCommandLineParamMax characters are searched. The function returns 1 when
 * it copies and 0 otherwise.
 */
#include "DJCommandLine.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

std::string Lowered(const char* text, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < limit && text[i] != '\0'; ++i)
        out.push_back(char(std::tolower(static_cast<unsigned char>(text[i]))));
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int GetCommandLineParam(const char* commandLine, const char* key, char* value)
{
    if (commandLine == nullptr || key == nullptr || value == nullptr || *commandLine == '\0' || *key == '\0')
        return 0;
    const std::string text = Lowered(commandLine, kCommandLineParamMax);
    const std::string wanted = Lowered(key, std::strlen(key));
    const size_t at = text.find(wanted);
    if (at == std::string::npos)
        return 0;
    // Lowering keeps one character per character, so an offset in text is also an offset in
    // commandLine. For example, key "-fw=" in `go -FW="a b"` yields `a b`.
    const char* start = commandLine + at + wanted.size();
    const char* end = nullptr;
    if (*start == '"') {
        ++start;
        end = std::strchr(start, '"');
        if (end == nullptr)
            return 0;
    } else {
        end = start;
        while (*end != '\0' && !IsBlank(*end))
            ++end;
    }
    const size_t length = size_t(end - start);
    // value must hold kCommandLineParamMax + 1 bytes, since a value of the maximum length is
    // followed by its terminator.
    if (length > size_t(kCommandLineParamMax))
        return 0;
    std::memcpy(value, start, length);
    value[length] = '\0';
    return 1;
}
