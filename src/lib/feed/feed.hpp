// The Atom 1.0 feed of every Markdown section of the whole site.
#pragma once

#include "common/response.hpp"
#include "common/server_config.hpp"
#include "markdowner/markdowner.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The feed document: status 200, "text/plain; charset=utf-8", with an ETag
// when every file it is made of has settled. When `if_none_match` matches
// that tag the answer is 304 with the tag and no body, and no file is read.
// Writes the author's name, and for a whole feed every entry's date, to
// standard output while it builds. Throws RequestFailure when an entry
// cannot be dated or the walk fails.
Response build_feed(const ServerConfig& config, std::optional<std::string_view> if_none_match = std::nullopt);

// How long a step of a feed build goes on before it gives way. A step ends
// at the first unit of work that finishes past this time: a few dozen
// entries of the walk, one section read, or one entry converted and
// written.
inline constexpr std::chrono::microseconds feed_step_time{250};

struct FeedBuildState;
struct FeedBuildStateDeleter {
    void operator()(FeedBuildState* state) const;
};

// A feed being built in steps, so that a thread that builds it can serve
// other work in between. It keeps a copy of the configuration and of the
// If-None-Match value; while it lives it holds open the directories its
// walk is in the middle of (one per level at most).
struct FeedBuild {
    std::chrono::nanoseconds step_time = feed_step_time;  // zero: one unit per step
    std::unique_ptr<FeedBuildState, FeedBuildStateDeleter> state;
};

// A build that has done nothing yet: no file is touched until the first step.
FeedBuild start_feed(const ServerConfig& config, std::optional<std::string_view> if_none_match = std::nullopt);

// Goes on with the build for about `step_time`. Returns nothing while more
// remains and build_feed's answer once done. Writes to standard output and
// throws what build_feed writes and throws, each from the step that meets
// it. A build that answered or threw has let go of everything it held, and
// going on with it throws std::logic_error. The step that ends the walk
// ends there, answering a reader that holds the feed or leaving the reads
// to the next step.
std::optional<Response> continue_feed(FeedBuild& build);

// Whether the next step of the build is part of its expensive work: false
// while it walks the tree and decides the validator (it stats files, reads
// none, and keeps only the directories it is in open), true from the step
// after on (the sections listed and read, sorted, converted and written). A
// build that is over has no next step and needs nothing.
bool feed_needs_gate(const FeedBuild& build);

// The sections that become entries, in walk order. Throws RequestFailure
// "could not read file extension" for a walked entry whose extension is not
// UTF-8.
std::vector<PageRecord> collect_feed_pages(const std::filesystem::path& server_root);

// The date an entry is filed under: date_updated, else date_created, else the
// UTC calendar date of the file's modification time ("2024-03-05").
std::string entry_date(const PageRecord& record);

// One entry's values, as they go into the document (not yet made XML-safe).
struct FeedEntry {
    std::string title;
    std::string id;       // the path, or empty when it is not UTF-8
    std::string updated;  // "2024-03-05T00:00:00+00:00"
    std::string link;     // "http://{domain}/{dir}#{stem}"
    std::string content;  // the section's HTML, empty when conversion failed
};

// Builds one entry and writes its date to standard output. Throws
// RequestFailure when the entry date is not a calendar date.
FeedEntry feed_entry(const PageRecord& record, const ServerConfig& config);

// "2024-9-1" -> "2024-09-01T00:00:00+00:00". Accepts only year (1-4 digits),
// month and day (1-2 digits each) joined by "-" and naming a real date.
std::optional<std::string> entry_updated_time(std::string_view date);

}  // namespace quarn
