#include "feed/feed.hpp"

#include "common/accept.hpp"
#include "common/log_text.hpp"
#include "common/output.hpp"
#include "common/request_failure.hpp"
#include "common/response.hpp"
#include "feed/atom_xml.hpp"
#include "feed/feed_internal.hpp"
#include "feed/feed_validator.hpp"
#include "feed/feed_walk.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <stdexcept>
#include <utility>

namespace quarn {

namespace {

// Listing and filtering an entry costs about a microsecond: this many go
// between looks at the clock.
constexpr std::size_t walk_entries_per_unit = 32;

// The first walk decides the validator; the second, made only for a whole
// feed, lists the sections to read.
enum class FeedPhase { walking, listing, reading, writing };

}  // namespace

// The build's progress: a walk gives the validator, a second walk the
// sections' paths; the sections are read, sorted, and then converted and
// written one by one.
struct FeedBuildState {
    ServerConfig config;
    std::optional<std::string> if_none_match;
    FeedMediaType media_type = FeedMediaType::text;
    FeedPhase phase = FeedPhase::walking;

    FeedValidator validator;
    FeedWalk walk;
    FeedWalkVisit visit;
    std::vector<std::string> section_paths;
    std::optional<std::string> etag;

    std::vector<PageRecord> records;      // in walk order
    std::vector<std::uint32_t> order;     // of the records in the feed
    std::size_t next = 0;  // the next section to read, then the next place in the order
    AtomFeedWriterHandle writer;
    // The entries' dates go out in one write at the end: lines of other
    // requests may come between feeds, never inside a line.
    std::string date_lines;
};

void FeedBuildStateDeleter::operator()(FeedBuildState* state) const { delete state; }

namespace {

constexpr std::string_view atom_media_type = "application/atom+xml";

// Both representations, and so their 304s, say that the answer depends on
// Accept: a cache must not hand the text to a reader that asked for Atom.
void add_representation_headers(Response& response, const FeedBuildState& state) {
    response.headers.push_back({"vary", "Accept"});
    if (state.etag) response.headers.push_back({"etag", *state.etag});
}

// A record's place in the feed: its creation date (none sorts first) and
// its place in the walk. Sorting these rather than the records themselves
// moves a few bytes per record instead of all its texts: on a site of
// thousands of sections, sorting the records was the longest step.
struct SortKey {
    std::string_view created;
    bool has_created;
    std::uint32_t record;
};

// Absent dates first, then byte-wise: std::string_view compares through
// char_traits<char>::compare, which orders as unsigned bytes.
bool created_before(const SortKey& a, const SortKey& b) {
    if (!b.has_created) return false;
    if (!a.has_created) return true;
    return a.created < b.created;
}

// The records in feed order: by creation date, equal dates in walk order.
std::vector<std::uint32_t> feed_order(const std::vector<PageRecord>& records) {
    std::vector<SortKey> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& created = records[i].front_matter.date_created;
        keys.push_back({created ? std::string_view(*created) : std::string_view(), created.has_value(),
                        static_cast<std::uint32_t>(i)});
    }
    std::stable_sort(keys.begin(), keys.end(), created_before);
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const SortKey& key : keys) order.push_back(key.record);
    return order;
}

// The walk is over: the author's line, then the 304 when the reader holds
// this feed already. Otherwise the tree is walked again for the sections'
// paths, once the build has its turn: a build that waits for it (behind the
// gate in front of the expensive work, see feed_needs_gate) holds no list
// that grows with the site and no directory open, however many wait. That
// second walk costs a few percent of the build. It may see a newer tree than
// the validator did, which gives a newer feed under an older tag, never the
// reverse.
std::optional<Response> end_walk(FeedBuildState& state) {
    state.etag = finish_feed_validator(state.validator);
    write_stdout_line(escape_log_text(state.config.atom_config.author.name));
    if (state.etag && state.if_none_match && if_none_match_matches(*state.if_none_match, *state.etag)) {
        Response response = status_response(304);
        add_representation_headers(response, state);
        return response;
    }
    state.phase = FeedPhase::listing;
    state.walk = start_feed_walk(state.config.server_root);
    return std::nullopt;
}

// Room for the whole document, so that it never has to be copied to grow in
// one step. HTML and its escaping make Markdown about one and a half times
// longer; what is reserved and never written costs address space only.
std::size_t expected_feed_size(const std::vector<PageRecord>& records) {
    constexpr std::size_t head = 4096;
    constexpr std::size_t per_entry = 1024;  // tags, author, id, link
    std::size_t size = head;
    for (const PageRecord& record : records) size += per_entry + 2 * record.markdown.size();
    return size;
}

void end_reading(FeedBuildState& state) {
    state.order = feed_order(state.records);
    state.writer = start_atom_feed(state.config.atom_config, state.config.server_domain,
                                   expected_feed_size(state.records));
    state.next = 0;
    state.phase = FeedPhase::writing;
}

Response end_writing(FeedBuildState& state) {
    std::string body = finish_atom_feed(*state.writer);
    // Taken out first: a failing write must not be tried again on the way out.
    const std::string date_lines = std::exchange(state.date_lines, std::string());
    if (!date_lines.empty()) write_stdout_line(date_lines);
    const bool atom = state.media_type == FeedMediaType::atom;
    Response response =
        text_response(200, atom ? "application/atom+xml; charset=utf-8" : "text/plain; charset=utf-8", std::move(body));
    add_representation_headers(response, state);
    return response;
}

// One unit of work; the answer when it was the last.
std::optional<Response> advance(FeedBuildState& state) {
    switch (state.phase) {
    case FeedPhase::walking:
        if (continue_feed_walk(state.walk, state.visit, walk_entries_per_unit)) return std::nullopt;
        return end_walk(state);
    case FeedPhase::listing:
        if (continue_feed_walk(state.walk, state.visit, walk_entries_per_unit)) return std::nullopt;
        state.phase = FeedPhase::reading;
        state.records.reserve(state.section_paths.size());
        return std::nullopt;
    case FeedPhase::reading:
        if (state.next < state.section_paths.size()) {
            std::string& path = state.section_paths[state.next];
            if (auto record = read_feed_section(path)) state.records.push_back(std::move(*record));
            // Everything the build no longer needs goes as it goes, rather
            // than thousands of texts freed in its last step.
            std::string().swap(path);
            ++state.next;
            return std::nullopt;
        }
        end_reading(state);
        return std::nullopt;
    case FeedPhase::writing:
        if (state.next < state.order.size()) {
            PageRecord& record = state.records[state.order[state.next]];
            add_atom_entry(*state.writer, make_feed_entry(record, state.config, state.date_lines));
            record = PageRecord{};
            ++state.next;
            return std::nullopt;
        }
        return end_writing(state);
    }
    return std::nullopt;
}

}  // namespace

FeedMediaType feed_media_type(std::optional<std::string_view> accept) {
    return accept && accept_names_media_type(*accept, atom_media_type) ? FeedMediaType::atom : FeedMediaType::text;
}

FeedBuild start_feed(const ServerConfig& config, std::optional<std::string_view> if_none_match,
                     FeedMediaType media_type) {
    FeedBuild build;
    build.state.reset(new FeedBuildState{});
    FeedBuildState& state = *build.state;
    state.config = config;
    if (if_none_match) state.if_none_match.emplace(*if_none_match);
    state.media_type = media_type;
    // The files are listed and read after their times were taken, so a
    // file changed in between gives a newer feed under an older tag, which
    // the next walk no longer matches, never the reverse. Both walks check
    // each name as a section, so that a name the feed cannot take fails the
    // request the same way whether it ends in a 304 or not.
    start_feed_validator(state.validator, state.config, state.media_type, file_time_now());
    state.walk = start_feed_walk(state.config.server_root);
    state.visit = [&state](const FeedWalkEntry& entry) {
        if (state.phase == FeedPhase::walking) add_to_feed_validator(state.validator, entry);
        if (is_feed_section(entry) && state.phase == FeedPhase::listing) state.section_paths.push_back(entry.path);
    };
    return build;
}

std::optional<Response> continue_feed(FeedBuild& build) {
    if (!build.state) throw std::logic_error("feed build already over");
    FeedBuildState& state = *build.state;
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + build.step_time;
    try {
        do {
            const FeedPhase phase = state.phase;
            if (std::optional<Response> answer = advance(state)) {
                // What the build holds (open directories, the sections) goes
                // now, not whenever its owner lets go of it.
                build.state.reset();
                return answer;
            }
            // What follows the first walk is the expensive part, which may
            // have to wait for its turn: the step that ends the walk ends
            // there.
            if (phase == FeedPhase::walking && state.phase != FeedPhase::walking) break;
        } while (clock::now() < until);
    } catch (const RequestFailure&) {
        // The dates of the entries made before the failure, and of the one
        // that failed, stay written.
        const std::string date_lines = std::move(state.date_lines);
        build.state.reset();
        if (!date_lines.empty()) write_stdout_line(date_lines);
        throw;
    } catch (...) {
        build.state.reset();
        throw;
    }
    return std::nullopt;
}

bool feed_needs_gate(const FeedBuild& build) {
    return build.state && build.state->phase != FeedPhase::walking;
}

Response build_feed(const ServerConfig& config, std::optional<std::string_view> if_none_match,
                    FeedMediaType media_type) {
    FeedBuild build = start_feed(config, if_none_match, media_type);
    for (;;) {
        if (std::optional<Response> answer = continue_feed(build)) return std::move(*answer);
    }
}

}  // namespace quarn
