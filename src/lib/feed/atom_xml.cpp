#include "feed/atom_xml.hpp"

#include "common/page_address.hpp"
#include "common/request_failure.hpp"
#include "common/utf8.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace quarn {
namespace {

constexpr std::string_view atom_namespace = "http://www.w3.org/2005/Atom";
constexpr std::string_view epoch = "1970-01-01T00:00:00+00:00";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_xml_char(std::string_view sequence) {
    if (sequence.size() == 1) {
        const auto c = static_cast<unsigned char>(sequence[0]);
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
    }
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    return !(sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF");
}

// What a value becomes on its way into the document, besides losing what
// XML cannot carry: nothing more (xml_safe_text), or escaped exactly as
// libxml2's text writer escapes text and attribute values, which the writer
// is then handed raw. One pass over the bytes does both: escaping in the
// writer, after a pass of its own to make the text safe, was a third of
// the feed's instructions.
enum class Escape { none, text, attribute };
constexpr int escape_modes = 3;

// Whether a byte is copied as it is: printable ASCII and the allowed
// controls, less what the mode escapes.
constexpr bool copied_as_is(unsigned char c, Escape escape) {
    if (c >= 0x80) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    switch (escape) {
    case Escape::none: return true;
    case Escape::text: return c != '&' && c != '<' && c != '>' && c != '"' && c != '\r';
    case Escape::attribute:
        return c != '&' && c != '<' && c != '>' && c != '"' && c != '\r' && c != '\n' && c != '\t';
    }
    return false;
}

// One entry per byte value: the whole byte range, so that no lookup needs a
// bounds check.
constexpr int byte_values = 256;

struct CopyTable {
    bool as_is[escape_modes][byte_values];
};

constexpr CopyTable make_copy_table() {
    CopyTable table{};
    for (int mode = 0; mode < escape_modes; ++mode) {
        for (int c = 0; c < byte_values; ++c) {
            table.as_is[mode][c] = copied_as_is(static_cast<unsigned char>(c), static_cast<Escape>(mode));
        }
    }
    return table;
}

constexpr CopyTable copy_table = make_copy_table();

// The reference for an ASCII byte that the mode escapes; empty for a
// control that XML cannot carry, which is dropped.
constexpr std::string_view reference_for(unsigned char c, Escape escape) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\r': return "&#13;";
    case '\n': return escape == Escape::attribute ? "&#10;" : "\n";
    case '\t': return escape == Escape::attribute ? "&#9;" : "\t";
    default: return {};
    }
}

// The references padded to eight bytes, so that writing one is a single
// store of fixed size; "&quot;", the longest, is six.
constexpr std::size_t reference_slot_bytes = 8;
// Only ASCII bytes are escaped by reference; the rest are copied or checked
// as UTF-8.
constexpr int ascii_values = 128;

struct Reference {
    char text[reference_slot_bytes];
    std::size_t length;
};

struct ReferenceTable {
    Reference of[escape_modes][ascii_values];
};

constexpr ReferenceTable make_reference_table() {
    ReferenceTable table{};
    for (int mode = 0; mode < escape_modes; ++mode) {
        for (int c = 0; c < ascii_values; ++c) {
            const std::string_view text = reference_for(static_cast<unsigned char>(c), static_cast<Escape>(mode));
            Reference& reference = table.of[mode][c];
            for (std::size_t i = 0; i < text.size(); ++i) reference.text[i] = text[i];
            reference.length = text.size();
        }
    }
    return table;
}

constexpr ReferenceTable reference_table = make_reference_table();

// libxml2 writes characters beyond ASCII in attribute values of a document
// without a declared encoding as hexadecimal references: "&#xE9;".
char* write_hex_reference(char* out, std::string_view sequence) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(sequence[i])); };
    unsigned code_point = byte(0) & (sequence.size() == 2 ? 0x1Fu : sequence.size() == 3 ? 0x0Fu : 0x07u);
    for (std::size_t i = 1; i < sequence.size(); ++i) code_point = (code_point << 6) | (byte(i) & 0x3Fu);
    char digits[8];
    std::size_t count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[code_point & 0xFu];
        code_point >>= 4;
    } while (code_point != 0);
    *out++ = '&';
    *out++ = '#';
    *out++ = 'x';
    while (count > 0) *out++ = digits[--count];
    *out++ = ';';
    return out;
}

char* write_bytes(char* out, std::string_view bytes) {
    // Most runs between markup characters are short: a call to memcpy
    // costs more than copying them.
    constexpr std::size_t short_run_bytes = 16;
    if (bytes.size() <= short_run_bytes) {
        for (const char c : bytes) *out++ = c;
        return out;
    }
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

// The most one input byte can become: a stray byte in an attribute value,
// "&#xFFFD;".
constexpr std::size_t widest_per_byte = 8;

// Room for what `text` can become, kept between values without being
// cleared: only the bytes written are ever read.
struct XmlBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;

    char* room_for(std::string_view text) {
        // Never none: the writer takes no null pointer, even for no bytes.
        // The slack lets a reference be written as a whole slot.
        constexpr std::size_t smallest_buffer = 64;
        const std::size_t needed =
            std::max<std::size_t>(text.size() * widest_per_byte + reference_slot_bytes, smallest_buffer);
        if (needed > capacity) {
            bytes.reset(new char[needed]);
            capacity = needed;
        }
        return bytes.get();
    }
};

// Writes `text` made safe and escaped to `buffer`; returns what was written.
// The text is mostly runs of plain bytes broken by markup characters, and
// growing a string at every break cost more than the escaping itself.
std::string_view write_xml(XmlBuffer& buffer, std::string_view text, Escape escape) {
    const bool* const as_is = copy_table.as_is[static_cast<int>(escape)];
    char* const begin = buffer.room_for(text);
    char* next = begin;
    while (!text.empty()) {
        // As numbers, so that the test of eight is one expression without branches.
        const auto plain = [&](std::size_t i) -> unsigned { return as_is[static_cast<unsigned char>(text[i])]; };
        std::size_t run = 0;
        // Eight bytes to a test while they are all plain, then byte by byte.
        while (run + 8 <= text.size() && (plain(run) & plain(run + 1) & plain(run + 2) & plain(run + 3) &
                                          plain(run + 4) & plain(run + 5) & plain(run + 6) & plain(run + 7))) {
            run += 8;
        }
        while (run < text.size() && plain(run)) ++run;
        next = write_bytes(next, text.substr(0, run));
        text.remove_prefix(run);
        if (text.empty()) break;

        const auto lead = static_cast<unsigned char>(text.front());
        if (lead < 0x80) {
            const Reference& reference = reference_table.of[static_cast<int>(escape)][lead];
            std::memcpy(next, reference.text, sizeof reference.text);
            next += reference.length;
            text.remove_prefix(1);
            continue;
        }
        // Each byte that begins no well-formed character becomes one U+FFFD.
        const Utf8Sequence read = utf8_sequence_at(text, 0, Utf8Replacement::each_byte);
        const std::string_view sequence = read.valid ? text.substr(0, read.length) : replacement_character;
        text.remove_prefix(read.length);
        if (read.valid && !is_xml_char(sequence)) continue;
        next = escape == Escape::attribute ? write_hex_reference(next, sequence) : write_bytes(next, sequence);
    }
    return {begin, static_cast<std::size_t>(next - begin)};
}

struct WriterDeleter {
    void operator()(xmlTextWriterPtr writer) const { xmlFreeTextWriter(writer); }
};

const xmlChar* xml(std::string_view text) { return reinterpret_cast<const xmlChar*>(text.data()); }

// Every value is made safe and escaped by write_xml and handed to the
// writer raw: the writer copies control characters and broken UTF-8 as they
// are, which would leave a document no XML parser accepts.
struct AtomWriter {
    xmlTextWriterPtr writer;
    XmlBuffer& buffer;

    void check(int result) const {
        if (result < 0) throw RequestFailure{"could not write feed", "libxml2 text writer failed"};
    }
    void start(std::string_view name) const { check(xmlTextWriterStartElement(writer, xml(name))); }
    void end() const { check(xmlTextWriterEndElement(writer)); }
    void raw(std::string_view value, Escape escape) const {
        const std::string_view written = write_xml(buffer, value, escape);
        check(xmlTextWriterWriteRawLen(writer, xml(written), static_cast<int>(written.size())));
    }
    void attribute(std::string_view name, std::string_view value) const {
        check(xmlTextWriterStartAttribute(writer, xml(name)));
        raw(value, Escape::attribute);
        check(xmlTextWriterEndAttribute(writer));
    }
    void text(std::string_view value) const { raw(value, Escape::text); }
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
    XmlBuffer buffer;
    return std::string(write_xml(buffer, text, Escape::none));
}

// The writer, the document it writes into and what every entry repeats.
// The writer hands its output over a few kilobytes at a time, so that the
// document grows as the entries are written (into the room reserved for it)
// and is the answer's body at the end without a copy: copying a whole
// feed, and touching its fresh pages, cost most of a millisecond at once.
struct AtomFeedWriter {
    std::string document;  // declared first: the writer flushes into it when freed
    std::unique_ptr<xmlTextWriter, WriterDeleter> handle;
    XmlBuffer escaped;
    AtomAuthor author;
    // The feed's updated is that of its newest entry, known only once every
    // entry is written: the head carries the epoch, at this offset of the
    // document, until then.
    std::size_t feed_updated_at = 0;
    std::string newest_updated;

    AtomWriter out() { return AtomWriter{handle.get(), escaped}; }
};

namespace {

// Called by libxml2: no exception may pass through it.
int append_to_document(void* context, const char* bytes, int length) {
    try {
        static_cast<std::string*>(context)->append(bytes, static_cast<std::size_t>(length));
        return length;
    } catch (...) {
        return -1;
    }
}

int close_document(void*) { return 0; }

}  // namespace

void AtomFeedWriterDeleter::operator()(AtomFeedWriter* writer) const { delete writer; }

AtomFeedWriterHandle start_atom_feed(const AtomConfig& atom, const std::string& server_domain,
                                     std::size_t expected_size) {
    init_libxml2_once();
    AtomFeedWriterHandle writer(new AtomFeedWriter{});
    writer->document.reserve(expected_size);
    // No encoder: the text is written as the UTF-8 it already is.
    xmlOutputBufferPtr output =
        xmlOutputBufferCreateIO(append_to_document, close_document, &writer->document, nullptr);
    if (!output) throw RequestFailure{"could not write feed", "out of memory"};
    // The writer owns the output buffer from here on, also when it fails.
    writer->handle.reset(xmlNewTextWriter(output));
    if (!writer->handle) throw RequestFailure{"could not write feed", "out of memory"};
    writer->author = atom.author;

    const AtomWriter out = writer->out();
    // No encoding argument: the declaration then names only the version.
    out.check(xmlTextWriterStartDocument(out.writer, nullptr, nullptr, nullptr));
    out.start("feed");
    out.attribute("xmlns", atom_namespace);
    out.element("title", atom.feed_name);
    // Every feed path answers with this one feed: its id and its own
    // address are the site's /feed.
    const std::string feed_address = page_address(server_domain, "feed");
    out.element("id", feed_address);
    out.element("updated", epoch);
    out.check(xmlTextWriterFlush(out.writer));
    writer->feed_updated_at = writer->document.size() - std::string_view("</updated>").size() - epoch.size();
    out.start("link");
    out.attribute("rel", "self");
    out.attribute("href", feed_address);
    out.end();
    out.start("link");
    out.attribute("rel", "alternate");
    out.attribute("type", "text/html");
    out.attribute("href", page_address(server_domain, ""));
    out.end();
    out.person(atom.author);
    return writer;
}

void add_atom_entry(AtomFeedWriter& writer, const FeedEntry& entry) {
    const AtomWriter out = writer.out();
    out.start("entry");
    out.element("title", entry.title);
    out.element("id", entry.address);
    out.element("updated", entry.updated);
    out.person(writer.author);
    out.start("link");
    out.attribute("href", entry.address);
    out.attribute("rel", "canonical");
    out.attribute("title", entry.title);
    out.end();
    // The link that readers open: many look only for rel "alternate".
    out.start("link");
    out.attribute("rel", "alternate");
    out.attribute("type", "text/html");
    out.attribute("href", entry.address);
    out.end();
    out.start("content");
    out.attribute("type", "html");
    out.attribute("xml:base", entry.base);
    out.text(entry.content);
    out.end();
    out.end();
    // Every time is written "YYYY-MM-DDT00:00:00+00:00": as text, the
    // greatest is the latest.
    if (entry.updated > writer.newest_updated) writer.newest_updated = entry.updated;
}

std::string finish_atom_feed(AtomFeedWriter& writer) {
    const AtomWriter out = writer.out();
    out.check(xmlTextWriterEndDocument(writer.handle.get()));
    // Freeing the writer flushes what it still holds into the document; a
    // flush that fails shows only here.
    xmlTextWriterPtr handle = writer.handle.release();
    const int flushed = xmlTextWriterFlush(handle);
    xmlFreeTextWriter(handle);
    out.check(flushed);
    if (!writer.newest_updated.empty()) {
        writer.document.replace(writer.feed_updated_at, epoch.size(),
                                write_xml(writer.escaped, writer.newest_updated, Escape::text));
    }
    return std::move(writer.document);
}

std::string write_atom_feed(const AtomConfig& atom, const std::string& server_domain,
                            const std::vector<FeedEntry>& entries) {
    const AtomFeedWriterHandle writer = start_atom_feed(atom, server_domain);
    for (const FeedEntry& entry : entries) add_atom_entry(*writer, entry);
    return finish_atom_feed(*writer);
}

}  // namespace quarn
