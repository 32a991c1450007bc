#pragma once
// What every fuzz target shares: a quiet process (no trace files, a private
// HOME for whatever the libraries write), files made from fuzz input and the
// report of a wrong result.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace fuzz {

// Once per process, from LLVMFuzzerInitialize: HOME and TMPDIR point at a
// private folder (under TMPDIR as the harness was started, else /tmp), and
// the device library writes no traces anywhere. The folder goes when the
// process ends, however it ends: a crash, a failed check, a time-out or the
// memory limit end it without its exit handlers (libFuzzer leaves through
// _Exit), and a target that starts itself again under a wrapper replaces
// itself; so a small process of its own waits for it to end and removes the
// folder then.
void PrepareProcess();
// The private folder, without a trailing separator.
const std::string& PrivateFolder();
// Replaces the file `name` in the private folder with `text`; its path.
std::string WriteFile(const std::string& name, const std::string& text);
// The text of the file `name` in the private folder; empty when there is none.
std::string ReadFile(const std::string& name);
// A wrong result: prints "fuzz check failed: " and the message (printf-style)
// on stderr, then aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The input as text.
inline std::string Text(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Picks one entry of a non-empty table (a container or an array) by the input.
template <class Table>
const auto& Pick(FuzzedDataProvider& in, const Table& table)
{
    return *(std::begin(table) + in.ConsumeIntegralInRange<std::ptrdiff_t>(0, std::size(table) - 1));
}

}  // namespace fuzz
