/*
 * Checks the asset path mapping, the content type lookup and the serving of files, mostly through
 * tables whose rows pair an input with the expected answer. The mapping and the type lookup are
 * tested on text alone; serving runs against real files in a temporary directory, with headers
 * passed in directly and no socket involved. The serving tests share a fixture that writes one
 * ten-byte file and sets its modification time into the past, because both the dates and the
 * entity tag derive from that time. Rows are independent, since serve_file opens and examines the
 * file anew on each call.
 */
#include "main/static_files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <utime.h>

namespace quarn {
namespace {

TEST(asset_paths, mapping_and_refusals) {
    // Mapping only joins text and never asks the file system, so this directory need not exist.
    const std::filesystem::path base = "/site/assets";
    struct Case {
        const char* rest;
        std::optional<std::string> mapped;
    };
    // An empty optional means refusal. Decoding comes before splitting, so "%2E%2E%2Fconfig.toml"
    // is judged as the segments ".." and "config.toml". "bad%zzescape" and "trailing%" fail
    // earlier, as invalid escapes, before a segment is looked at. Empty and "." components vanish,
    // which is why "sub/" loses its slash.
    const Case cases[] = {
        {"css/site.css", "/site/assets/css/site.css"},
        {"my%20file.txt", "/site/assets/my file.txt"},
        {"a//b/./c", "/site/assets/a/b/c"},
        {"sub/", "/site/assets/sub"},
        {"", "/site/assets"},
        {"...hidden", std::nullopt},   // a segment beginning with ".." is refused outright
        {"../config.toml", std::nullopt},
        {"%2e%2e/config.toml", std::nullopt},
        {"%2E%2E%2Fconfig.toml", std::nullopt},
        {"x%2F..%2F..%2Fconfig.toml", std::nullopt},  // an encoded slash is still a separator
        {"a%5C..%5Cb", std::nullopt},  // backslash
        {"a\\b", std::nullopt},
        {"a%00b", std::nullopt},
        {"bad%zzescape", std::nullopt},
        {"trailing%", std::nullopt},
        // Nothing in or below a repository or ".noserve", however spelled,
        // and no bookkeeping file; other hidden names are assets.
        {".git/config", std::nullopt},
        {"vendor/lib/.git/config", std::nullopt},
        {"vendor/lib/.git/", std::nullopt},
        {"vendor/%2egit/logs/HEAD", std::nullopt},
        {"vendor%2F.git%2Fconfig", std::nullopt},
        {"vendor/.GIT/config", std::nullopt},
        {"vendor/.Git./config", std::nullopt},
        {"vendor/.%C5%BFvn/entries", std::nullopt},  // U+017F LONG S folds to "s"
        {"x/.hg/hgrc", std::nullopt},
        {"x/.svn/wc.db", std::nullopt},
        {".noserve/draft.md", std::nullopt},
        {"img/.visits", std::nullopt},
        {"img/.visitors.json", std::nullopt},
        {".llm_log", std::nullopt},
        {"img/%2EVISITS", std::nullopt},
        {".well-known/security.txt", "/site/assets/.well-known/security.txt"},
        {".github/logo.png", "/site/assets/.github/logo.png"},
        {"img/.visits.png", "/site/assets/img/.visits.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(map_asset_path(base, c.rest), c.mapped) << c.rest;
}

// The text after the last dot decides: "a.tar.woff2" is looked up as "woff2". "README" has no dot
// and "exe" has no entry, two different ways to reach the default.
TEST(content_types, by_extension) {
    EXPECT_EQ(content_type_for("site.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("PHOTO.JPG"), "image/jpeg");
    EXPECT_EQ(content_type_for("a.tar.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("favicon.ico"), "image/x-icon");
    EXPECT_EQ(content_type_for("README"), "application/octet-stream");
    EXPECT_EQ(content_type_for("x.exe"), "application/octet-stream");
}

class serving : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Must lie well in the past: a file changed just now gets no entity tag, and the tests below
    // need one.
    static constexpr std::time_t modified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

    // The time is set after the write, since writing would move it to the present. utime counts
    // whole seconds, so the nanoseconds become zero, which the tag test later relies on. In
    // "0123456789" each digit equals its own offset.
    void SetUp() override {
        testing::write_file(dir / "file.txt", "0123456789");
        const struct utimbuf times{modified, modified};
        ::utime((dir / "file.txt").c_str(), &times);
    }

    // serve_file reads only the headers of a request; the file comes from its path argument, so
    // the target "/" has no effect.
    static HttpRequest with(std::vector<Header> headers) { return {"GET", "/", std::nullopt, std::move(headers)}; }

    // Names are compared exactly, so callers pass them in lower case, as serve_file writes them.
    static std::string header_of(const Response& response, std::string_view name) {
        for (const auto& header : response.headers) {
            if (header.name == name) return header.value;
        }
        return "<none>";
    }
};

TEST_F(serving, conditional_and_range_requests) {
    const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT";
    const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
    // Offset and length are compared only for 200 and 206; the zeros in other rows are fillers.
    // The content range is compared in every row.
    struct Case {
        std::vector<Header> headers;
        unsigned status;
        std::uint64_t offset, length;
        std::string content_range;
    };
    // The file has 10 bytes. "bytes=-4" starts at 10 - 4 = 6, and "bytes=-40" is cut to the whole
    // file yet stays a 206. "bytes=5-400" ends at min(400, 9) = 9, giving 9 - 5 + 1 = 5 bytes.
    // "bytes=10-" starts at the size itself, one past the last byte, hence 416.
    const Case cases[] = {
        {{}, 200, 0, 10, "<none>"},
        {{{"if-modified-since", at}}, 304, 0, 0, "<none>"},
        {{{"if-modified-since", before}}, 200, 0, 10, "<none>"},
        {{{"if-modified-since", "garbage"}}, 200, 0, 10, "<none>"},
        {{{"if-unmodified-since", before}}, 412, 0, 0, "<none>"},
        {{{"if-unmodified-since", at}}, 200, 0, 10, "<none>"},
        {{{"if-match", "\"abc\""}}, 412, 0, 0, "<none>"},
        {{{"if-none-match", "*"}}, 304, 0, 0, "<none>"},
        {{{"range", "bytes=2-4"}}, 206, 2, 3, "bytes 2-4/10"},
        {{{"range", "bytes=7-"}}, 206, 7, 3, "bytes 7-9/10"},
        {{{"range", "bytes=-4"}}, 206, 6, 4, "bytes 6-9/10"},
        {{{"range", "bytes=-40"}}, 206, 0, 10, "bytes 0-9/10"},
        {{{"range", "bytes=5-400"}}, 206, 5, 5, "bytes 5-9/10"},
        {{{"range", "bytes=10-"}}, 416, 0, 0, "bytes */10"},
        {{{"range", "bytes=-0"}}, 416, 0, 0, "bytes */10"},
        {{{"range", "bytes=0-1,4-5"}}, 200, 0, 10, "<none>"},  // several ranges: the whole file
        {{{"range", "lines=1-2"}}, 200, 0, 10, "<none>"},
        {{{"range", "bytes=4-2"}}, 200, 0, 10, "<none>"},
        // Positions are 1*DIGIT: leading zeros however many, no sign; a
        // position past 2^64 - 1 does not parse and the header is ignored.
        {{{"range", "bytes=00000000000000000002-4"}}, 206, 2, 3, "bytes 2-4/10"},
        {{{"range", "bytes=+2-4"}}, 200, 0, 10, "<none>"},
        {{{"range", "bytes=18446744073709551615-"}}, 416, 0, 0, "bytes */10"},
        {{{"range", "bytes=18446744073709551616-"}}, 200, 0, 10, "<none>"},
        {{{"range", "bytes=2-4"}, {"if-range", at}}, 206, 2, 3, "bytes 2-4/10"},
        {{{"range", "bytes=2-4"}, {"if-range", before}}, 200, 0, 10, "<none>"},
        {{{"range", "bytes=2-4"}, {"if-range", "\"etag\""}}, 200, 0, 10, "<none>"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& header : c.headers) label += header.name + ": " + header.value + "; ";
        auto response = serve_file(dir / "file.txt", with(c.headers));
        // An assertion, because the lines below dereference the optional.
        ASSERT_TRUE(response) << label;
        EXPECT_EQ(response->status, c.status) << label;
        EXPECT_EQ(header_of(*response, "content-range"), c.content_range) << label;
        if (c.status == 200 || c.status == 206) {
            const auto& body = std::get<FileBody>(response->body);
            EXPECT_EQ(body.offset, c.offset) << label;
            EXPECT_EQ(body.length, c.length) << label;
            EXPECT_EQ(header_of(*response, "content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(header_of(*response, "last-modified"), at);
        }
    }
}

TEST_F(serving, answers_carry_no_cache_and_an_entity_tag_that_revalidates) {
    const auto plain = serve_file(dir / "file.txt", with({}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(header_of(*plain, "cache-control"), "no-cache");
    const std::string tag = header_of(*plain, "etag");
    ASSERT_EQ(tag.size(), 13u) << tag;
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');

    const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT";
    const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
    struct Case {
        std::vector<Header> headers;
        unsigned status;
    };
    // A "W/" prefix still matches in If-None-Match, but fails in If-Match and If-Range, which
    // compare strongly. If-Match with an older If-Unmodified-Since gives 200 because the date is
    // consulted only when If-Match is absent.
    const Case cases[] = {
        {{{"if-none-match", tag}}, 304},
        {{{"if-none-match", "W/" + tag}}, 304},
        {{{"if-none-match", "\"other\", " + tag}}, 304},
        {{{"if-none-match", "\"other\""}}, 200},
        // If-None-Match decides alone: a matching date does not make a 304
        // of a changed tag, nor an old date a 200 of the current one.
        {{{"if-none-match", "\"other\""}, {"if-modified-since", at}}, 200},
        {{{"if-none-match", tag}, {"if-modified-since", before}}, 304},
        {{{"if-match", tag}}, 200},
        {{{"if-match", "W/" + tag}}, 412},
        {{{"if-match", tag}, {"if-unmodified-since", before}}, 200},
        {{{"range", "bytes=2-4"}, {"if-range", tag}}, 206},
        {{{"range", "bytes=2-4"}, {"if-range", "W/" + tag}}, 200},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& header : c.headers) label += header.name + ": " + header.value + "; ";
        const auto response = serve_file(dir / "file.txt", with(c.headers));
        ASSERT_TRUE(response) << label;
        EXPECT_EQ(response->status, c.status) << label;
        // A 412 is returned before the validators are added; 200, 206 and 304 all carry them.
        if (c.status != 412) {
            EXPECT_EQ(header_of(*response, "cache-control"), "no-cache") << label;
            EXPECT_EQ(header_of(*response, "etag"), tag) << label;
            EXPECT_EQ(header_of(*response, "last-modified"), at) << label;
        }
    }

    // Another size or another nanosecond is another tag.
    const struct timespec later[2] = {{modified, 1}, {modified, 1}};
    // Only the nanosecond moves, from 0 to 1. Last-Modified stays the same text, so the tag alone
    // can reveal this change.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file.txt").c_str(), later, 0), 0);
    const auto touched = serve_file(dir / "file.txt", with({{"if-none-match", tag}}));
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->status, 200);
    EXPECT_NE(header_of(*touched, "etag"), tag);
    // A missing tag would also differ from the old one, so its presence is checked separately.
    EXPECT_NE(header_of(*touched, "etag"), "<none>");
}

// The file keeps its real modification time, so the request must follow the write closely for the
// tag to be withheld.
TEST_F(serving, a_file_changed_within_the_second_has_no_tag_yet) {
    testing::write_file(dir / "fresh.css", "a {}");
    const auto fresh = serve_file(dir / "fresh.css", with({}));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(header_of(*fresh, "etag"), "<none>");
    EXPECT_EQ(header_of(*fresh, "cache-control"), "no-cache");
    // Its date still validates it.
    const auto again = serve_file(dir / "fresh.css", with({{"if-modified-since", header_of(*fresh, "last-modified")}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
}

TEST_F(serving, directories_serve_their_index_and_missing_files_decline) {
        std::filesystem::create_directories(dir / "empty");
    testing::write_file(dir / "sub/index.html", "<p>hi</p>");
    const auto index = serve_file(dir / "sub", with({}));
    ASSERT_TRUE(index);
    // The type follows "index.html"; the requested name "sub" has no extension and would give the
    // default.
    EXPECT_EQ(header_of(*index, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(std::get<FileBody>(index->body).length, 9u);

    EXPECT_FALSE(serve_file(dir / "empty", with({})));
    EXPECT_FALSE(serve_file(dir / "missing.css", with({})));
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so without
    // O_NONBLOCK the test would hang. Creation is asserted because a missing pipe would be
    // declined too, and prove nothing.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(serve_file(dir / "pipe", with({})));
}

}  // namespace
}  // namespace quarn
