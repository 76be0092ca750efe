#include "feed/atom_xml.hpp"

#include "common/response.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cstddef>
#include <memory>

namespace quarn {
namespace {

constexpr std::string_view atom_namespace = "http://www.w3.org/2005/Atom";
constexpr std::string_view epoch = "1970-01-01T00:00:00+00:00";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0
// when it does not start one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte, which rule out
    unsigned char high = 0xBF; // overlong forms, surrogates and > U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

bool is_xml_char(std::string_view sequence) {
    if (sequence.size() == 1) {
        const auto c = static_cast<unsigned char>(sequence[0]);
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
    }
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    return !(sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF");
}

struct WriterDeleter {
    void operator()(xmlTextWriterPtr writer) const { xmlFreeTextWriter(writer); }
};
struct BufferDeleter {
    void operator()(xmlBufferPtr buffer) const { xmlBufferFree(buffer); }
};

const xmlChar* xml(std::string_view text) { return reinterpret_cast<const xmlChar*>(text.data()); }

// Every value goes through xml_safe_text on its way in: the writer escapes
// markup characters but copies control characters and broken UTF-8 as they
// are, which would leave a document no XML parser accepts.
struct AtomWriter {
    xmlTextWriterPtr writer;

    void check(int result) const {
        if (result < 0) throw RequestFailure{"could not write feed", "libxml2 text writer failed"};
    }
    void start(std::string_view name) const { check(xmlTextWriterStartElement(writer, xml(name))); }
    void end() const { check(xmlTextWriterEndElement(writer)); }
    void attribute(std::string_view name, std::string_view value) const {
        const std::string safe = xml_safe_text(value);
        check(xmlTextWriterWriteAttribute(writer, xml(name), xml(safe)));
    }
    void text(std::string_view value) const {
        const std::string safe = xml_safe_text(value);
        check(xmlTextWriterWriteString(writer, xml(safe)));
    }
    void element(std::string_view name, std::string_view value) const {
        start(name);
        text(value);
        end();
    }
    void person(const AtomAuthor& author) const {
        start("author");
        element("name", author.name);
        element("email", author.email);
        element("uri", author.website);
        end();
    }
};

// libxml2 sets up its global tables on first use; doing that once, before any
// concurrent request touches the library, is what its threading rules ask.
void init_libxml2_once() {
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
}

}  // namespace

std::string xml_safe_text(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            safe.append(replacement_character);
            text.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = text.substr(0, length);
        if (is_xml_char(sequence)) safe.append(sequence);
        text.remove_prefix(length);
    }
    return safe;
}

std::string write_atom_feed(const AtomConfig& atom, const std::string& server_domain,
                            const std::vector<FeedEntry>& entries) {
    init_libxml2_once();
    std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
    if (!buffer) throw RequestFailure{"could not write feed", "out of memory"};
    std::unique_ptr<xmlTextWriter, WriterDeleter> handle(xmlNewTextWriterMemory(buffer.get(), 0));
    if (!handle) throw RequestFailure{"could not write feed", "out of memory"};
    const AtomWriter out{handle.get()};

    // No encoding argument: the declaration then names only the version, and
    // the text is written as the UTF-8 it already is.
    out.check(xmlTextWriterStartDocument(handle.get(), nullptr, nullptr, nullptr));
    out.start("feed");
    out.attribute("xmlns", atom_namespace);
    out.element("title", atom.feed_name);
    out.element("id", "");
    out.element("updated", epoch);
    out.person(atom.author);
    for (const FeedEntry& entry : entries) {
        out.start("entry");
        out.element("title", entry.title);
        out.element("id", entry.id);
        out.element("updated", entry.updated);
        out.person(atom.author);
        out.start("link");
        out.attribute("href", entry.link);
        out.attribute("rel", "canonical");
        out.attribute("title", entry.title);
        out.end();
        out.start("content");
        out.attribute("type", "html");
        out.attribute("xml:base", server_domain);
        out.text(entry.content);
        out.end();
        out.end();
    }
    out.check(xmlTextWriterEndDocument(handle.get()));
    // Freeing the writer flushes what it still holds into the buffer.
    handle.reset();
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

}  // namespace quarn
