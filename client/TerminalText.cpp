#include "client/TerminalText.h"

namespace cli {

namespace {

void append_byte_escape(std::string& escaped, unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    escaped += "\\x";
    escaped += kDigits[byte >> 4];
    escaped += kDigits[byte & 0xf];
}

// The length of the well-formed UTF-8 sequence at the start of `text` (no
// overlong forms, surrogates or code points past U+10FFFF), or 0.
std::size_t sequence_length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return 0;
    }
    return length;
}

// U+0080..U+009F, which some terminals act on as on ESC sequences, and
// U+FFFE and U+FFFF, which XML cannot carry: replies write them as \xNN.
bool is_unprintable(std::string_view sequence) {
    const bool c1_control = sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
                            static_cast<unsigned char>(sequence[1]) <= 0x9f;
    return c1_control || sequence == "\xef\xbf\xbe" || sequence == "\xef\xbf\xbf";
}

std::string escape(std::string_view text, bool keep_line_ends) {
    std::string escaped;
    escaped.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const std::size_t length = sequence_length(text.substr(i));
            const std::string_view sequence = text.substr(i, length == 0 ? 1 : length);
            if (length == 0 || is_unprintable(sequence)) {
                for (const char part : sequence)
                    append_byte_escape(escaped, static_cast<unsigned char>(part));
            } else {
                escaped += sequence;
            }
            i += sequence.size();
            continue;
        }
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t' || (c == '\n' && keep_line_ends)) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            append_byte_escape(escaped, byte);
        }
        ++i;
    }
    return escaped;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
    return escape(text, false);
}

std::string escape_control_characters_keeping_lines(std::string_view text) {
    return escape(text, true);
}

}  // namespace cli
