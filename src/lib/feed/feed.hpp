// The Atom 1.0 feed of every Markdown section of the whole site, built in
// steps so that a thread that builds it can serve other work in between.
// The building blocks (the whole build at once, the walk, the entries) are
// in feed_internal.hpp.
#pragma once

#include "common/response.hpp"
#include "common/server_config.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace quarn {

// How the feed is sent: as Atom to a reader that asks for it by name, as
// text to everything else (a browser then shows it rather than offering it
// for download). Each has its own entity tag.
enum class FeedMediaType { text, atom };

// "application/atom+xml; charset=utf-8" when the request's Accept field
// names application/atom+xml with a weight above zero, else text ("*/*"
// and "application/*" do not name it).
FeedMediaType feed_media_type(std::optional<std::string_view> accept);

// How long a step of a feed build goes on before it gives way. A step ends
// at the first unit of work that finishes past this time: a few dozen
// entries of the walk, one section read, or one entry converted and
// written.
inline constexpr std::chrono::microseconds feed_step_time{250};

struct FeedBuildState;
struct FeedBuildStateDeleter {
    void operator()(FeedBuildState* state) const;
};

// A feed being built. It keeps a copy of the configuration and of the
// If-None-Match value; while it lives it holds open the directories its
// walk is in the middle of (one per level at most).
struct FeedBuild {
    std::chrono::nanoseconds step_time = feed_step_time;  // zero: one unit per step
    std::unique_ptr<FeedBuildState, FeedBuildStateDeleter> state;
};

// A build that has done nothing yet: no file is touched until the first step.
FeedBuild start_feed(const ServerConfig& config, std::optional<std::string_view> if_none_match = std::nullopt,
                     FeedMediaType media_type = FeedMediaType::text);

// Goes on with the build for about `step_time`. Returns nothing while more
// remains, and the answer once done: the document with status 200, its
// content type, "vary: accept" and an ETag when every file it is made of
// has settled; or, when `if_none_match` matches that tag, 304 with the tag,
// the vary header and no body, and no file read.
//
// Writes the author's name, and for a whole feed every entry's date, to
// standard output. Throws RequestFailure when an entry cannot be dated, a
// name cannot be read or the walk fails, each from the step that meets it;
// the message names the file relative to server_root. A build that
// answered or threw has let go of everything it held, and going on with it
// throws std::logic_error. The step that ends the walk ends there,
// answering a reader that holds the feed or leaving the reads to the next
// step.
std::optional<Response> continue_feed(FeedBuild& build);

// Whether the next step of the build is part of its expensive work: false
// while it walks the tree and decides the validator (it stats files, reads
// none, and keeps only the directories it is in open), true from the step
// after on (the sections listed and read, sorted, converted and written). A
// build that is over has no next step and needs nothing.
bool feed_needs_gate(const FeedBuild& build);

}  // namespace quarn
