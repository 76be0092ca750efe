// The pieces the bookkeeping files' readers and writers share: the padded
// snapshot read, the JSON string writer's sizes, and the parser's buffers.
#include "common/file_snapshot.hpp"
#include "common/json_list.hpp"
#include "common/json_text.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quarn {
namespace {

namespace fs = std::filesystem;

TEST(json_text, sizes_and_stored_forms) {
    struct Case {
        std::string text;
        std::string stored;  // what the written string reads back as
    };
    const Case cases[] = {
        {"", ""},
        {"203.0.113.9", "203.0.113.9"},
        {"\"\\/\b\f\n\r\t\x01\x1f\x7f", "\"\\/\b\f\n\r\t\x01\x1f\x7f"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        // Each byte of an ill-formed part is replaced on its own, as the
        // writer replaces it.
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x94", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC3", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string written;
        append_json_string(written, c.text);
        EXPECT_EQ(json_string_size(c.text), written.size()) << c.text;
        EXPECT_EQ(as_stored_in_json(c.text), c.stored) << c.text;
        std::string stored_written;
        append_json_string(stored_written, c.stored);
        EXPECT_EQ(stored_written, written) << c.text;
    }
}

TEST(file_snapshot, tells_a_replaced_or_changed_file) {
    testing::TempDir dir;
    const fs::path file = dir / "list.json";
    std::string buffer;
    std::error_code error;

    auto missing = read_file_snapshot(file, buffer, json_list::padding, error);
    ASSERT_TRUE(missing) << error.message();
    EXPECT_FALSE(missing->file);
    EXPECT_TRUE(is_unchanged(file, *missing));

    testing::write_file(file, "[1]");
    EXPECT_FALSE(is_unchanged(file, *missing));
    auto first = read_file_snapshot(file, buffer, json_list::padding, error);
    ASSERT_TRUE(first && first->file) << error.message();
    EXPECT_EQ(first->text, "[1]");
    EXPECT_GE(buffer.size(), first->text.size() + json_list::padding);
    EXPECT_EQ(first->text.data(), buffer.data());
    EXPECT_TRUE(is_unchanged(file, *first));

    // Replaced by rename with text of the same size, as the server writes.
    testing::write_file(dir / "next", "[2]");
    fs::rename(dir / "next", file);
    EXPECT_FALSE(is_unchanged(file, *first));

    // Changed in place, as an editor may.
    auto second = read_file_snapshot(file, buffer, json_list::padding, error);
    ASSERT_TRUE(second && second->file);
    EXPECT_TRUE(is_unchanged(file, *second));
    {
        std::FILE* out = std::fopen(file.c_str(), "ab");
        ASSERT_NE(out, nullptr);
        std::fputs(" ", out);
        std::fclose(out);
    }
    EXPECT_FALSE(is_unchanged(file, *second));

    fs::remove(file);
    EXPECT_FALSE(is_unchanged(file, *second));

    fs::create_directory(file);
    EXPECT_FALSE(read_file_snapshot(file, buffer, json_list::padding, error));
    EXPECT_EQ(error, std::errc::is_a_directory);
}

// A popular page's visitors file grows by an entry at each counted visit and
// is read at every request: neither the read buffer nor the parser may be
// made afresh (allocated, copied, zeroed, faulted in) for each entry more.
TEST(json_list, a_list_that_grows_an_entry_at_a_time_keeps_its_buffers) {
    const testing::TempDir dir;
    const fs::path file = dir / "list.json";
    const std::string entry = R"json(["10.0.0.1","Mozilla/5.0 (X11; Linux x86_64)"],)json";
    std::string list = "[";
    while (list.size() < (1u << 20)) list += entry;
    std::string buffer;
    std::error_code error;
    std::string parse_error;
    const char* first_buffer = nullptr;
    std::size_t first_capacity = 0;
    for (int request = 0; request < 20; ++request) {
        list += entry;
        testing::write_file(file, list.substr(0, list.size() - 1) + "]");
        const auto read = read_file_snapshot(file, buffer, json_list::padding, error);
        ASSERT_TRUE(read && read->file) << error.message();
        ASSERT_TRUE(json_list::parse(read->text, "not an array", parse_error)) << parse_error;
        json_list::trim_thread_scratch();
        if (request == 0) {
            first_buffer = buffer.data();
            first_capacity = json_list::thread_scratch().parser.capacity();
        }
        EXPECT_EQ(buffer.data(), first_buffer) << request;
        EXPECT_EQ(json_list::thread_scratch().parser.capacity(), first_capacity) << request;
    }
}

TEST(json_list, gives_back_the_buffers_of_an_unusually_large_file) {
    std::string error;
    const std::string small = "[" + std::string(1000, ' ') + "]";
    ASSERT_TRUE(json_list::parse_copy(small, "not an array", error)) << error;
    json_list::trim_thread_scratch();
    const std::size_t usual = json_list::thread_scratch().parser.capacity();

    // About 17 MB of entries: more than a popular page's visitors take.
    std::string large = "[";
    while (large.size() < (17u << 20)) large += "[\"10.0.0.1\",\"Mozilla/5.0 (X11; Linux x86_64)\"],";
    large.back() = ']';
    ASSERT_TRUE(json_list::parse_copy(large, "not an array", error)) << error;
    EXPECT_GE(json_list::thread_scratch().parser.capacity(), large.size());
    json_list::trim_thread_scratch();
    EXPECT_LE(json_list::thread_scratch().parser.capacity(), usual);
    EXPECT_LT(json_list::thread_scratch().text.capacity(), large.size());

    // A list of the usual size keeps its buffers for the next request.
    const std::string kept = large.substr(0, large.find(']', 1 << 20) + 1) + "]";
    ASSERT_TRUE(json_list::parse_copy(kept, "not an array", error)) << error;
    const std::size_t grown = json_list::thread_scratch().parser.capacity();
    EXPECT_GE(grown, kept.size());
    json_list::trim_thread_scratch();
    EXPECT_EQ(json_list::thread_scratch().parser.capacity(), grown);
}

}  // namespace
}  // namespace quarn
