#include "common/accept.hpp"

#include "common/http_token.hpp"

#include <cstddef>
#include <optional>

namespace quarn {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A cursor over the field value.
struct Reader {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    bool next_is(char c) const { return !done() && text[at] == c; }
    void skip_space() {
        while (!done() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    std::string_view token() {
        const std::size_t start = at;
        while (!done() && is_token_char(text[at])) ++at;
        return text.substr(start, at - start);
    }
    // A quoted string, the reader on its opening quote; false when it does
    // not end.
    bool skip_quoted_string() {
        for (++at; !done(); ++at) {
            if (text[at] == '"') {
                ++at;
                return true;
            }
            if (text[at] == '\\' && ++at == text.size()) return false;
        }
        return false;
    }
    // Past the next comma outside quoted strings, or to the end.
    void skip_element() {
        while (!done() && text[at] != ',') {
            if (text[at] == '"') {
                if (!skip_quoted_string()) at = text.size();
            } else {
                ++at;
            }
        }
    }
};

// "0" ["." 0*3DIGIT] / "1" ["." 0*3("0")], in thousandths.
std::optional<int> weight_of(std::string_view value) {
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return std::nullopt;
    const int whole = value[0] - '0';
    if (value.size() == 1) return whole * 1000;
    if (value[1] != '.' || value.size() > 5) return std::nullopt;
    int thousandths = 0;
    int scale = 100;
    for (const char c : value.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        thousandths += (c - '0') * scale;
        scale /= 10;
    }
    if (whole == 1 && thousandths != 0) return std::nullopt;
    return whole * 1000 + thousandths;
}

struct MediaRange {
    std::string_view type;
    std::string_view subtype;
    int weight = 1000;
};

// One element of the list, the reader at its start; none when it does not
// parse. Leaves the reader at the comma that ends it, or at the end.
std::optional<MediaRange> read_range(Reader& reader) {
    MediaRange range;
    range.type = reader.token();
    if (range.type.empty() || !reader.next_is('/')) return std::nullopt;
    ++reader.at;
    range.subtype = reader.token();
    if (range.subtype.empty()) return std::nullopt;
    bool weighed = false;
    for (;;) {
        reader.skip_space();
        if (reader.done() || reader.next_is(',')) return range;
        if (!reader.next_is(';')) return std::nullopt;
        ++reader.at;
        reader.skip_space();
        // An empty parameter (";;" or a trailing ";") is allowed.
        if (reader.done() || reader.next_is(',') || reader.next_is(';')) continue;
        const std::string_view name = reader.token();
        if (name.empty() || !reader.next_is('=')) return std::nullopt;
        ++reader.at;
        std::string_view value;
        if (reader.next_is('"')) {
            if (!reader.skip_quoted_string()) return std::nullopt;
        } else {
            value = reader.token();
            if (value.empty()) return std::nullopt;
        }
        // The first "q" is the weight; what follows it once extended the
        // range and changes nothing here.
        if (!weighed && iequals(name, "q")) {
            const auto weight = weight_of(value);
            if (!weight) return std::nullopt;
            range.weight = *weight;
            weighed = true;
        }
    }
}

}  // namespace

bool accept_names_media_type(std::string_view accept, std::string_view media_type) {
    const auto slash = media_type.find('/');
    const std::string_view type = media_type.substr(0, slash);
    const std::string_view subtype = slash == std::string_view::npos ? std::string_view() : media_type.substr(slash + 1);
    std::optional<int> best;
    Reader reader{accept};
    while (!reader.done()) {
        reader.skip_space();
        if (reader.next_is(',')) {
            ++reader.at;
            continue;
        }
        if (reader.done()) break;
        const std::optional<MediaRange> range = read_range(reader);
        if (!range) {
            reader.skip_element();
            continue;
        }
        if (iequals(range->type, type) && iequals(range->subtype, subtype) && (!best || range->weight > *best)) {
            best = range->weight;
        }
    }
    return best && *best > 0;
}

}  // namespace quarn
