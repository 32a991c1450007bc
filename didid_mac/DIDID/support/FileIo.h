// Small POSIX file helpers of the library.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Writes all of the data (retrying short writes); false on an error.
inline bool WriteAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= size_t(written);
    }
    return true;
}
