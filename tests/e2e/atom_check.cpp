/*
 * Parses an Atom feed with libxml2, walks its tree and collects a line of text for each rule it
 * finds broken. atom_faults owns the parsed document and hands its root to Checker::feed, which
 * runs common on the feed and then on each entry; common passes the children on to the checks for
 * dates, persons, text constructs and links. The faults gather in one vector on the Checker, so a
 * broken rule does not end the walk. The xmlNode pointers handed around belong to the document and
 * stay valid while atom_faults holds it. Ids, hrefs, unregistered rels and xml:base go through
 * is_absolute_iri, which works on plain text.
 */
#include "e2e/atom_check.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <memory>
#include <set>
#include <utility>

namespace quarn::e2e {
namespace {

constexpr std::string_view atom_namespace = "http://www.w3.org/2005/Atom";
constexpr std::string_view xml_namespace = "http://www.w3.org/XML/1998/namespace";

// Compared by ASCII range, so the locale plays no part and bytes of 0x80 and above, negative where
// char is signed, match nothing.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// iunreserved (less ucschar), sub-delims, ":" and "@": ipchar's ASCII.
bool is_ipchar_ascii(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    // "%" is missing because valid_part has to see the two digits after it; "/" and "?" are
    // missing because they are allowed in some parts and not in others, which valid_part's second
    // argument decides.
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        case ':': case '@':
            return true;
        default:
            return false;
    }
}

// The characters of one part of an IRI: ipchar, pct-encoded, non-ASCII
// (ucschar and iprivate; the parser has already checked the UTF-8), and
// whatever else the part allows.
bool valid_part(std::string_view part, std::string_view also) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and fail the comparison with 0x80.
        if (static_cast<unsigned char>(c) >= 0x80 || is_ipchar_ascii(c) || also.find(c) != std::string_view::npos) {
            continue;
        }
        // For "%2F" this steps over "2F" and the loop's own increment over the "%". In "%2" the
        // second digit would lie past the end, so the escape is refused.
        if (c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// RFC 3339's date-time: "2024-03-05T10:00:00", fraction digits after a dot
// if any, then "Z" or an offset "+01:00".
bool is_date_time(std::string_view text) {
    // Answers false when the range runs past the end, so the checks below can probe fixed offsets
    // without testing the length first.
    const auto digits = [&](std::size_t at, std::size_t count) {
        if (text.size() < at + count) return false;
        for (std::size_t i = at; i < at + count; ++i) {
            if (!is_digit(text[i])) return false;
        }
        return true;
    };
    const auto char_at = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
    if (!(digits(0, 4) && char_at(4, '-') && digits(5, 2) && char_at(7, '-') && digits(8, 2) && char_at(10, 'T') &&
          digits(11, 2) && char_at(13, ':') && digits(14, 2) && char_at(16, ':') && digits(17, 2))) {
        return false;
    }
    // 19 is the length of "2024-03-05T10:00:00", so this is the first position after the seconds.
    std::size_t at = 19;
    if (char_at(at, '.')) {
        ++at;
        // A dot needs at least one digit after it: "10:00:00.5Z" passes and "10:00:00.Z" does not.
        if (!digits(at, 1)) return false;
        while (digits(at, 1)) ++at;
    }
    // The length is compared as well, so that text after the "Z" is a fault.
    if (char_at(at, 'Z')) return at + 1 == text.size();
    // An offset takes six characters from its sign: in "+01:00" the hours are at 1 and 2, the
    // colon at 3, the minutes at 4 and 5.
    return (char_at(at, '+') || char_at(at, '-')) && digits(at + 1, 2) && char_at(at + 3, ':') && digits(at + 4, 2) &&
           at + 6 == text.size();
}

std::string text_of(xmlNode* node) {
    // libxml2 allocates this string, with the text of nested elements joined in, and the caller
    // has to free it; hence the copy before xmlFree.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

std::string attribute(xmlNode* node, const char* name, const xmlChar* ns = nullptr) {
    // Without a namespace the lookup takes unprefixed attributes, so xml:base is not found under
    // "base". A missing attribute and an empty one both come back as "", which is why callers that
    // must tell them apart ask has_attribute first.
    xmlChar* value = ns ? xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name), ns)
                        : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

bool has_attribute(xmlNode* node, const char* name) {
    return xmlHasNsProp(node, reinterpret_cast<const xmlChar*>(name), nullptr) != nullptr;
}

bool is_atom(xmlNode* node) {
    // The type is tested first because text, comments and other nodes are siblings of the
    // elements, and ns is meaningful for an element here. An element in no namespace has a null
    // ns.
    return node->type == XML_ELEMENT_NODE && node->ns &&
           std::string_view(reinterpret_cast<const char*>(node->ns->href)) == atom_namespace;
}

std::string name_of(xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Direct children in document order. Whitespace text and elements of other namespaces are left
// out, so extensions in a feed are neither counted nor faulted.
std::vector<xmlNode*> atom_children(xmlNode* parent) {
    std::vector<xmlNode*> children;
    for (xmlNode* child = parent->children; child; child = child->next) {
        if (is_atom(child)) children.push_back(child);
    }
    return children;
}

struct Checker {
    std::vector<std::string> faults;

    void fault(const std::string& where, const std::string& what) { faults.push_back(where + ": " + what); }

    // §3.3: an RFC 3339 date-time, "T" and "Z" in upper case.
    void date(xmlNode* node, const std::string& where) {
        const std::string text = text_of(node);
        if (!is_date_time(text)) fault(where, "not an RFC 3339 date-time: " + text);
    }

    // §3.1: a text construct's type.
    void text_construct(xmlNode* node, const std::string& where) {
        // No type attribute means plain text, so there is nothing to check.
        if (!has_attribute(node, "type")) return;
        const std::string type = attribute(node, "type");
        if (type != "text" && type != "html" && type != "xhtml") fault(where, "text construct of type " + type);
    }

    // §3.2: exactly one name, at most one uri (an IRI) and one email.
    void person(xmlNode* node, const std::string& where) {
        // Indexing with [] adds a zero for a name that did not occur, so the tests below read 0
        // for a missing element.
        std::map<std::string, int> count;
        for (xmlNode* child : atom_children(node)) ++count[name_of(child)];
        if (count["name"] != 1) fault(where, "person without exactly one name");
        if (count["uri"] > 1 || count["email"] > 1) fault(where, "person with more than one uri or email");
    }

    // §4.2.7: an href; a rel that is a registered name or an IRI; and
    // among them at most one alternate per type and hreflang.
    void links(const std::vector<xmlNode*>& children, const std::string& where, bool& has_alternate) {
        static const std::set<std::string> registered = {"alternate", "related", "self", "enclosure", "via",
                                                         "canonical"};
        std::set<std::pair<std::string, std::string>> alternates;
        for (xmlNode* link : children) {
            if (name_of(link) != "link") continue;
            const std::string href = attribute(link, "href");
            // A missing href and an unusable one give the same fault; with a missing one the text
            // after the colon is empty.
            if (!has_attribute(link, "href") || !is_absolute_iri(href)) {
                fault(where, "link without an absolute IRI as href: " + href);
            }
            // A link without a rel counts as an alternate. One with an empty rel does not: "" is
            // then checked as a rel and faulted.
            const std::string rel = has_attribute(link, "rel") ? attribute(link, "rel") : "alternate";
            if (!registered.count(rel) && !is_absolute_iri(rel)) fault(where, "link rel not registered: " + rel);
            if (rel != "alternate") continue;
            // Set to true and never back to false, so the caller has to start it at false.
            has_alternate = true;
            // Missing attributes compare as "", so two alternates that both lack type and hreflang
            // make the same pair and the second is a fault. One with hreflang "en" and one with
            // "de" can stand side by side.
            if (!alternates.emplace(attribute(link, "type"), attribute(link, "hreflang")).second) {
                fault(where, "two alternate links of the same type and language");
            }
        }
    }

    // What a feed and an entry both hold: exactly one id (an absolute IRI),
    // title and updated; persons, text constructs and links.
    std::map<std::string, int> common(xmlNode* node, const std::string& where, bool& has_alternate,
                                      std::string& id) {
        std::map<std::string, int> count;
        const std::vector<xmlNode*> children = atom_children(node);
        // Works for a feed and an entry alike: names are counted as they are met, and the counts
        // are returned so that feed can apply the limits that differ between the two.
        for (xmlNode* child : children) {
            const std::string name = name_of(child);
            // Entries are not the feed's own data; feed calls this function again for each of
            // them.
            if (name == "entry") continue;
            ++count[name];
            if (name == "id") {
                // With several ids the last one is handed back; the count below reports that there
                // were several.
                id = text_of(child);
                if (!is_absolute_iri(id)) fault(where, "id is not an absolute IRI: " + id);
            } else if (name == "updated" || name == "published") {
                date(child, where);
            } else if (name == "author" || name == "contributor") {
                person(child, where);
            } else if (name == "title" || name == "subtitle" || name == "rights" || name == "summary") {
                text_construct(child, where);
            }
        }
        for (const char* required : {"id", "title", "updated"}) {
            if (count[required] != 1) fault(where, std::string("not exactly one ") + required);
        }
        links(children, where, has_alternate);
        return count;
    }

    // §4.1.3: a type; a src that is an IRI and no content with it; an
    // xml:base that is an IRI.
    void content(xmlNode* node, const std::string& where, bool& needs_summary) {
        const std::string type = has_attribute(node, "type") ? attribute(node, "type") : "text";
        // A slash is what tells a media type such as "image/png" from the three short names.
        const bool media_type = type.find('/') != std::string::npos;
        if (type != "text" && type != "html" && type != "xhtml" && !media_type) fault(where, "content type " + type);
        if (has_attribute(node, "src")) {
            needs_summary = true;
            // Any child node counts, even whitespace or a comment.
            if (node->children) fault(where, "content with src is not empty");
        }
        // Read here directly because a null result has to mean "no xml:base", whereas an empty
        // value is checked and faulted. data() can serve as a C string because the view covers a
        // whole string literal.
        xmlChar* base = xmlGetNsProp(node, reinterpret_cast<const xmlChar*>("base"),
                                     reinterpret_cast<const xmlChar*>(xml_namespace.data()));
        if (base) {
            const std::string text = reinterpret_cast<const char*>(base);
            xmlFree(base);
            if (!is_absolute_iri(text)) fault(where, "xml:base is not an absolute IRI: " + text);
        }
    }

    void feed(xmlNode* root) {
        bool has_alternate = false;
        std::string feed_id;
        // Runs over the feed first, so its faults are listed before those of the entries, and the
        // author count is known when the entries are checked.
        std::map<std::string, int> count = common(root, "feed", has_alternate, feed_id);
        for (const char* once : {"generator", "icon", "logo", "rights", "subtitle"}) {
            if (count[once] > 1) fault("feed", std::string("more than one ") + once);
        }
        // §4.1.1's schema: the feed's own elements come before its entries.
        bool entries_begun = false;
        std::set<std::string> ids;
        std::size_t entry_number = 0;
        for (xmlNode* child : atom_children(root)) {
            if (name_of(child) != "entry") {
                if (entries_begun) fault("feed", name_of(child) + " after the entries");
                continue;
            }
            entries_begun = true;
            // Entries are numbered from 1, in document order, for the fault messages.
            const std::string where = "entry " + std::to_string(++entry_number);
            bool entry_alternate = false;
            std::string id;
            std::map<std::string, int> entry_count = common(child, where, entry_alternate, id);
            // insert reports false when the id is already in the set, so the later of two entries
            // is the one named.
            if (!ids.insert(id).second) fault(where, "id of an earlier entry: " + id);
            if (count["author"] == 0 && entry_count["author"] == 0) fault(where, "no author, nor one for the feed");
            if (entry_count["content"] > 1) fault(where, "more than one content");
            for (const char* once : {"published", "rights", "source", "summary"}) {
                if (entry_count[once] > 1) fault(where, std::string("more than one ") + once);
            }
            bool needs_summary = false;
            // A second pass, because whether a summary is needed depends on the src attribute of
            // content, while common gave back just the counts.
            for (xmlNode* element : atom_children(child)) {
                if (name_of(element) == "content") content(element, where, needs_summary);
            }
            if (entry_count["content"] == 0 && !entry_alternate) fault(where, "neither content nor alternate link");
            if (needs_summary && entry_count["summary"] == 0) fault(where, "content by src without a summary");
        }
    }
};

// The document comes from a C library, so unique_ptr needs xmlFreeDoc in place of delete; this
// frees the whole tree on every return path.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

}  // namespace

bool is_absolute_iri(std::string_view text) {
    // scheme ":" ...
    const auto colon = text.find(':');
    // A colon found past position 0 means the text is not empty, so text[0] can be read.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return false;
    for (const char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    std::string_view rest = text.substr(colon + 1);
    std::string_view fragment;
    bool has_fragment = false;
    // The fragment has to be cut off before the query, since it may hold a "?" itself: "urn:a#b?c"
    // has the fragment "b?c" and no query. A second "#" stays in the fragment and is refused
    // there.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        has_fragment = true;
    }
    std::string_view query;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // Without "//" there is no authority, and in "urn:isbn:1" all of "isbn:1" is checked as the
    // path.
    if (rest.starts_with("//")) {
        // The authority: userinfo, host (a bracketed literal allowed) and port.
        rest.remove_prefix(2);
        const auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // Brackets are not among valid_part's characters, so the literal is taken off first; of
        // "[::1]:8080" the rest ":8080" is left to check.
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return false;
            authority.remove_prefix(close + 1);
        }
        if (!valid_part(authority, "")) return false;
    }
    return valid_part(rest, "/") && valid_part(query, "/?") && (!has_fragment || valid_part(fragment, "/?"));
}

std::vector<std::string> atom_faults(std::string_view document) {
    // Without the recover option a document that is not well-formed gives null. The other options
    // keep the parser off the network and stop it printing its own messages.
    const std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(document.data(), static_cast<int>(document.size()), "feed.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return {"not well-formed XML"};
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // is_atom comes before name_of, so a "feed" element of another namespace is refused too.
    if (!root || !is_atom(root) || name_of(root) != "feed") return {"the root is not an Atom feed element"};
    Checker checker;
    checker.feed(root);
    // The faults are strings of their own, so they outlive the document freed on return.
    return checker.faults;
}

}  // namespace quarn::e2e
