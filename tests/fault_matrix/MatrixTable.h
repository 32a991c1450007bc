#pragma once
// The table both matrices print when their tests are over: a row per step
// (or request), a column per fault, a word per cell, and a note for each
// cell that did not end well.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace matrix_table {

inline std::string Padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// `cells` maps (row, fault) to an outcome with `word`, `good` and `detail`;
// `faults` are the columns in their order, `name` names one.
template <typename Fault, typename Outcome, typename Faults, typename Name>
std::string Text(const std::string& corner, std::size_t rowWidth, std::size_t cellWidth,
                 const std::vector<std::string>& rows, const std::map<std::pair<std::string, Fault>, Outcome>& cells,
                 const Faults& faults, Name name)
{
    std::string text = "| " + Padded(corner, rowWidth) + " |";
    std::string rule = "|" + std::string(rowWidth + 2, '-') + "|";
    for (const Fault fault : faults) {
        text += " " + Padded(name(fault), cellWidth) + " |";
        rule += std::string(cellWidth + 2, '-') + "|";
    }
    text += "\n" + rule + "\n";
    std::string notes;
    for (const auto& row : rows) {
        text += "| " + Padded(row, rowWidth) + " |";
        for (const Fault fault : faults) {
            const auto found = cells.find({row, fault});
            text += " " + Padded(found == cells.end() ? "" : found->second.word, cellWidth) + " |";
            if (found != cells.end() && !found->second.good)
                notes += "- " + row + " x " + name(fault) + ": " + found->second.detail + "\n";
        }
        text += "\n";
    }
    return text + notes;
}

}  // namespace matrix_table
