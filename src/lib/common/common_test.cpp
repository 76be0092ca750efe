/*
 * Checks the helpers for UTF-8, paths, responses, file reading and directory listing, mostly by
 * running tables of inputs through them and comparing with the expected results. The UTF-8 tests
 * also hold the validity check, the repair and the two decoders against each other, so a change to
 * one that the others do not follow shows up. The path and response tests work on values alone.
 * The file tests share a fixture with a temporary directory, fill it with real files, links and a
 * FIFO, and read them back through the code under test.
 */
#include "common/directory.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/response.hpp"
#include "common/utf8.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quarn {
namespace {

TEST(utf8, accepts_and_rejects) {
    struct Case {
        // A std::string rather than a C string, because the last case holds a NUL: the explicit
        // length of 10 counts the three bytes before it, the NUL and the six after it.
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"caf\xC3\xA9", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},              // 中文
        {"\xF0\x9F\x90\x80 rat", true},                  // U+1F400
        {"\xC3", false},                                  // cut short
        {"\xC0\xAF", false},                              // overlong "/"
        {"\xE0\x80\xAF", false},                          // overlong, three bytes
        {"\xED\xA0\x80", false},                          // surrogate
        {"\xF4\x90\x80\x80", false},                      // above U+10FFFF
        {"\xFF", false},
        {"abcdefgh\x80", false},                          // stray continuation after the fast path
        {std::string("nul\0inside", 10), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(utf8, replaces_each_ill_formed_part_once) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string replacement = "\xEF\xBF\xBD";
    const auto times = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += replacement;
        return out;
    };
    struct Case {
        std::string bytes;
        // The two ways to count a broken sequence. For F0 9F 90 followed by a whole character, the
        // three bytes are one truncated start, so this way gives one replacement, while the
        // bytewise way below gives three. Where the first byte cannot start the sequence that
        // follows, as in ED A0 80, both give one for each byte.
        std::string by_maximal_part;
        std::string by_byte;
    };
    const Case cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x90\x80", "caf\xC3\xA9 \xF0\x9F\x90\x80", "caf\xC3\xA9 \xF0\x9F\x90\x80"},
        {"a\xEF\xBF", "a" + times(1), "a" + times(2)},                            // cut short at the end
        {"\xE4\xB8]", times(1) + "]", times(2) + "]"},                            // cut short before ASCII
        {"\xF0\x9F\x90\xC3\xA9", times(1) + "\xC3\xA9", times(3) + "\xC3\xA9"},  // cut short before a character
        {"\xC0\xAF", times(2), times(2)},                                        // overlong: no lead at all
        {"\xED\xA0\x80", times(3), times(3)},                                    // surrogate
        {"\xF4\x90\x80\x80", times(4), times(4)},                                // above U+10FFFF
        {"\x80\xBFx", times(2) + "x", times(2) + "x"},                            // stray continuations
        {"\xFF\xF8", times(2), times(2)},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        // Without a second argument the repair works by maximal part; the bytewise way has to be
        // asked for.
        const std::string by_part = to_valid_utf8(c.bytes);
        EXPECT_EQ(by_part, c.by_maximal_part) << c.bytes;
        EXPECT_TRUE(is_valid_utf8(by_part));
        const std::string by_byte = to_valid_utf8(c.bytes, Utf8Replacement::each_byte);
        EXPECT_EQ(by_byte, c.by_byte) << c.bytes;
        EXPECT_TRUE(is_valid_utf8(by_byte));
        // Decoding steps through the same parts.
        std::string stepped;
        // The loop has no increment of its own: each round moves on by the length of the sequence
        // found, so that length must be at least 1 even for a broken byte, or the loop would not
        // end.
        for (std::size_t at = 0; at < c.bytes.size();) {
            const DecodedChar decoded = decode_utf8(c.bytes, at, Utf8Replacement::each_byte);
            const Utf8Sequence sequence = utf8_sequence_at(c.bytes, at, Utf8Replacement::each_byte);
            EXPECT_EQ(decoded.length, sequence.length);
            EXPECT_EQ(decoded.valid, sequence.valid);
            // Rebuilds the repaired text by hand, copying valid sequences and putting one
            // replacement for each invalid one, so it must equal what to_valid_utf8 made in the
            // same mode.
            stepped += sequence.valid ? c.bytes.substr(at, sequence.length) : replacement;
            at += sequence.length;
        }
        EXPECT_EQ(stepped, c.by_byte) << c.bytes;
    }
}

// The in-line decoder takes shortcuts for common characters; wherever it
// stops, it must read what the full decoder reads, and the validity check
// with its own shortcuts must agree with both.
TEST(utf8, shortcuts_read_what_the_full_decoder_reads) {
    // Many samples sit on either side of a limit: ED 9F BF is U+D7FF, the last before the
    // surrogates, and ED A0 80 the first surrogate; F4 8F BF BF is U+10FFFF and F4 90 80 80 one
    // above it. The last two put a multi-byte sequence after seven and after eight ASCII bytes,
    // around the width of an eight-byte step.
    const std::string samples[] = {
        "caf\xC3\xA9 \xE2\x94\x80\xE2\x94\x82 \xE4\xB8\xAD \xF0\x9F\x98\x80",
        "\xC3", "\xC3(", "\xE2\x94", "\xE2\x94(", "\xE0\x80\xAF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xED\xA0\x80",
        "\xEF\xBF\xBF", "\xC0\x80", "\xC1\xBF", "\xC2\x80", "\xDF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
        "\x80", "\xFF", "abcdefg\xE2\x94\x80", "abcdefgh\xE2\x94",
    };
    for (const std::string& sample : samples) {
        bool all_valid = true;
        // Goes byte by byte rather than character by character, so the decoders are also started
        // in the middle of a sequence, where they meet a continuation byte first, and near the
        // end, where too few bytes are left.
        for (std::size_t at = 0; at < sample.size(); ++at) {
            const DecodedChar full = decode_utf8(sample, at);
            const DecodedChar fast = decode_utf8_fast(sample, at);
            EXPECT_EQ(fast.code_point, full.code_point) << ::testing::PrintToString(sample) << " at " << at;
            EXPECT_EQ(fast.length, full.length) << ::testing::PrintToString(sample) << " at " << at;
            EXPECT_EQ(fast.valid, full.valid) << ::testing::PrintToString(sample) << " at " << at;
        }
        // This walk steps by whole sequences instead, since validity is a matter of the text read
        // from its start: a continuation byte inside a good character must not count against it.
        for (std::size_t at = 0; at < sample.size(); at += decode_utf8(sample, at).length) {
            all_valid = all_valid && decode_utf8(sample, at).valid;
        }
        EXPECT_EQ(is_valid_utf8(sample), all_valid) << ::testing::PrintToString(sample);
    }
}

// Tries each of the 256 byte values in each of the eight positions among letters that pass, so the
// one changed byte alone decides the result. This catches a carry or borrow between neighbouring
// bytes as well as a wrong limit.
TEST(utf8, eight_printable_ascii_bytes_at_once) {
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t position = 0; position < 8; ++position) {
            std::string bytes = "abcdefgh";
            bytes[position] = static_cast<char>(byte);
            std::uint64_t chunk;
            // Copying the bytes reads them as an integer without breaking the alignment or
            // aliasing rules.
            std::memcpy(&chunk, bytes.data(), 8);
            // Space (0x20) is the lowest byte that passes and 0x7E the highest; DEL (0x7F),
            // control characters and bytes from 0x80 up do not.
            EXPECT_EQ(printable_ascii8(chunk), byte >= 0x20 && byte < 0x7F) << byte << " at " << position;
        }
    }
}

TEST(paths, names_and_stems) {
    struct Case {
        const char* path;
        std::optional<std::string_view> name;
        // The name without its last extension: "archive.tar.gz" gives "archive.tar". A dot at the
        // very start begins no extension, so ".hidden" stays whole, and a path without a name has
        // no stem either.
        std::optional<std::string_view> stem;
    };
    const Case cases[] = {
        {"a/notes.md", "notes.md", "notes"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar"},
        {"/srv/root/", "root", "root"},
        {"/srv/my.site/", "my.site", "my"},
        {".hidden", ".hidden", ".hidden"},
        {"dir/.visits", ".visits", ".visits"},
        {"trip.2024.md", "trip.2024.md", "trip.2024"},
        {"notes.", "notes.", "notes"},
        {"blog/.", "blog", "blog"},
        {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"a/..", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
        EXPECT_EQ(file_stem_of(c.path), c.stem) << c.path;
    }
    EXPECT_EQ(utf8_or_empty(std::string_view("\xFF")), "");

    for (const char* feed : {"feed", "blog/feed", "blog/feed/", "blog//feed/.", "./feed", "feed/.", "feed/./"}) EXPECT_TRUE(is_feed_path(feed)) << feed;
    for (const char* other : {"", "feeds", "feedback", "feed/x", "blog/afeed", "/", "feed/.."}) EXPECT_FALSE(is_feed_path(other)) << other;

    // The page directory of a feed is what comes before its last component.
    struct Split {
        const char* path;
        // The parent keeps its closing slash and its spelling, as in "blog/./", while empty and
        // "." segments after the name are dropped: "blog/feed//./" splits into "blog/" and "feed".
        std::optional<std::pair<std::string_view, std::string_view>> parent_and_name;
    };
    const Split splits[] = {
        {"feed", std::pair{"", "feed"}},
        {"feed/.", std::pair{"", "feed"}},
        {"blog/feed/.", std::pair{"blog/", "feed"}},
        {"blog/./feed", std::pair{"blog/./", "feed"}},
        {"blog/feed//./", std::pair{"blog/", "feed"}},
        {"a//b/c", std::pair{"a//b/", "c"}},
        {"", std::nullopt},
        {"././/", std::nullopt},
    };
    for (const auto& c : splits) {
        const auto last = split_last_component(c.path);
        // An ASSERT leaves the test when it fails, so past this line both optionals are filled or
        // both are empty, and the check below guards the two dereferences.
        ASSERT_EQ(last.has_value(), c.parent_and_name.has_value()) << c.path;
        if (!last) continue;
        EXPECT_EQ(last->parent, c.parent_and_name->first) << c.path;
        EXPECT_EQ(last->name, c.parent_and_name->second) << c.path;
    }
    EXPECT_EQ(utf8_or_empty(std::nullopt), "");
}

// Segments follow the slashes as they stand, components leave out what is empty or ".". For
// "a//b/./c/" the first segment is "a" and the rest "/b/./c/", still with the second slash, while
// the components are a, b and c. For "a/." the last written segment is "." but the only component
// is "a". A ".." is kept as a component, not resolved.
TEST(paths, segments_as_written_and_components_as_read) {
    struct Case {
        const char* path;
        std::string_view first;
        std::string_view rest;
        std::string_view last_written;
        std::vector<std::string_view> components;
    };
    const Case cases[] = {
        {"assets/img/a.png", "assets", "img/a.png", "a.png", {"assets", "img", "a.png"}},
        {"assets", "assets", "", "assets", {"assets"}},
        {"assets/", "assets", "", "assets", {"assets"}},
        {"/a", "", "a", "a", {"a"}},
        {"a//b/./c/", "a", "/b/./c/", "c", {"a", "b", "c"}},
        {"./a/..", ".", "a/..", "..", {"a", ".."}},
        {"a/.", "a", ".", ".", {"a"}},
        {"/", "", "", "", {}},
        {"", "", "", "", {}},
    };
    for (const auto& c : cases) {
        const auto [first, rest] = split_first_segment(c.path);
        EXPECT_EQ(first, c.first) << c.path;
        EXPECT_EQ(rest, c.rest) << c.path;
        EXPECT_EQ(last_written_segment(c.path), c.last_written) << c.path;
        std::vector<std::string_view> components;
        for_each_component(c.path, [&](std::string_view component) { components.push_back(component); });
        EXPECT_EQ(components, c.components) << c.path;
    }
}

TEST(response, status_responses_are_bare_or_plain_text) {
    struct Case {
        unsigned status;
        // No text and empty text differ: 304 without text carries no headers, while 431 with ""
        // still gets a content type. The body is an empty string in both cases.
        std::optional<std::string> text;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const Case cases[] = {
        {304, std::nullopt, {}},
        {416, std::nullopt, {}},
        {400, "Invalid query string", {{"content-type", "text/plain; charset=utf-8"}}},
        {431, "", {{"content-type", "text/plain; charset=utf-8"}}},
    };
    for (const auto& c : cases) {
        const Response response = status_response(c.status, c.text);
        EXPECT_EQ(response.status, c.status);
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& header : response.headers) headers.emplace_back(header.name, header.value);
        // Compares vectors, so the order and number of the headers count, not just their presence.
        EXPECT_EQ(headers, c.headers) << c.status;
        // Must stop the test on failure, since std::get throws when the variant holds something
        // else.
        ASSERT_TRUE(std::holds_alternative<std::string>(response.body)) << c.status;
        EXPECT_EQ(std::get<std::string>(response.body), c.text.value_or("")) << c.status;
    }
}

// GoogleTest builds a new fixture object for each test, so each has its own `dir` member.
class files_test : public ::testing::Test {
protected:
    testing::TempDir dir;
    void write(const std::string& name, const std::string& content) { testing::write_file(dir / name, content); }
};

TEST_F(files_test, reads_regular_files_and_refuses_the_rest) {
    write("a.md", "hello");
    std::error_code error;
    EXPECT_EQ(read_text_file(dir / "a.md", error), "hello");

    EXPECT_FALSE(read_file(dir / "missing", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);

    EXPECT_FALSE(read_file(dir.path, error));
    EXPECT_EQ(error, std::errc::is_a_directory);

    // A FIFO would block a reader for ever; it must be refused at once.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(read_file(dir / "pipe", error));

    write("latin1.md", "caf\xE9");
    // Reading raw bytes accepts the lone E9; only the text reader checks the encoding, and it
    // reports its own error rather than one from the system.
    EXPECT_TRUE(read_file(dir / "latin1.md", error));
    EXPECT_FALSE(read_text_file(dir / "latin1.md", error));
    EXPECT_EQ(error, not_utf8_error());
    EXPECT_EQ(error.message(), "stream did not contain valid UTF-8");

    // Sizes around the read boundaries, and a file whose size says 0 but
    // that has content (the kernel's files do), are read whole.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{70'001}}) {
        // The parentheses matter: they ask for `size` copies of 'x', where braces would choose the
        // constructor that takes a list of characters.
        const std::string content(size, 'x');
        write("sized.md", content);
        EXPECT_EQ(read_file(dir / "sized.md", error), content) << size;
    }
    const auto status = read_file("/proc/self/status", error);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST_F(files_test, lists_entries_with_their_types) {
    write("page.md", "x");
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink("page.md", dir / "link");
    std::map<std::string, EntryType> seen;
    const ListingOutcome listed = for_each_entry(dir.path.c_str(), [&](std::string_view name, EntryType type) {
        seen.emplace(name, type);
        return true;
    });
    EXPECT_TRUE(listed.opened);
    EXPECT_FALSE(listed.error);
    // The link is listed as a symlink, although it points to a regular file: an entry's type is
    // its own, not its target's.
    const std::map<std::string, EntryType> expected{
        {"page.md", EntryType::regular}, {"sub", EntryType::directory}, {"link", EntryType::symlink}};
    EXPECT_EQ(seen, expected);

    int visited = 0;
    // Returning false ends the listing. The first call makes `visited` 1 and goes on, the second
    // makes it 2 and stops, which leaves one of the three entries unvisited.
    for_each_entry(dir.path.c_str(), [&](std::string_view, EntryType) { return ++visited < 2; });
    EXPECT_EQ(visited, 2);

    for (const auto& not_a_directory : {dir / "missing", dir / "page.md"}) {
        const ListingOutcome failed = for_each_entry(not_a_directory.c_str(), [](std::string_view, EntryType) { return true; });
        EXPECT_FALSE(failed.opened) << not_a_directory;
        EXPECT_TRUE(failed.error) << not_a_directory;
    }
}

TEST_F(files_test, a_listing_names_the_directory_however_it_is_reached) {
    // A directory with more entries than one read of the listing takes.
    for (int i = 0; i < 2000; ++i) write("sub/entry-with-a-longish-name-" + std::to_string(i), "");
    // The relative target is resolved from the directory that holds the link, so it leads to the
    // `sub` beside it.
    std::filesystem::create_directory_symlink("sub", dir / "link");
    struct stat status {};
    ASSERT_EQ(::stat((dir / "sub").c_str(), &status), 0);
    // Device and inode number together identify a directory whatever path led to it, which is what
    // the spellings below rely on.
    const DirectoryIdentity expected{status.st_dev, status.st_ino};
    for (const auto& path : {dir / "sub", dir / "sub/", dir / "link", dir / "sub/../link/."}) {
        DirectoryIdentity identity;
        int entries = 0;
        const ListingOutcome listed = for_each_entry(path.c_str(), identity, [&](std::string_view, EntryType) {
            ++entries;
            return true;
        });
        EXPECT_TRUE(listed.opened && !listed.error) << path;
        EXPECT_EQ(identity, expected) << path;
        EXPECT_EQ(entries, 2000) << path;
    }
    // The parent directory must give a different identity, otherwise the comparisons above would
    // also pass with an equality that holds for everything.
    DirectoryIdentity other;
    for_each_entry(dir.path.c_str(), other, [](std::string_view, EntryType) { return true; });
    EXPECT_NE(other, expected);
}

}  // namespace
}  // namespace quarn
