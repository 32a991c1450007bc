#pragma once
// Files that come from outside the program (settings, caches, firmware
// images): read within bounds, never blocking on something that is not a
// regular file; and files written atomically.
#include <cstddef>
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

// Writes `data` to a private temporary file in the folder of `path` and
// renames it over `path`, creating missing parent folders; on failure the
// file at `path` is left as it was and the temporary file is removed.
bool WriteFileAtomically(const std::string& path, std::string_view data);

}  // namespace platform::io
