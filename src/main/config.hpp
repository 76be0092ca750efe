// The server's configuration, read once at start from quarn/config.toml.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct AtomAuthor {
    std::string name = "NAME";
    std::string website = "WEBSITE";
    std::string email = "EMAIL";
};

struct AtomConfig {
    AtomAuthor author;
    std::string feed_name = "FEED";
};

struct ServerConfig {
    std::filesystem::path server_root = "/srv/quarn/root";
    std::uint16_t listen_port = 3030;
    std::array<std::uint8_t, 4> bind_address = {127, 0, 0, 1};
    std::string server_domain = "127.0.0.1:3030";
    AtomConfig atom_config;
};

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
