#pragma once
// What every fuzz target shares: a quiet process (no trace files, a private
// HOME for whatever the libraries write) and files made from fuzz input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace fuzz {

// Once per process, from LLVMFuzzerInitialize: HOME and TMPDIR point at a
// private folder that is removed at exit, and the device library writes no
// traces anywhere.
void PrepareProcess();
// The private folder, without a trailing separator.
const std::string& PrivateFolder();
// Replaces the file `name` in the private folder with `text`; its path.
std::string WriteFile(const std::string& name, const std::string& text);
// The text of the file `name` in the private folder; empty when there is none.
std::string ReadFile(const std::string& name);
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
