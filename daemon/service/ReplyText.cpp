#include "service/ReplyText.h"

#include "engine/params/ElementValues.h"

namespace kovrel {
namespace {

void append_escaped(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

// U+FFFE and U+FFFF are valid UTF-8 but no XML character.
bool noncharacter(std::string_view sequence) {
    return sequence == "\xef\xbf\xbe" || sequence == "\xef\xbf\xbf";
}

class Sanitizer final : public pugi::xml_tree_walker {
public:
    bool for_each(pugi::xml_node& node) override {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) Mend(node);
        for (pugi::xml_attribute attribute : node.attributes()) Mend(attribute);
        return true;
    }

private:
    template <typename Item>
    static void Mend(Item& item) {
        const std::string_view value = item.value();
        const std::string mended = reply_text(value);
        if (mended != value) item.set_value(mended.c_str());
    }
};

}  // namespace

std::string reply_text(std::string_view text, bool keep_line_ends) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\r') {
            if (keep_line_ends)
                out += static_cast<char>(byte);
            else
                out += byte == '\n' ? "\\n" : "\\r";
            ++i;
            continue;
        }
        if (byte < 0x20 && byte != '\t') {
            append_escaped(out, byte);
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        const std::string_view sequence = text.substr(i, length == 0 ? 1 : length);
        if (length == 0 || noncharacter(sequence)) {
            for (const char c : sequence) append_escaped(out, static_cast<unsigned char>(c));
        } else {
            out += sequence;
        }
        i += sequence.size();
    }
    return out;
}

void make_reply_well_formed(pugi::xml_node node) {
    Sanitizer sanitizer;
    node.traverse(sanitizer);
}

}  // namespace kovrel
