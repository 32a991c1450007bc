#pragma once
// Files that come from outside the program (settings, caches, firmware
// images): read within bounds, never blocking on something that is not a
// regular file; and files written atomically.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::io {

// The largest XML settings or cache file that is read, and the deepest
// nesting of elements accepted before a recursive parse.
constexpr std::size_t kXmlFileLimit = std::size_t{1} << 20;
constexpr int kXmlDepthLimit = 64;

enum class ReadStatus { Ok, Missing, NotRegular, TooLarge, Failed };
// A short text for traces ("missing", "not a regular file", ...).
const char* Describe(ReadStatus status);

// Reads a whole regular file of at most `limit` bytes into `out`. The file is
// opened without blocking and checked with fstat before anything is read, so
// a FIFO or a device node is refused rather than waited on.
ReadStatus ReadRegularFile(const std::string& path, std::size_t limit, std::string& out);

// True when no element of the XML text is nested deeper than `limit`,
// counted the way a recursive parser descends (comments, processing
// instructions, CDATA and the document type do not count).
bool XmlNestingWithin(std::string_view text, int limit);

// Why OpenFileForWriting refused a file.
enum class OpenStatus { Ok, NotRegular, Failed };
// A short text for traces ("not a regular file", ...).
const char* Describe(OpenStatus status);

// Opens a file of the user's folders to write it: `flags` holds O_WRONLY or
// O_RDWR and any of O_APPEND, O_CREAT (with `mode`) and O_TRUNC. The file is
// opened without blocking and never through a symbolic link, and checked to be
// a regular file before it is truncated or written: a FIFO, a device node or a
// link is refused (NotRegular), so nothing waits on it. The descriptor
// (close-on-exec, blocking again) or -1, with the reason in `*status`.
int OpenFileForWriting(const std::string& path, int flags, unsigned mode, OpenStatus* status = nullptr);

// The user's home folder: HOME when it is set and not empty, else the home
// folder of the user's entry in the password database (getpwuid_r); empty
// when neither names one. Nothing is ever written under an empty home.
std::string HomeFolder();

// How WriteFileAtomically puts a file in place.
struct AtomicWriteOptions {
    // Create the missing parent folders of the file first.
    bool create_folders = true;
    // Puts the written temporary file in place of the file: false with errno
    // set when it cannot. Empty: rename(2). (A seam for tests of a failing
    // replacement.)
    std::function<bool(const std::string& temporary, const std::string& target)> replace;
    // Called with the temporary file's name as soon as it is made, before the
    // write holds it (a seam for tests of a removal at that moment).
    std::function<void(const std::string& temporary)> created;
};

// Writes `data` to a private temporary file (mode 0600) "<path>.XXXXXX" in the
// folder of `path`, flushes it to the disk and renames it over `path`; on
// failure the file at `path` is left as it was, the temporary file is removed
// and `*error` (when given) holds the errno of the step that failed. The write
// holds the temporary file (flock) until it is renamed or removed, so that
// RemoveAbandonedTemporaries leaves it alone; one removed before the write
// held it is made again.
bool WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {},
                         int* error = nullptr);

// Removes the temporary files that writes of `path` (WriteFileAtomically) left
// when their process ended between making the file and renaming it: the names
// "<path>.XXXXXX" (six letters or digits) in the folder of `path`, and of
// them only regular files owned by this user that no running write holds.
// Never a link, a folder or another file's temporary files. The number
// removed.
std::size_t RemoveAbandonedTemporaries(const std::string& path);

}  // namespace platform::io
