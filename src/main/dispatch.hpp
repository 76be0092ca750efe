// Every request that no asset route served: maps the path onto a page
// directory, refuses what must not be served, and renders the page.
#pragma once

#include "common/answer.hpp"
#include "main/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Views into the request being answered and the server's configuration,
// both of which outlive the dispatch: nothing is copied per request.
struct PageRequest {
    std::string_view path;  // as received: leading "/", no query, not percent-decoded
    std::string_view user_agent;
    std::optional<std::int32_t> width;
    std::optional<std::string_view> host;
    std::optional<std::string_view> forwarded_for;
    std::optional<std::string_view> if_none_match;  // only the feed has a validator to match
    std::optional<std::string_view> accept;         // only the feed has two representations
    const ServerConfig* config = nullptr;  // never null
};

// The page directory that a request path addresses (without its leading
// "/", not percent-decoded, as received), and whether it asks for the feed;
// nothing when the path is redirected to "/" instead: it leaves the tree,
// passes through a directory that is never served, names the asset tree or
// leads to no directory.
struct PageTarget {
    std::filesystem::path directory;
    bool feed = false;
};
std::optional<PageTarget> find_page_target(const std::filesystem::path& server_root, std::string_view relative);

// Plain blocking code, run on the worker thread of the request. Never answers
// with an error status of its own: anything that is not a servable page
// directory is redirected to "/". Throws RequestFailure when the page cannot
// be produced. The feed comes as steps (the feed build, which copies what it
// needs of the request); everything before it, the log lines, the crawler
// refusal and the visit, is done by this call, but for the refusal of a
// crawler beside a large crawler log or one that adds to it, which comes as
// steps as well. Every other answer is whole.
Answer dispatch_page(const PageRequest& request);

}  // namespace quarn
