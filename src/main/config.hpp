// The server's configuration, read once at start from quarn/config.toml.
#pragma once

#include "common/server_config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Why a configuration cannot be used: "listen_port: 70000 is out of range
// (0 to 65535)", with the line of the file it concerns where there is one.
struct ConfigRefusal {
    std::string reason;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
};

// Decodes a configuration file's text. Every key is required; unknown keys
// are ignored. Nothing when anything is missing, ill-typed or out of range;
// then `why`, when given, says what.
std::optional<ServerConfig> parse_config(std::string_view toml_text, ConfigRefusal* why = nullptr);

// The keys of a configuration text that ServerConfig does not know (dotted:
// "atom_config.author.nick"), with their lines; the text must parse.
struct UnknownConfigKey {
    std::string key;
    std::uint32_t line;
};
std::vector<UnknownConfigKey> unknown_config_keys(std::string_view toml_text);

// Where the configuration file is looked for, in order: $XDG_CONFIG_HOME
// (only when absolute), else the home directory's .config ($HOME when set and
// not empty, else the user database), then /etc. The first that exists is
// the one; absent when none does.
std::optional<std::filesystem::path> find_config_file();

// The configuration in `file`: nothing when it cannot be used (not a
// regular file, unreadable, not UTF-8, or refused by parse_config), with the
// reason in `why`.
std::optional<ServerConfig> load_config_file(const std::filesystem::path& file, ConfigRefusal& why);

// The configuration of the first file found, or the built-in defaults when
// there is none or it cannot be used. Never fails and never says a word.
ServerConfig load_config();

}  // namespace quarn
