#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace cli {

enum class Alignment { left, right };

// One `list` run is two passes over the same rows: the first measures every
// cell, the second prints each one padded to its column's widest cell.
class TableWriter {
public:
    explicit TableWriter(std::FILE* out = stdout) : out_(out) {}

    void StartPrinting() { printing_ = true; }
    bool Printing() const { return printing_; }

    // Measures or prints one cell of the current column and moves to the next.
    void WriteColumn(std::string_view text, Alignment alignment);

    // Text between cells, written only while printing.
    void WriteText(std::string_view text);

    // Ends the printed line; the column index stays.
    void EndLine();

    // Back to the first column for the next connection.
    void NextRow() { column_ = 0; }

    // Makes `column` the next cell's column (the counters lines share theirs).
    void MoveTo(std::size_t column) { column_ = column; }

private:
    static constexpr std::size_t kColumns = 16;

    std::FILE* out_;
    bool printing_ = false;
    // Not kept to 8 bits: a very long cell widens its column so rows still line up.
    std::array<std::size_t, kColumns> widths_{};
    std::size_t column_ = 0;
};

}  // namespace cli
