#include "client/TableWriter.h"

#include <algorithm>

namespace cli {

void TableWriter::WriteColumn(std::string_view text, Alignment alignment) {
    std::size_t& width = widths_.at(column_);
    ++column_;
    if (!printing_) {
        width = std::max(width, text.size());
        return;
    }
    const std::size_t padding = width > text.size() ? width - text.size() : 0;
    if (alignment == Alignment::right) {
        std::fprintf(out_, "%*s", static_cast<int>(padding), "");
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    if (alignment == Alignment::left) {
        std::fprintf(out_, "%*s", static_cast<int>(padding), "");
    }
    std::fputc(' ', out_);
}

void TableWriter::WriteText(std::string_view text) {
    if (printing_) {
        std::fwrite(text.data(), 1, text.size(), out_);
    }
}

void TableWriter::EndLine() {
    if (printing_) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
}

}  // namespace cli
