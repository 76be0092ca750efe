/*
 * Checks visit counting at three levels: the text forms of the two files, the byte search of the
 * written form, and whole requests to count_visit on a page in a temporary directory. The form
 * tests feed texts to the parsers and compare what they hold by writing it back. The counting
 * tests put files in place, make a request with a scripted clock, and then compare the returned
 * count, the output streams and the directory's bytes. The scripted clocks keep their state in
 * globals of this file, so they must be set before a request and suit one requesting thread at a
 * time; the concurrent test uses the system clock instead.
 */
#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"

#include "common/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Eligible because it contains "Linux" and none of the robot words.
constexpr std::string_view browser = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
// The counting tests pass it both as the request's host and as the server's domain. The two are
// compared byte for byte, so another case or an added port makes a request ineligible.
constexpr std::string_view domain = "example.org";
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
// As a non-negative constant it may stand in the braces of a VisitTime, whose seconds are
// unsigned, without being a narrowing error.
constexpr std::int64_t base = 1'700'000'000;  // some second in November 2023

// The sum is in nanoseconds and is then cast to the clock's own tick, whose length the standard
// leaves open. Negative seconds give a time before 1970, which the counter must refuse.
Clock::time_point at(std::int64_t secs, std::int64_t nanos = 0) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// The clock of the counting tests: hands out its readings in turn, then
// repeats the last one.
std::vector<Clock::time_point> readings;
// Reset by visit() together with `readings`. Both are globals because test_clock takes no
// arguments and has nowhere else to keep its place.
std::size_t readings_taken = 0;

// With one reading, every call gives that one; with two, the first call gives the first and any
// later call the second. An empty list makes `size() - 1` wrap to the largest value, so that at(0)
// throws instead of reading past the end.
Clock::time_point test_clock() { return readings.at(std::min(readings_taken++, readings.size() - 1)); }

// The error is dropped, so a test learns only whether there was content to read. The optional can
// be compared directly with the expected text.
std::optional<std::string> contents(const fs::path& file) {
    std::error_code ignored;
    return read_file(file, ignored);
}

// Everything in a directory, each name with its bytes ("<dir>" for a
// directory), so that a leftover temporary file or a changed byte shows.
std::map<std::string, std::string> snapshot(const fs::path& directory) {
    // The map orders the names, since a directory iterator gives them in no particular order. What
    // lies inside a subdirectory is not looked at, so a test that cares about it must check it
    // separately.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        files[entry.path().filename()] =
            entry.is_directory() ? "<dir>" : contents(entry.path()).value_or("<unreadable>");
    }
    return files;
}

// The tests that block a write depend on this being the very name the replacement gives its
// temporary file, thread id included. It must therefore be called on the thread that makes the
// request; under another name the write would go through and the expected failure would not come.
std::string temporary_name(std::string_view file) { return std::string(file) + ".tmp-" + std::to_string(::gettid()); }

// Pins the exact bytes of both files, because the search of the written form compares literal
// bytes and a change in the writer's spacing or key order would send each file to the JSON reader.
TEST(visit_files, written_forms) {
    EXPECT_EQ(write_visitors_json({}), "[]");
    const std::vector<Visitor> visitors{
        {"203.0.113.9", {1'700'000'000, 250'000'000}, 1},
        // Escapes, UTF-8 kept as it is, and a stray byte made U+FFFD so that
        // the file stays JSON.
        {"a\"b\\c\n\t\x01 caf\xC3\xA9 \xFF", {std::numeric_limits<std::uint64_t>::max(), 999'999'999}, int32_min},
    };
    // Raw literals keep the JSON backslashes as they are but cannot express bytes such as \xC3, so
    // those stand in ordinary literals between them. The \xFF of the address appears here as the
    // three bytes EF BF BD.
    const std::string expected =
        R"([{"address":"203.0.113.9","recent_visit":{"secs_since_epoch":1700000000,"nanos_since_epoch":250000000},)"
        R"("visit_count":1},{"address":"a\"b\\c\n\t\u0001 caf)"
        "\xC3\xA9 \xEF\xBF\xBD"
        R"(","recent_visit":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":999999999},)"
        R"("visit_count":-2147483648}])";
    EXPECT_EQ(write_visitors_json(visitors), expected);
    // The visitors read back differ from those given, as the stray byte is now U+FFFD. What must
    // hold is that the text is stable: reading it and writing it again gives the same bytes.
    const auto again = parse_visitors_json(expected);
    ASSERT_TRUE(again);
    EXPECT_EQ(write_visitors_json(*again), expected);

    // save_visits writes exactly these forms and nothing else.
    for (const std::int32_t count : {0, 128, int32_max, int32_min}) {
        // A directory of its own for each count, so that nothing is left from the one before. The
        // count int32_min takes eleven characters, exactly the buffer that save_visit_files
        // formats it in.
        testing::TempDir page;
        save_visits(page.path, visitors, count);
        const std::map<std::string, std::string> files{{".visits", std::to_string(count)},
                                                       {".visitors.json", expected}};
        EXPECT_EQ(snapshot(page.path), files) << count;
    }
}

// The counter's reader takes more than the writer produces, namely a plus sign and leading zeros,
// but no white space and nothing after the digits. A file ending in a line break is therefore
// refused rather than read as its number.
TEST(visit_files, counter_read_forms) {
    struct Case {
        std::string_view text;
        std::optional<std::int32_t> value;
    };
    // The range is judged by value and not by length: 28 characters that spell 2147483647 are
    // accepted, while 2147483648 is refused. The view ending in a NUL byte needs its explicit
    // length, as without it the text would end at the NUL and be the valid "7".
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {"-0", 0},
        {"-12", -12},
        {"2147483647", int32_max},
        {"-2147483648", int32_min},
        {"0000000000000000002147483647", int32_max},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"7\n", std::nullopt},
        {" 7", std::nullopt},
        {"+-7", std::nullopt},
        {"--7", std::nullopt},
        {"7a", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\xEF\xBC\x97", std::nullopt},  // a fullwidth 7
        {std::string_view("7\0", 2), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_visit_counter(c.text), c.value) << '"' << c.text << '"';
}

// One visitor object in an array, from its members.
std::string one(std::initializer_list<std::string_view> members) {
    // Members go in as they are given, with no check, so a case can leave one out, repeat it or
    // misspell it.
    std::string text = "[{";
    for (const auto member : members) {
        // The opening "[{" is two characters, so a longer text already holds a member and needs a
        // comma before the next.
        if (text.size() > 2) text += ',';
        text += member;
    }
    return text + "}]";
}

// The list without its closing bracket, to add to.
std::string open_list(std::string list) {
    // The list must not be empty text, on which pop_back is undefined. Removing the "]" lets a
    // case add a stray comma or a second entry, whose own "[" is cut off with substr(1).
    list.pop_back();
    return list;
}

// Members "k0":0 to "k<count-1>":0, each after a comma.
std::string many_keys(std::size_t count) {
    std::string members;
    for (std::size_t i = 0; i < count; ++i) members += ",\"k" + std::to_string(i) + "\":0";
    // Drops the comma before the first member: a count of 2 gives "k0":0,"k1":0. A count of 0
    // leaves nothing to drop and substr throws.
    return members.substr(1);
}

// A depth of 3 gives [[[]]]. As the value of an extra key it already lies inside the list and the
// entry, so a depth of 100 reaches level 102, within the limit of 128, and a depth of 200 goes
// past it.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Accepted texts are judged by what they are written back as, so one comparison covers each field
// that was read. Refused texts must also give the expected reason.
TEST(visit_files, visitors_read_forms) {
    const std::string a = R"("address":"a")";
    const std::string t = R"("recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":2})";
    const std::string c = R"("visit_count":3)";
    const std::string canonical =
        R"([{"address":"a","recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":2},"visit_count":3}])";

    struct Valid {
        std::string text;
        std::string written;  // what the visitors read are written back as
    };
    // The cases cover what an editor may do to the file: other key order, white space, foreign
    // keys, escapes, a byte order mark. Each must come back as the plain written form, with the
    // foreign keys gone.
    const Valid valid[] = {
        {"[]", "[]"},
        {" \t\r\n[ \n] \n\t\r ", "[]"},
        {one({a, t, c}), canonical},
        {one({c, R"("recent_visit" : { "nanos_since_epoch" : 2 , "note" : "x", "secs_since_epoch" : 1 })", a}),
         canonical},
        // Keys that are not ours are skipped with whatever they hold.
        {one({a, R"("extra":{"deep":[1,{"k":null}],"y":true})", t, R"("z":-1.5e3)", c}), canonical},
        {one({a, t, c, "\"x\":" + nested_arrays(100)}), canonical},
        {one({a, many_keys(20), t, c}), canonical},
        // A key given twice counts only among an entry's own keys and those of
        // its recent_visit, not inside values that are ignored.
        {one({a, t, c, R"("x":[{"k":1,"k":2}])"}), canonical},
        {one({a, t, c, R"("x":{"k":{"k":1,"k":2},"k2":[{"address":1,"address":2}]})"}), canonical},
        // Integers too wide for 64 bits are numbers all the same, where they
        // are not read; and a byte order mark may open the file.
        {one({a, t, c, R"("x":[18446744073709551616,-9223372036854775809,1)" + std::string(30, '0') + "]"}),
         canonical},
        {"\xEF\xBB\xBF" + one({a, t, c}), canonical},
        {one({R"("address":"\u00e9\ud83d\ude00\/")",
              R"("recent_visit":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":999999999})",
              R"("visit_count":-2147483648)"}),
         R"([{"address":")"
         "\xC3\xA9\xF0\x9F\x98\x80/"
         R"(","recent_visit":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":999999999},)"
         R"("visit_count":-2147483648}])"},
        {one({a, t, R"("visit_count":2147483647)"}) + " ",
         R"([{"address":"a","recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":2},"visit_count":2147483647}])"},
    };
    // The parse is asserted rather than expected because the next line dereferences its result.
    for (const auto& v : valid) {
        std::string error;
        const auto visitors = parse_visitors_json(v.text, error);
        ASSERT_TRUE(visitors) << v.text << "\n" << error;
        EXPECT_EQ(write_visitors_json(*visitors), v.written) << v.text;
    }

    struct Invalid {
        std::string text;
        std::string_view why;  // a piece of the reason, so that no case fails for an unintended one
    };
    // Numbers out of range are mostly one step past the limit: 2147483648 for the count,
    // 1000000000 for the nanoseconds, 18446744073709551616 for the seconds. In the case with
    // twenty extra keys both "k7" and "k3" are repeated, and the reason must name "k7", whose
    // repeat comes first. The text with a NUL is built with its length, so that the bytes after
    // the NUL are part of it.
    const Invalid invalid[] = {
        {"", "syntax error"},
        {"[", "syntax error"},
        {"[}", "syntax error"},
        {"[],", "syntax error"},
        {"[] x", "syntax error"},
        {"[][]", "syntax error"},
        {std::string("[]\0junk", 7), "NUL byte at offset 2"},
        {"// note\n[]", "syntax error"},
        {one({a, t, c}) + "\n{}", "syntax error"},
        {open_list(one({a, t, c})) + ",]", "syntax error"},
        {"{}", "must hold an array"},
        {"null", "must hold an array"},
        {"[1]", "entry 1: an entry must be an object"},
        {"[[]]", "entry 1: an entry must be an object"},
        {one({t, c}), "entry 1: \"address\" is missing"},
        {one({a, c}), "\"recent_visit\" is missing"},
        {one({a, t}), "\"visit_count\" is missing"},
        {one({a, R"("recent_visit":{"nanos_since_epoch":2})", c}), "lacks \"secs_since_epoch\""},
        {one({a, R"("recent_visit":{"secs_since_epoch":1})", c}), "lacks \"nanos_since_epoch\""},
        {one({a, t, c, a}), "\"address\" is given twice"},
        {one({a, t, c, R"("visit_count":3)"}), "\"visit_count\" is given twice"},
        {one({a, R"("recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":2,"secs_since_epoch":1})", c}),
         "\"secs_since_epoch\" is given twice"},
        {one({a, t, c, R"("x":1)", R"("x":1)"}), "\"x\" is given twice"},
        {one({a, t, c, many_keys(20), R"("k7":1)", R"("k3":1)"}), "\"k7\" is given twice"},
        {one({a, R"("recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":2,"note":1,"note":2})", c}),
         "\"note\" is given twice"},
        {one({R"("address":1)", t, c}), "\"address\" must be a string"},
        {one({R"("address":null)", t, c}), "\"address\" must be a string"},
        {one({a, R"("recent_visit":[1,2])", c}), "\"recent_visit\" must be an object"},
        {one({a, R"("recent_visit":"now")", c}), "\"recent_visit\" must be an object"},
        {one({a, t, R"("visit_count":3.0)"}), "\"visit_count\" must be"},
        {one({a, t, R"("visit_count":"3")"}), "\"visit_count\" must be"},
        {one({a, t, R"("visit_count":true)"}), "\"visit_count\" must be"},
        {one({a, t, R"("visit_count":2147483648)"}), "\"visit_count\" must be"},
        {one({a, t, R"("visit_count":-2147483649)"}), "\"visit_count\" must be"},
        {one({a, R"("recent_visit":{"secs_since_epoch":-1,"nanos_since_epoch":2})", c}), "\"secs_since_epoch\" must"},
        {one({a, R"("recent_visit":{"secs_since_epoch":1.5,"nanos_since_epoch":2})", c}), "\"secs_since_epoch\" must"},
        {one({a, R"("recent_visit":{"secs_since_epoch":18446744073709551616,"nanos_since_epoch":2})", c}),
         "\"secs_since_epoch\" must"},
        {one({a, R"("recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":1000000000})", c}),
         "\"nanos_since_epoch\" must"},
        {one({a, R"("recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":-1})", c}), "\"nanos_since_epoch\" must"},
        {one({"\"address\":\"\xFF\"", t, c}), "syntax error"},
        {one({a, t, c, "\"x\":" + nested_arrays(200)}), "nested more than 128 levels deep"},
        {nested_arrays(100000), "entry 1: nested more than 128 levels deep"},
        {one({a, t, c, "\"x\":[1" + std::string(400, '0') + "]"}), "syntax error"},
        {open_list(one({a, t, c})) + "," + one({t, c}).substr(1), "entry 2: \"address\" is missing"},
    };
    for (const auto& i : invalid) {
        std::string error;
        EXPECT_FALSE(parse_visitors_json(i.text, error)) << i.text;
        EXPECT_NE(error.find(i.why), std::string::npos) << i.text << "\n" << error;
    }
}

// The search of files in the written form must find what the JSON reader
// finds in them, and must leave every other text to the reader.
TEST(visit_files, compact_search) {
    // The third list holds "a" twice, so the search must return the first, and it has an empty
    // address, with nothing between the quotes. The fourth has numbers at the ends of their
    // ranges: 18446744073709551615 is twenty digits, the most that take_digits allows, and
    // -2147483648 passes because a negative magnitude may be one larger than a positive one.
    const std::vector<std::vector<Visitor>> lists{
        {},
        {{"203.0.113.9", {base, 250'000'000}, 1}},
        {{"a", {0, 0}, 0}, {"", {base, 999'999'999}, int32_max}, {"a", {base}, 2}},
        {{"b c, 10.0.0.1", {std::numeric_limits<std::uint64_t>::max(), 1}, int32_min}, {"a", {base}, -1}},
    };
    for (const auto& list : lists) {
        const std::string text = write_visitors_json(list);
        std::string error;
        const auto read = parse_visitors_json(text, error);
        ASSERT_TRUE(read) << text;
        for (const std::string_view address : {"a", "", "b c, 10.0.0.1", "203.0.113.9", "missing"}) {
            const auto search = search_compact_visitors(text, address);
            ASSERT_TRUE(search) << text;
            // The count covers the whole list, even when the address is found in the first entry:
            // the search must reach the closing bracket before it may vouch for the file. For an
            // address not found, make_visitors_file uses this count to decide whether a comma is
            // needed.
            EXPECT_EQ(search->entries, list.size());
            const auto first = std::find_if(list.begin(), list.end(),
                                            [address](const Visitor& v) { return v.address == address; });
            // Asserted, because below this line both the found entry and `first` are dereferenced.
            ASSERT_EQ(search->found.has_value(), first != list.end()) << text << " " << address;
            if (!search->found) continue;
            const CompactEntry& found = *search->found;
            EXPECT_EQ(found.visitor.address, first->address);
            EXPECT_EQ(found.visitor.visit_count, first->visit_count);
            EXPECT_EQ(found.visitor.recent_visit.secs_since_epoch, first->recent_visit.secs_since_epoch);
            EXPECT_EQ(found.visitor.recent_visit.nanos_since_epoch, first->recent_visit.nanos_since_epoch);
            // Its bytes are the entry as written on its own.
            EXPECT_EQ("[" + text.substr(found.begin, found.end - found.begin) + "]", write_visitors_json({*first}));
        }
    }

    // Texts that the reader accepts or refuses, but that the writer would
    // not have written: none may be taken for the written form.
    const std::string t = R"("recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":2})";
    // One entry exactly as the writer writes it, so that the texts built from it below are wrong
    // only in what surrounds it.
    const std::string e = R"({"address":"a",)" + t + R"(,"visit_count":3})";
    // Several texts hold a proper entry for "a" and go wrong only after it; the match must then be
    // given up too. The seconds 18446744073709551616 wrap to 0 while the digits are added up, so
    // it is the comparison of the digits as text that refuses them.
    const std::string others[] = {
        "", "[", "]", "[] ", "[]\n", " []", "[ ]", "\xEF\xBB\xBF[" + e + "]", "[" + e + "] ", "[" + e + ",]",
        "[" + e + "," + "]", "[" + e + e + "]", "[ " + e + "]", "[" + e + "]]", "[" + e + ",[]]",
        one({R"("address":"a")", t, R"("visit_count":3,"x":1)"}),
        one({R"("visit_count":3)", R"("address":"a")", t}),
        one({R"("address" :"a")", t, R"("visit_count":3)"}),
        one({R"("address":"\u0061")", t, R"("visit_count":3)"}),
        one({R"("address":"a\"b")", t, R"("visit_count":3)"}),
        one({"\"address\":\"caf\xC3\xA9\"", t, R"("visit_count":3)"}),
        one({"\"address\":\"a\tb\"", t, R"("visit_count":3)"}),
        one({"\"address\":\"a\x7F\"", t, R"("visit_count":3)"}),
        one({R"("address":"a")", R"("recent_visit":{"secs_since_epoch":01,"nanos_since_epoch":2})", R"("visit_count":3)"}),
        one({R"("address":"a")", R"("recent_visit":{"secs_since_epoch":1,"nanos_since_epoch":1000000000})",
             R"("visit_count":3)"}),
        one({R"("address":"a")", R"("recent_visit":{"secs_since_epoch":18446744073709551616,"nanos_since_epoch":2})",
             R"("visit_count":3)"}),
        one({R"("address":"a")", R"("recent_visit":{"secs_since_epoch":99999999999999999999,"nanos_since_epoch":2})",
             R"("visit_count":3)"}),
        one({R"("address":"a")", R"("recent_visit":{"secs_since_epoch":1.0,"nanos_since_epoch":2})",
             R"("visit_count":3)"}),
        one({R"("address":"a")", R"("recent_visit":{"secs_since_epoch":-1,"nanos_since_epoch":2})",
             R"("visit_count":3)"}),
        one({R"("address":"a")", t, R"("visit_count":-0)"}),
        one({R"("address":"a")", t, R"("visit_count":2147483648)"}),
        one({R"("address":"a")", t, R"("visit_count":-2147483649)"}),
        one({R"("address":"a")", t, R"("visit_count":1e2)"}),
        one({R"("address":"a")", t, R"("visit_count":+3)"}),
        one({R"("address":"a")", t, R"("visit_count":03)"}),
    };
    for (const auto& other : others) EXPECT_FALSE(search_compact_visitors(other, "a")) << other;
    // Cut anywhere, the written form is no longer that of a list.
    const std::string whole = write_visitors_json(lists[2]);
    // Starts at the empty text and stops one byte short of the whole. The address is in the first
    // entry, so most cuts come after a match. A result for such a text would let a new file be
    // built from the bytes of a torn one.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        EXPECT_FALSE(search_compact_visitors(whole.substr(0, size), "a")) << whole.substr(0, size);
    }
}

// Gives each test a page directory of its own with no files in it, and the means to fill it,
// request it and read it back.
class counting : public ::testing::Test {
protected:
    // Declared before `page`, whose initializer uses it: members are initialised in the order of
    // declaration.
    testing::TempDir site;
    // A subdirectory rather than the temporary directory itself, so that a test can remove the
    // page and make it again.
    fs::path page = site / "blog";

    void SetUp() override { fs::create_directory(page); }

    void put(std::string_view name, std::string_view content) { testing::write_file(page / name, content); }
    std::optional<std::string> read(std::string_view name) const { return contents(page / name); }

    // Makes one eligible request on the calling thread. The first reading is the time that is
    // stored; a second is taken only when the address is already listed, to measure the window. If
    // the decision has to be made again, it goes on with the readings that follow.
    std::int32_t visit(std::string_view address, std::vector<Clock::time_point> clock) {
        readings = std::move(clock);
        // Without this reset a request would go on from where the last one stopped and get only
        // the last of its readings.
        readings_taken = 0;
        return count_visit(page, "blog", browser, address, domain, domain, &test_clock);
    }
};

TEST_F(counting, requests_that_are_not_counted_read_and_write_nothing) {
    // A directory in place of the counter: reading it would be reported.
    fs::create_directory(page / ".visits");
    struct Case {
        std::string_view relative_path;
        std::string_view user_agent;
        std::optional<std::string_view> forwarded_for;
        std::optional<std::string_view> host;
        std::int32_t expected;
    };
    // The order of the checks shows in the results. A request without a forwarded address gives -1
    // even when its agent and host would give 0, as that is asked first. The agents with a robot
    // word name a platform as well, so they are refused by the second list of words and not for
    // lack of a match in the first.
    const Case cases[] = {
        {"blog", browser, std::nullopt, domain, -1},
        {"blog", "Wget/1.21", std::nullopt, std::nullopt, -1},
        {"feed", browser, "203.0.113.9", domain, -1},
        {"blog/feed", browser, "203.0.113.9", domain, -1},
        {"blog/feed/", browser, "203.0.113.9", domain, -1},
        {"blog", browser, "203.0.113.9", std::nullopt, 0},
        {"blog", browser, "203.0.113.9", "example.org:443", 0},
        {"blog", browser, "203.0.113.9", "Example.org", 0},
        {"blog", "Wget/1.21", "203.0.113.9", domain, 0},
        {"blog", "Mozilla/5.0 (Linux; Android 14) Mastodon/4.2.1", "203.0.113.9", domain, 0},
        {"blog", "Uptime-Kuma/1.23.11 (Windows)", "203.0.113.9", domain, 0},
        {"blog", "Go-http-client/1.1 (Mac OS)", "203.0.113.9", domain, 0},
        {"blog", "", "203.0.113.9", domain, 0},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(count_visit(page, c.relative_path, c.user_agent, c.forwarded_for, c.host, domain), c.expected)
            << c.relative_path << " " << c.user_agent;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.relative_path << " " << c.user_agent;
    }
    // The directory standing in for the counter is still the only entry, so no list and no
    // temporary file was made.
    EXPECT_EQ(snapshot(page), (std::map<std::string, std::string>{{".visits", "<dir>"}}));
}

TEST_F(counting, eligible_requests_are_counted) {
    struct Case {
        std::string_view relative_path;
        std::string_view user_agent;
    };
    // Paths that merely begin with "feed" are ordinary pages, and the empty path is one too.
    const Case cases[] = {
        {"blog", "curl/8.5.0"},
        {"feedback", browser},
        {"feed/x", browser},
        {"", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Safari/604.1"},
    };
    for (const auto& c : cases) {
        // Each case needs a page without files, since on a shared one the counter would go on from
        // the case before and the address would be known.
        testing::TempDir fresh;
        EXPECT_EQ(count_visit(fresh.path, c.relative_path, c.user_agent, "203.0.113.9", domain, domain), 1)
            << c.relative_path << " " << c.user_agent;
        EXPECT_EQ(contents(fresh / ".visits"), "1");
    }
}

TEST_F(counting, first_visits_append_their_address) {
    ::testing::internal::CaptureStdout();
    // With neither file there, the count starts from 0 and the list is written from an empty one.
    // The next request finds a file in the written form and takes the other path: it keeps the old
    // bytes up to the "]" and adds a comma and the new entry.
    EXPECT_EQ(visit("203.0.113.9", {at(base, 250'000'000)}), 1);
    EXPECT_EQ(read(".visits"), "1");
    EXPECT_EQ(read(".visitors.json"), R"([{"address":"203.0.113.9","recent_visit":{"secs_since_epoch":1700000000,)"
                                      R"("nanos_since_epoch":250000000},"visit_count":1}])");

    // The whole header text is the address, comma and proxy included; it is not split.
    EXPECT_EQ(visit("198.51.100.7, 10.0.0.1", {at(base + 10)}), 2);
    EXPECT_EQ(read(".visits"), "2");
    EXPECT_EQ(read(".visitors.json"),
              write_visitors_json({{"203.0.113.9", {base, 250'000'000}, 1}, {"198.51.100.7, 10.0.0.1", {base + 10}, 1}}));
    // A first visit writes no line, and no temporary file stays behind.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Just the counter and the list.
    EXPECT_EQ(snapshot(page).size(), 2u);
}

// Visits of a known address around the edge of the window. Whole seconds must exceed 600, so the
// limit lies at 601 full seconds after the stored time, fractions included.
TEST_F(counting, an_address_counts_again_only_after_the_window) {
    const std::vector<Visitor> before{{"a", {base, 500'000'000}, 3}, {"b", {base}, 1}};
    struct Case {
        std::vector<Clock::time_point> clock;  // "now", then the fresh reading for the window
        bool counted;
    };
    // The last visit was at base + 0.5 s. A reading at base + 601.4 s has the smaller fraction, so
    // a second is borrowed: 601 - 1 = 600, still inside. In the last case the first reading alone
    // gives 600 as well, and it is the second, at base + 601.6 s, that gives 601 and lets the
    // visit count.
    const Case cases[] = {
        {{at(base + 300)}, false},
        {{at(base + 600, 500'000'000)}, false},
        {{at(base + 601, 400'000'000)}, false},  // 600.9 seconds
        {{at(base + 601, 500'000'000)}, true},   // 601 seconds
        {{at(base + 5000)}, true},
        // The window is measured against a reading taken when the entry is
        // found, the stored time is the one taken at the start.
        {{at(base + 601), at(base + 601, 600'000'000)}, true},
    };
    for (const auto& c : cases) {
        // Both files are put back for every case, as a counted one rewrites them.
        put(".visits", "41");
        put(".visitors.json", write_visitors_json(before));
        const auto files_before = snapshot(page);
        ::testing::internal::CaptureStdout();
        // The result is 42 whether or not the visit counts: the stored counter plus one is
        // returned in both cases, and only the files tell them apart.
        EXPECT_EQ(visit("a", c.clock), 42);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (!c.counted) {
            EXPECT_EQ(snapshot(page), files_before);
            EXPECT_EQ(out, "");
            continue;
        }
        // Taken from the first reading, so in the last case the entry must hold base + 601 and not
        // the later time against which the window was measured.
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(c.clock.front().time_since_epoch());
        const VisitTime stored{static_cast<std::uint64_t>(now.count() / 1'000'000'000),
                               static_cast<std::uint32_t>(now.count() % 1'000'000'000)};
        // The entry is taken from the front and put at the end with its count raised from 3 to 4,
        // which keeps the list in the order of visits.
        const std::vector<Visitor> after{{"b", {base}, 1}, {"a", stored, 4}};
        EXPECT_EQ(read(".visits"), "42");
        EXPECT_EQ(read(".visitors.json"), write_visitors_json(after));
        EXPECT_EQ(out, "|incrementing page visits for user from a\n");
        EXPECT_EQ(snapshot(page).size(), 2u);
    }
}

// The clock of the next test: it is read once the files have been read, so
// it can stand for another request that counts a visit in between.
fs::path meanwhile_directory;
Clock::time_point clock_with_a_visit_meanwhile() {
    if (!meanwhile_directory.empty()) {
        // save_visits takes no lock, so it may be called from inside a request. It stores a count
        // of 8 and a list with "b" added, as a request of "b" that came first would have done.
        save_visits(meanwhile_directory, {{"a", {base}, 3}, {"b", {base + 5}, 1}}, 8);
        // The visit must happen once. The decision made again under the lock reads this clock too,
        // and its files must stay as they were read.
        meanwhile_directory.clear();
    }
    return at(base + 10);
}

TEST_F(counting, a_visit_counted_meanwhile_is_kept) {
    // The files are read and parsed before the directory's lock is taken;
    // a visit counted in the meantime must not be overwritten.
    put(".visits", "7");
    put(".visitors.json", write_visitors_json({{"a", {base}, 3}}));
    meanwhile_directory = page;
    // The first decision rests on a counter of 7 and would give 8. The clock then replaces both
    // files, so is_unchanged fails under the lock and the second decision starts from 8: the
    // result is 9, and "b" is kept ahead of "c".
    EXPECT_EQ(count_visit(page, "blog", browser, "c", domain, domain, &clock_with_a_visit_meanwhile), 9);
    EXPECT_EQ(read(".visits"), "9");
    EXPECT_EQ(read(".visitors.json"),
              write_visitors_json({{"a", {base}, 3}, {"b", {base + 5}, 1}, {"c", {base + 10}, 1}}));

    // The same when the visit meanwhile was of the very address: it then
    // lies inside the window and nothing more is written.
    put(".visits", "7");
    put(".visitors.json", write_visitors_json({{"a", {base}, 3}}));
    meanwhile_directory = page;
    // The first decision takes "b" for a new address. The second finds it listed at base + 5 and
    // reads base + 10, which is 5 seconds and inside the window. It returns 8 + 1 without writing,
    // so the stored counter stays at 8.
    EXPECT_EQ(count_visit(page, "blog", browser, "b", domain, domain, &clock_with_a_visit_meanwhile), 9);
    EXPECT_EQ(read(".visits"), "8");
    EXPECT_EQ(read(".visitors.json"), write_visitors_json({{"a", {base}, 3}, {"b", {base + 5}, 1}}));
}

TEST_F(counting, the_new_list_is_written_whole_from_any_stored_form) {
    // The same lists as the server writes them, and as an editor might
    // leave them: the result is the written form of the new list either way.
    const std::vector<Visitor> stored{{"a", {base}, 3}, {"b", {base}, 5}, {"c", {base}, 7}};
    // The line break after "[" already ends the search of the written form, so these lists go
    // through the JSON reader. The nanoseconds are written as 0 whatever the visitor holds; the
    // stored visitors must have none.
    const auto by_hand = [](const std::vector<Visitor>& list) {
        std::string text = "[\n";
        // Must iterate by reference: the last entry, which takes no comma, is recognised by its
        // address in memory.
        for (const auto& v : list) {
            text += " {\"visit_count\": " + std::to_string(v.visit_count) + ", \"note\": [1, 2],\n  \"address\": \"" +
                    v.address + "\", \"recent_visit\": {\"nanos_since_epoch\": 0, \"secs_since_epoch\": " +
                    std::to_string(v.recent_visit.secs_since_epoch) + "}}" + (&v == &list.back() ? "\n" : ",\n");
        }
        return text + "]\n";
    };
    struct Case {
        std::vector<Visitor> list;
        std::string_view address;
    };
    // The address is the sole entry, the first, the middle, the last or absent, and each place
    // cuts the kept bytes differently. For "a" of three, "[" and the entries of "b" and "c" are
    // kept and a comma is added. For "c" the kept part already ends with a comma, so none is
    // added.
    const Case cases[] = {
        {{}, "a"},
        {{stored[0]}, "a"},
        {{stored[0]}, "z"},
        {stored, "a"},
        {stored, "b"},
        {stored, "c"},
        {stored, "z"},
    };
    for (const auto& c : cases) {
        for (const bool written_by_server : {true, false}) {
            const std::string before = written_by_server ? write_visitors_json(c.list) : by_hand(c.list);
            put(".visits", "10");
            put(".visitors.json", before);
            ::testing::internal::CaptureStdout();
            // 1000 seconds after the stored visits, so that a known address is outside its window
            // and the file is rewritten in every case.
            EXPECT_EQ(visit(c.address, {at(base + 1000)}), 11) << before;
            ::testing::internal::GetCapturedStdout();
            // The expected list is worked out here on plain visitors, independently of the byte
            // cutting that it checks.
            std::vector<Visitor> after = c.list;
            const auto found = std::find_if(after.begin(), after.end(),
                                            [&c](const Visitor& v) { return v.address == c.address; });
            // Read before the erase below, which invalidates the iterator.
            const std::int32_t count = found == after.end() ? 1 : found->visit_count + 1;
            if (found != after.end()) after.erase(found);
            after.push_back({std::string(c.address), {base + 1000}, count});
            EXPECT_EQ(read(".visitors.json"), write_visitors_json(after)) << before << " " << c.address;
            EXPECT_EQ(read(".visits"), "11");
        }
    }
}

// plus_one adds in unsigned arithmetic, where overflow is defined: 2147483647 + 1 is 2147483648,
// which as a signed 32-bit number is -2147483648. The page's counter and the visitor's own count
// both pass through it.
TEST_F(counting, counters_wrap_at_32_bits) {
    put(".visits", "2147483647");
    put(".visitors.json", write_visitors_json({{"a", {base}, int32_max}}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(visit("a", {at(base + 601)}), int32_min);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(".visits"), "-2147483648");
    EXPECT_EQ(read(".visitors.json"), write_visitors_json({{"a", {base + 601}, int32_min}}));
}

TEST_F(counting, only_the_first_entry_of_an_address_counts) {
    put(".visits", "10");
    // A list with an address twice is still in the written form and is accepted. The first entry
    // leaves its place and comes back at the end with 3 + 1 = 4; the one with 9 stays where it is.
    put(".visitors.json", write_visitors_json({{"a", {base}, 3}, {"b", {base}, 5}, {"a", {base}, 9}}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(visit("a", {at(base + 1000)}), 11);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(".visitors.json"),
              write_visitors_json({{"b", {base}, 5}, {"a", {base}, 9}, {"a", {base + 1000}, 4}}));

    // The first entry is inside its window; a later, older one does not count.
    put(".visits", "10");
    // At base + 1000 the first entry is 100 seconds old and the second 1000. Judged by the second,
    // the visit would count.
    put(".visitors.json", write_visitors_json({{"a", {base + 900}, 3}, {"a", {base}, 9}}));
    const auto files_before = snapshot(page);
    EXPECT_EQ(visit("a", {at(base + 1000)}), 11);
    EXPECT_EQ(snapshot(page), files_before);
}

// A request that meets a file it cannot use returns 0, reports one reason and leaves the directory
// as it was. Overwriting the file with a fresh one would lose the visits it records.
TEST_F(counting, unusable_files_are_left_as_they_are) {
    const std::string visitors = write_visitors_json({{"a", {base}, 3}});
    struct Case {
        std::string_view name;
        std::string_view fault;
        std::optional<std::string_view> counter;   // absent: a directory in its place
        std::optional<std::string_view> visitors;
        std::vector<Clock::time_point> clock;
    };
    // Most clocks read 5000 seconds after the stored visit, so the visit would count if the files
    // were sound, and the 0 comes from the fault alone. In "[\xC3]" the byte C3 calls for a
    // continuation byte that "]" is not, so the text is not UTF-8 and must be reported as
    // unreadable rather than as bad JSON.
    const Case cases[] = {
        {"counter with a line break", "could not parse visit counter: ", "7\n", visitors, {at(base + 5000)}},
        {"empty counter", "could not parse visit counter: ", "", visitors, {at(base + 5000)}},
        {"counter not UTF-8", "could not read visit counter: ", "7\xFF", visitors, {at(base + 5000)}},
        {"counter a directory", "could not read visit counter: ", std::nullopt, visitors, {at(base + 5000)}},
        {"visitors cut short", "could not parse visitors file: ", "7", std::string_view(visitors).substr(0, 20), {at(base + 5000)}},
        {"visitors empty", "could not parse visitors file: ", "7", "", {at(base + 5000)}},
        {"visitors not UTF-8", "could not read visitors file: ", "7", "[\xC3]", {at(base + 5000)}},
        {"visitors a directory", "could not read visitors file: ", "7", std::nullopt, {at(base + 5000)}},
        {"last visit in the future", "could not determine time since last visit: ", "7", visitors, {at(base - 1)}},
        {"clock before 1970", "could not record visit: SystemTime must be later than UNIX_EPOCH", "7", visitors, {at(-1)}},
    };
    for (const auto& c : cases) {
        // Starts over, because a directory left by an earlier case would stand where the next one
        // puts a file.
        fs::remove_all(page);
        fs::create_directory(page);
        if (c.counter) put(".visits", *c.counter);
        else fs::create_directories(page / ".visits" / "keep");
        if (c.visitors) put(".visitors.json", *c.visitors);
        else fs::create_directories(page / ".visitors.json" / "keep");
        const auto files_before = snapshot(page);

        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(visit("a", c.clock), 0) << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
        const std::string errors = ::testing::internal::GetCapturedStderr();
        // Position 0, so the report must begin with the fault.
        EXPECT_EQ(errors.find(c.fault), 0u) << c.name << ": " << errors;
        // A single line: the request stops at the first fault and does not go on to report
        // another.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
        EXPECT_EQ(snapshot(page), files_before) << c.name;
    }
}

TEST_F(counting, the_counter_follows_the_visitors_file) {
    // A directory where this thread's temporary file would go makes the
    // write fail, even for root. A list that cannot be written leaves the
    // counter as it was; a counter that cannot be written leaves the list
    // written.
    struct Case {
        std::string_view blocked;
        std::vector<std::string_view> written;
    };
    // The list is replaced first, so blocking it leaves nothing written, while blocking the
    // counter leaves the list behind.
    const Case cases[] = {{".visitors.json", {}}, {".visits", {".visitors.json"}}};
    for (const auto& c : cases) {
        fs::remove_all(page);
        // Makes the page directory again along with the blocking one inside it.
        fs::create_directories(page / temporary_name(c.blocked));
        ::testing::internal::CaptureStdout();
        // The visitor is shown the count 1 in both cases: a failed write is reported but does not
        // change the result.
        EXPECT_EQ(visit("a", {at(base)}), 1) << c.blocked;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "write failed: Is a directory\n") << c.blocked;
        EXPECT_FALSE(read(c.blocked)) << c.blocked;
        for (const auto name : c.written) EXPECT_TRUE(read(name)) << c.blocked << " " << name;
        // The one entry beyond the written files is the blocking directory.
        EXPECT_EQ(snapshot(page).size(), c.written.size() + 1) << c.blocked;
        // Checked on its own, as the snapshot does not look into directories.
        EXPECT_TRUE(fs::is_empty(page / temporary_name(c.blocked))) << c.blocked;
    }
}

TEST_F(counting, a_visitors_file_that_cannot_be_written_does_not_inflate_the_counter) {
    // The list is never written, so the address is never known: every
    // request of it is a first visit, and each shows the count it would
    // have had, while the stored counter stays.
    put(".visits", "7");
    put(".visitors.json", "[]");
    fs::create_directories(page / temporary_name(".visitors.json"));
    ::testing::internal::CaptureStdout();
    for (int request = 0; request < 10; ++request) {
        // Every request reads the same 7 and gives 8. If the counter were written despite the
        // failed list, the results would climb to 17 over the ten requests.
        EXPECT_EQ(visit("203.0.113.9", {at(base + request)}), 8) << request;
    }
    std::string expected;
    // One line per request and nothing between them: the line for a returning visitor must not
    // appear, as the address is new each time.
    for (int request = 0; request < 10; ++request) expected += "write failed: Is a directory\n";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(read(".visits"), "7");
    EXPECT_EQ(read(".visitors.json"), "[]");
}

TEST_F(counting, a_failed_rename_removes_its_temporary_file) {
    // A directory under the counter's own name lets the temporary file be written and makes the
    // rename fail. The temporary name itself is free here, unlike in the tests above.
    fs::create_directories(page / ".visits" / "keep");
    ::testing::internal::CaptureStdout();
    save_visits(page, {{"a", {base}, 1}}, 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "write failed: Is a directory\n");
    // No third name, so the counter's temporary file is gone, and the list written before it is
    // complete.
    EXPECT_EQ(snapshot(page), (std::map<std::string, std::string>{
                                  {".visits", "<dir>"}, {".visitors.json", write_visitors_json({{"a", {base}, 1}})}}));
}

TEST_F(counting, concurrent_visits_are_all_kept_and_files_never_torn) {
    constexpr int threads = 8;
    constexpr int visits_per_thread = 50;
    // The same directory under different spellings shares one lock.
    const fs::path spellings[] = {page, page / "", page / "."};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> went_back{0};

    // Reads both files without a lock while they are being replaced. A counter cut short can still
    // parse, as "12" cut to "1", but it then shows as going back. The two files are not compared
    // with each other, because the list is replaced before the counter and may be ahead of it.
    std::thread reader([&] {
        std::int32_t last_counter = 0;
        std::size_t last_visitors = 0;
        while (!done.load()) {
            if (const auto text = contents(page / ".visits")) {
                const auto counter = parse_visit_counter(*text);
                if (!counter) ++torn;
                else if (*counter < last_counter) ++went_back;
                else last_counter = *counter;
            }
            if (const auto text = contents(page / ".visitors.json")) {
                const auto visitors = parse_visitors_json(*text);
                if (!visitors) ++torn;
                else if (visitors->size() < last_visitors) ++went_back;
                else last_visitors = visitors->size();
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < visits_per_thread; ++i) {
                // Thread and turn make each address unique, so each of the 400 requests is a first
                // visit and must add one entry and one to the counter.
                const std::string address = "10.0." + std::to_string(t) + "." + std::to_string(i);
                // Threads 0, 3 and 6 use the first spelling, 1, 4 and 7 the second, 2 and 5 the
                // third. If the spellings led to different locks, two threads could both pass the
                // check for unchanged files and one would overwrite the other's visit.
                count_visit(spellings[t % 3], "blog", browser, address, domain, domain);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // Set after the writers are joined, so that the reader watches for as long as they write; it
    // must be joined in turn before its tallies are final.
    done = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(went_back.load(), 0);
    EXPECT_EQ(read(".visits"), std::to_string(threads * visits_per_thread));
    const auto visitors = parse_visitors_json(read(".visitors.json").value_or(""));
    ASSERT_TRUE(visitors);
    std::set<std::string> addresses;
    for (const auto& visitor : *visitors) {
        addresses.insert(visitor.address);
        EXPECT_EQ(visitor.visit_count, 1);
    }
    EXPECT_EQ(addresses.size(), static_cast<std::size_t>(threads * visits_per_thread));
    // The set drops duplicates, so equal sizes show that no address was listed twice, and the 400
    // above shows that none was lost.
    EXPECT_EQ(visitors->size(), addresses.size());
    EXPECT_EQ(snapshot(page).size(), 2u);
}

// Not a check: prints what a counted visit costs on this machine. Run with
// --gtest_also_run_disabled_tests --gtest_filter='*cost*'.
TEST_F(counting, DISABLED_cost_of_a_visit) {
    constexpr int visits = 200;
    // Gives the mean time of one request in microseconds.
    const auto timed = [&](auto&& request) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < visits; ++i) request(i);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / visits;
    };
    // Every address is new, so each request replaces both files. The list grows from empty to 199
    // entries on the way, and the figure is a mean over those lengths.
    const double counted = timed([&](int i) {
        count_visit(page, "blog", browser, "10.1.0." + std::to_string(i), domain, domain);
    });
    // Must follow the loop above: the same addresses are now listed and, unless that loop took
    // more than ten minutes, inside their window, so these requests read the files and write
    // nothing.
    const double in_window = timed([&](int i) {
        count_visit(page, "blog", browser, "10.1.0." + std::to_string(i), domain, domain);
    });
    std::printf("counted visit: %.0f us, visit inside the window (read only): %.0f us, %d visitors listed\n", counted,
                in_window, visits);
}

}  // namespace
}  // namespace quarn
