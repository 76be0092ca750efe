#include "feed/feed_validator.hpp"

#include <boost/pfr.hpp>
#include <cmark-gfm.h>
#include <libxml/globals.h>
#include <libxml/parser.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <type_traits>

namespace quarn {
namespace {

void add_bytes(FeedValidator& validator, const void* data, std::size_t size) {
    (void)XXH3_128bits_update(&validator.digest, data, size);
}

// Every text goes in with its length first, so that no two sequences of
// texts give the same bytes.
void add_text(FeedValidator& validator, std::string_view text) {
    const std::uint64_t size = text.size();
    add_bytes(validator, &size, sizeof size);
    add_bytes(validator, text.data(), text.size());
}

void add_number(FeedValidator& validator, std::int64_t number) { add_bytes(validator, &number, sizeof number); }

// Every value of the configuration, field by field through the records it
// is made of: a field added to ServerConfig is in the digest without a word
// here, and one of a kind this cannot digest does not compile. Values the
// document does not show (the port, the address) only make a tag change
// that need not have.
template <typename Value>
void add_config_value(FeedValidator& validator, const Value& value) {
    if constexpr (std::is_same_v<Value, std::string>) {
        add_text(validator, value);
    } else if constexpr (std::is_same_v<Value, std::filesystem::path>) {
        add_text(validator, value.native());
    } else if constexpr (std::is_integral_v<Value>) {
        add_number(validator, static_cast<std::int64_t>(value));
    } else {
        static_assert(std::is_aggregate_v<Value>, "a configuration value the feed's validator cannot digest");
        boost::pfr::for_each_field(value, [&](const auto& field) { add_config_value(validator, field); });
    }
}

}  // namespace

void start_feed_validator(FeedValidator& validator, const ServerConfig& config, FeedMediaType media_type,
                          timespec now) {
    (void)XXH3_128bits_reset(&validator.digest);
    validator.now = now;
    validator.settled = true;
    add_text(validator, QUARN_VERSION);
    add_text(validator, cmark_version_string());
    xmlInitParser();
    add_text(validator, xmlParserVersion);
    // The two representations differ in their content type only, and a
    // cache that holds both must tell them apart by their tags.
    add_number(validator, static_cast<std::int64_t>(media_type));
    add_config_value(validator, config);
}

void add_to_feed_validator(FeedValidator& validator, const FeedWalkEntry& entry) {
    // The level and the name in walk order give the shape of the tree:
    // a rename, a move, a new or a removed entry all change them.
    add_number(validator, entry.level);
    add_text(validator, entry.name);
    add_number(validator, entry.candidate ? 1 : 0);
    if (!entry.candidate) return;
    const struct stat& status = entry.status;
    add_number(validator, static_cast<std::int64_t>(status.st_dev));
    add_number(validator, static_cast<std::int64_t>(status.st_ino));
    add_number(validator, static_cast<std::int64_t>(status.st_size));
    add_number(validator, status.st_mtim.tv_sec);
    add_number(validator, status.st_mtim.tv_nsec);
    add_number(validator, status.st_ctim.tv_sec);
    add_number(validator, status.st_ctim.tv_nsec);
    if (!has_settled(status.st_mtim, validator.now) || !has_settled(status.st_ctim, validator.now)) {
        validator.settled = false;
    }
}

std::optional<std::string> finish_feed_validator(const FeedValidator& validator) {
    if (!validator.settled) return std::nullopt;
    const XXH128_hash_t hash = XXH3_128bits_digest(&validator.digest);
    // A strong entity tag: the 128-bit hash in hex between double quotes,
    // and the NUL that snprintf writes.
    constexpr std::size_t hash_hex_digits = 32;
    char text[2 + hash_hex_digits + 1];
    std::snprintf(text, sizeof text, "\"%016llx%016llx\"", static_cast<unsigned long long>(hash.high64),
                  static_cast<unsigned long long>(hash.low64));
    return std::string(text, sizeof text - 1);
}

std::optional<std::string> feed_validator(const ServerConfig& config, timespec now, FeedMediaType media_type) {
    FeedValidator validator;
    start_feed_validator(validator, config, media_type, now);
    walk_feed_tree(config.server_root, [&](const FeedWalkEntry& entry) { add_to_feed_validator(validator, entry); });
    return finish_feed_validator(validator);
}

}  // namespace quarn
