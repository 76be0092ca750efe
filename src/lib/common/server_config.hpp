// The server's configuration record, read once at start (see
// src/main/config.hpp for where it comes from) and kept by the route table
// for the life of the server. Requests are lent it by pointer; only a feed
// built in steps keeps a copy of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace quarn
