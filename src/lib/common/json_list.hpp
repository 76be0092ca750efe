// The skeleton of the readers of the server's JSON bookkeeping files (the
// visitors of a page, the crawler log): each holds one array of entries, is
// read whole on every request and can grow to megabytes, so it is parsed with
// simdjson's DOM parser, which validates the whole document at gigabytes per
// second. The readers then walk the document: the top level must be an
// array, each entry is checked in turn (a fault names its "entry N"), and a
// key given twice is refused among an entry's own keys and those of the
// objects it reads, nowhere else; values that are not read are only checked
// to be JSON.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::json_list {

// Bytes that must be readable after the end of a text given to parse().
inline constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

// Containers may nest this deep, the top-level array included.
inline constexpr std::size_t max_depth = 128;

// This thread's buffers for reading one bookkeeping file: the file's bytes
// and the parser whose document the readers walk. They hold nothing that
// matters between requests; what a walk borrows from them (the strings of
// the document) stays valid until the thread's next parse.
struct Scratch {
    std::string text;  // its capacity reaches `padding` bytes past its size
    simdjson::dom::parser parser;
};
Scratch& thread_scratch();

// Gives the thread's buffers back to the system once they have grown for an
// unusually large file, so that one such file does not keep a worker's
// memory high for the life of the process. Called when a request is done
// with what it borrowed.
void trim_thread_scratch();

// Parses `text`, which must be followed in memory by `padding` readable
// bytes, with the thread's parser. Returns the top-level array, or sets
// `error` to why the text is refused: "syntax error: ..." for text that is
// not JSON, `not_an_array` for JSON whose top level is something else.
std::optional<simdjson::dom::array> parse(std::string_view text, std::string_view not_an_array, std::string& error);

// The same for text without padding (tests and fuzzing): it is copied into
// the thread's buffer first.
std::optional<simdjson::dom::array> parse_copy(std::string_view text, std::string_view not_an_array,
                                               std::string& error);

// Tells, as a walk meets an object's keys in order, the first key that
// repeats an earlier one. Objects of these files hold a few keys, each
// compared with those before it; one with very many (only a hostile file has
// them) is sorted once up front.
struct RepeatedKeys {
    static constexpr std::size_t few = 8;
    std::size_t fields;
    std::size_t position;
    std::optional<std::size_t> first_repeat;  // for objects of more than `few` keys
    std::string_view seen[few];               // filled as the walk goes
};

// The position (from 0) of the first key of `object` that repeats an
// earlier one, found by sorting.
std::optional<std::size_t> first_repeat_by_sorting(simdjson::dom::object object);

inline RepeatedKeys repeated_keys(simdjson::dom::object object) {
    RepeatedKeys keys{object.size(), 0, std::nullopt, {}};
    if (keys.fields > RepeatedKeys::few) keys.first_repeat = first_repeat_by_sorting(object);
    return keys;
}

// Whether `key`, the next key of the object, repeats an earlier one.
inline bool repeats(RepeatedKeys& keys, std::string_view key) {
    const std::size_t position = keys.position++;
    if (keys.fields > RepeatedKeys::few) return position == keys.first_repeat;
    for (std::size_t i = 0; i < position; ++i) {
        if (keys.seen[i] == key) return true;
    }
    keys.seen[position] = key;
    return false;
}

// "key "<name>" is given twice".
std::string given_twice(std::string_view key);

// Prefixes a fault of the `number`th entry (from 1) with "entry N: ".
std::string in_entry(std::size_t number, std::string_view fault);

// Reads every entry of a parsed list into `entries` (a thread's own, reused
// between files) with `read_entry`(element, entry), which returns a fault
// or "". Absent, with the fault and its entry's number in `error`, at the
// first entry that fails; absent as well when `list` is.
template <typename Entry, typename ReadEntry>
std::optional<std::span<const Entry>> read_entries(std::optional<simdjson::dom::array> list,
                                                   std::vector<Entry>& entries, ReadEntry&& read_entry,
                                                   std::string& error) {
    if (!list) return std::nullopt;
    entries.clear();
    for (const simdjson::dom::element element : *list) {
        Entry& entry = entries.emplace_back();
        if (std::string fault = read_entry(element, entry); !fault.empty()) {
            error = in_entry(entries.size(), fault);
            return std::nullopt;
        }
    }
    return std::span<const Entry>(entries);
}

// Gives back the storage of a thread's entries once it has grown past the
// entries of a list of about 100,000, as trim_thread_scratch() does for the
// text.
template <typename Entry>
void trim_entries(std::vector<Entry>& entries) {
    constexpr std::size_t kept_entries = 1u << 17;
    if (entries.capacity() > kept_entries) std::vector<Entry>().swap(entries);
}

}  // namespace quarn::json_list
