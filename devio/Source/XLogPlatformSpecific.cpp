/*
 * Supplies the logger's operating-system hooks: console lines written to standard error, the
 * kernel thread id through the gettid system call, and the process id.
 */
#include "XLogPlatformSpecific.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace devio {

void XLogPlatformSpecific::outputToConsole(const char* line)
{
    if (!line)
        return;
    // Output is cut at 1024 bytes; no terminator is needed because write takes a length.
    char ascii[1024];
    std::size_t n = 0;
    for (const char* p = line; *p && n < sizeof ascii; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        ascii[n++] = (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) ? static_cast<char>(c) : '?';
    }
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues until all are out or it
    // reports an error or zero.
    while (done < n) {
        const ssize_t w = ::write(STDERR_FILENO, ascii + done, n - done);
        if (w <= 0)
            break;
        done += static_cast<std::size_t>(w);
    }
}

std::uint64_t XLogPlatformSpecific::getThreadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

int XLogPlatformSpecific::getProcessId() { return static_cast<int>(::getpid()); }

}  // namespace devio
