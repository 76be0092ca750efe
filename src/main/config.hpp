// The server's configuration, read once at start from quarn/config.toml.
#pragma once

#include "common/server_config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Decodes a configuration file's text. Every key is required; unknown keys
// are ignored. Nothing when anything is missing, ill-typed or out of range.
std::optional<ServerConfig> parse_config(std::string_view toml_text);

// Where the configuration file is looked for, in order: $XDG_CONFIG_HOME
// (only when absolute), else the home directory's .config ($HOME when set and
// not empty, else the user database), then /etc. The first that exists is
// the one; absent when none does.
std::optional<std::filesystem::path> find_config_file();

// The configuration of the first file found, or the built-in defaults when
// there is none or it cannot be used. Never fails and never says a word.
ServerConfig load_config();

}  // namespace quarn
