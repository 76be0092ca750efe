// The Atom 1.0 feed of every Markdown section of the whole site.
#pragma once

#include "common/response.hpp"
#include "common/server_config.hpp"
#include "markdowner/markdowner.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quarn {

// The feed document: status 200, "text/plain; charset=utf-8". Writes the
// author's name and every entry's date to standard output while it builds.
// Throws RequestFailure when an entry cannot be dated.
Response build_feed(const ServerConfig& config);

// The sections that become entries, in walk order.
std::vector<PageRecord> collect_feed_pages(const std::filesystem::path& server_root);

// The date an entry is filed under: date_updated, else date_created, else the
// UTC calendar date of the file's modification time ("2024-03-05").
std::string entry_date(const PageRecord& record);

}  // namespace quarn
