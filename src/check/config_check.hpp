// The configuration, found and read as the server reads it, with the reason
// whenever the server would fall back to its built-in defaults.
#pragma once

#include "check/finding.hpp"
#include "common/server_config.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quarn::check {

struct ConfigCheck {
    ServerConfig config;  // what the server will run with
    std::string checked;  // which file, for the summary
    std::optional<std::filesystem::path> file;  // the file read, if any
};

// The file of the server's own search (the environment as it is), or
// `file` when given.
ConfigCheck check_config(const std::optional<std::filesystem::path>& file, Findings& findings);

}  // namespace quarn::check
