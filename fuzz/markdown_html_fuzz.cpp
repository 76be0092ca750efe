// Markdown to HTML: every section and sidebar module of the site goes
// through it, and its output goes to every browser unescaped.
#include "fuzz_check.hpp"

#include "common/utf8.hpp"
#include "html/html.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The tags a Markdown document can make; anything else in the output would
// be raw HTML that got through.
constexpr std::array<std::string_view, 29> markdown_tags = {
    "a",     "blockquote", "br",    "code",  "del",   "em",     "h1", "h2", "h3", "h4",
    "h5",    "h6",         "hr",    "img",   "input", "li",     "ol", "p",  "pre", "section",
    "strong", "sup",       "table", "tbody", "td",    "th",     "thead", "tr", "ul"};

void check_tags(std::string_view html) {
    for (auto at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        std::size_t name_start = at + 1;
        if (name_start < html.size() && html[name_start] == '/') ++name_start;
        std::size_t name_end = name_start;
        while (name_end < html.size() && (is_alpha(html[name_end]) || (name_end > name_start &&
                                                                         html[name_end] >= '0' && html[name_end] <= '9'))) {
            ++name_end;
        }
        // A "<" that opens no tag must have been escaped.
        FUZZ_CHECK(name_end > name_start);
        std::string name(html.substr(name_start, name_end - name_start));
        std::transform(name.begin(), name.end(), name.begin(), lower);
        FUZZ_CHECK(std::find(markdown_tags.begin(), markdown_tags.end(), name) != markdown_tags.end());
    }
}

// An attribute value as the browser reads it: character references decoded
// (the ones a renderer could write), tabs and line breaks dropped, leading
// controls and spaces skipped.
std::string as_browser_reads(std::string_view value) {
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '&') {
            decoded.push_back(value[i]);
            continue;
        }
        const auto semicolon = value.find(';', i);
        if (semicolon == std::string_view::npos) {
            decoded.push_back('&');
            continue;
        }
        const std::string_view entity = value.substr(i + 1, semicolon - i - 1);
        unsigned long code = 0;
        if (entity == "amp") code = '&';
        else if (entity == "quot") code = '"';
        else if (entity == "lt") code = '<';
        else if (entity == "gt") code = '>';
        else if (entity == "apos") code = '\'';
        else if (entity == "colon") code = ':';
        else if (entity == "Tab") code = '\t';
        else if (entity == "NewLine") code = '\n';
        else if (entity.starts_with("#x") || entity.starts_with("#X")) code = std::strtoul(std::string(entity.substr(2)).c_str(), nullptr, 16);
        else if (entity.starts_with("#")) code = std::strtoul(std::string(entity.substr(1)).c_str(), nullptr, 10);
        if (code == 0 || code > 0x7F) {
            decoded.push_back('&');  // kept as written: not something that can spell a scheme
            continue;
        }
        decoded.push_back(static_cast<char>(code));
        i = semicolon;
    }
    std::string url;
    for (const char c : decoded) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (url.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        url.push_back(c);
    }
    return url;
}

// The scheme of a URL ("" for a relative one), in lower case.
std::string scheme_of(std::string_view url) {
    std::string scheme;
    for (const char c : url) {
        if (c == ':') return scheme;
        const bool allowed = is_alpha(c) || (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!allowed) return "";
        scheme.push_back(lower(c));
    }
    return "";
}

// Every `attribute` (" href=\"", say) of every tag, read as a browser reads
// tags: a match inside another attribute's quoted value (an image title
// that says src=", say) is text, not an attribute. Quotes in values and
// angle brackets in text reach the HTML only as entities.
template <std::size_t N>
void check_urls(std::string_view html, std::string_view attribute, const std::array<std::string_view, N>& schemes) {
    bool in_tag = false;
    bool in_value = false;
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (!in_tag) {
            in_tag = c == '<';
        } else if (in_value) {
            in_value = c != '"';
        } else if (c == '>') {
            in_tag = false;
        } else if (html.compare(i, attribute.size(), attribute) == 0) {
            const std::size_t start = i + attribute.size();
            const auto end = html.find('"', start);
            FUZZ_CHECK(end != std::string_view::npos);
            const std::string scheme = scheme_of(as_browser_reads(html.substr(start, end - start)));
            FUZZ_CHECK(scheme.empty() || std::find(schemes.begin(), schemes.end(), scheme) != schemes.end());
            i = end;
        } else {
            in_value = c == '"';
        }
    }
}

constexpr std::array<std::string_view, 6> link_schemes = {"http", "https", "irc", "ircs", "mailto", "xmpp"};
constexpr std::array<std::string_view, 2> image_schemes = {"http", "https"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view markdown = quarn::fuzz::as_text(data, size);
    const auto html = quarn::markdown_to_html(markdown);
    if (!html) return 0;
    // The server only converts text that is UTF-8 (other files are no
    // sections), and browsers are told the page is UTF-8.
    if (quarn::is_valid_utf8(markdown)) FUZZ_CHECK(quarn::is_valid_utf8(*html));
    check_tags(*html);
    check_urls(*html, " href=\"", link_schemes);
    check_urls(*html, " src=\"", image_schemes);
    return 0;
}
