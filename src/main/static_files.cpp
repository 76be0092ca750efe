#include "main/static_files.hpp"

#include "common/decimal.hpp"
#include "common/entity_tag.hpp"
#include "common/file_time.hpp"
#include "common/paths.hpp"
#include "common/unserved_names.hpp"
#include "common/unique_fd.hpp"
#include "main/net/http_date.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace quarn {
namespace {

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// Extensions stand without their dot, because content_type_for compares them with the text after
// it. The array's size is deduced, so a new type needs only a new row.
constexpr std::array content_types{
    ContentType{"html", "text/html; charset=utf-8"},
    ContentType{"htm", "text/html; charset=utf-8"},
    ContentType{"css", "text/css; charset=utf-8"},
    ContentType{"js", "text/javascript; charset=utf-8"},
    ContentType{"mjs", "text/javascript; charset=utf-8"},
    ContentType{"json", "application/json"},
    ContentType{"xml", "application/xml"},
    ContentType{"txt", "text/plain; charset=utf-8"},
    ContentType{"md", "text/markdown; charset=utf-8"},
    ContentType{"svg", "image/svg+xml"},
    ContentType{"png", "image/png"},
    ContentType{"jpg", "image/jpeg"},
    ContentType{"jpeg", "image/jpeg"},
    ContentType{"gif", "image/gif"},
    ContentType{"webp", "image/webp"},
    ContentType{"avif", "image/avif"},
    ContentType{"ico", "image/x-icon"},
    ContentType{"woff", "font/woff"},
    ContentType{"woff2", "font/woff2"},
    ContentType{"ttf", "font/ttf"},
    ContentType{"pdf", "application/pdf"},
    ContentType{"mp3", "audio/mpeg"},
    ContentType{"mp4", "video/mp4"},
    ContentType{"webm", "video/webm"},
};

// Besides the ways out of the asset tree: a repository or ".noserve" kept
// inside it, and the server's bookkeeping files.
bool refused_segment(std::string_view segment) {
    return segment.starts_with("..") || segment.find('\\') != std::string_view::npos ||
           segment.find('\0') != std::string_view::npos || is_unserved_directory_name(segment) ||
           is_bookkeeping_file_name(segment);
}

// The file's strong entity tag: its size and modification time to the
// nanosecond, hashed to 64 bits and written as 11 base64url digits between
// double quotes. Thirteen characters stay inside std::string's own buffer,
// so the tag costs no allocation. None while the file has not settled (its
// Last-Modified alone validates it until then).
std::optional<std::string> asset_entity_tag(const struct stat& status, const timespec& now) {
    const timespec& modified = status.st_mtim;
    if (!has_settled(modified, now)) return std::nullopt;
    const std::int64_t identity[] = {static_cast<std::int64_t>(status.st_size), modified.tv_sec, modified.tv_nsec};
    std::uint64_t hash = XXH3_64bits(identity, sizeof identity);
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    constexpr std::size_t tag_digits = 11;  // 6 bits each: 66 >= 64
    std::string tag(tag_digits + 2, '"');
    for (std::size_t i = 1; i <= tag_digits; ++i, hash >>= 6) tag[i] = digits[hash & 63];
    return tag;
}

// If-Range holds an entity tag (strong comparison) or a date (exact match).
bool if_range_holds(std::string_view value, const std::optional<std::string>& etag, std::time_t modified) {
    value = trim_whitespace(value);
    if (value.starts_with('"') || value.starts_with("W/")) return etag && value == *etag;
    const auto date = parse_http_date(value);
    return date && *date == modified;
}

// A span given as first byte and count, not first and last. It is filled only for
// RangeKind::partial, and length is then at least 1.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t length;
};

// What a Range header asks of a file of `size` bytes.
enum class RangeKind { whole, partial, unsatisfiable };

// Only a single range is honoured: for several, the whole file is a valid
// answer. A header that does not parse is ignored, as HTTP says.
RangeKind evaluate_range(std::string_view header, std::uint64_t size, ByteRange& range) {
    header = trim_whitespace(header);
    const auto equals = header.find('=');
    if (equals == std::string_view::npos || !boost::beast::iequals(trim_whitespace(header.substr(0, equals)), "bytes")) {
        return RangeKind::whole;
    }
    const std::string_view spec = trim_whitespace(header.substr(equals + 1));
    if (spec.find(',') != std::string_view::npos) return RangeKind::whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeKind::whole;
    const std::string_view first_text = trim_whitespace(spec.substr(0, dash));
    const std::string_view last_text = trim_whitespace(spec.substr(dash + 1));

    if (first_text.empty()) {  // suffix range: the last N bytes
        const auto suffix = parse_decimal<std::uint64_t>(last_text);
        if (!suffix) return RangeKind::whole;
        // A suffix of zero bytes, or any suffix of an empty file, selects nothing.
        if (*suffix == 0 || size == 0) return RangeKind::unsatisfiable;
        // Clamping keeps size - length from wrapping: of 10 bytes, "-4" gives first 6 and length
        // 4, and "-40" gives first 0 and length 10.
        const std::uint64_t length = std::min(*suffix, size);
        range = {size - length, length};
        return RangeKind::partial;
    }
    const auto first = parse_decimal<std::uint64_t>(first_text);
    if (!first) return RangeKind::whole;
    // An open end such as "7-" runs to the last byte. An empty file gets 0 instead of a wrapped
    // size - 1, and the test of first against size below refuses it.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto given = parse_decimal<std::uint64_t>(last_text);
        // Compares the end as it was given, before clamping. Of 10 bytes, "4-2" is ignored as
        // malformed, while "12-20" passes here and becomes unsatisfiable below.
        if (!given || *given < *first) return RangeKind::whole;
        last = std::min(*given, last);
    }
    // Has to precede the subtraction: past it first <= last < size, so the length neither wraps
    // nor is zero. "5-400" of 10 bytes gives first 5 and length 5.
    if (*first >= size) return RangeKind::unsatisfiable;
    range = {*first, last - *first + 1};
    return RangeKind::partial;
}

}  // namespace

std::optional<std::string> map_asset_path(const std::filesystem::path& asset_dir, std::string_view encoded_rest) {
    // Most asset paths hold no escape, and are their own decoding.
    std::string decoded_text;
    std::string_view decoded = encoded_rest;
    if (encoded_rest.find('%') != std::string_view::npos) {
        // Validates the escapes up front: "bad%zzescape" and "trailing%" end here, and decode_view
        // only runs over well-formed text.
        const auto checked = boost::urls::make_pct_string_view(encoded_rest);
        if (!checked) return std::nullopt;
        decoded_text.reserve(encoded_rest.size());
        for (const char c : boost::urls::decode_view(*checked)) decoded_text.push_back(c);
        decoded = decoded_text;
    }

    std::string joined;
    joined.reserve(asset_dir.native().size() + decoded.size() + 1);
    joined = asset_dir.native();
    bool refused = false;
    for_each_component(decoded, [&](std::string_view segment) {
        // The refusal is remembered and acted on after the walk, so one bad segment anywhere
        // discards the whole path.
        refused = refused || refused_segment(segment);
        // Adds a separator only where none is there, so an asset_dir that ends in a slash does not
        // get a second one.
        if (!joined.empty() && joined.back() != '/') joined.push_back('/');
        joined.append(segment);
    });
    if (refused) return std::nullopt;
    return joined;
}

std::string_view content_type_for(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = file_name.substr(dot + 1);
        for (const auto& entry : content_types) {
            if (boost::beast::iequals(entry.extension, extension)) return entry.type;
        }
    }
    // Also reached by a name without a dot and by one that ends in a dot, whose extension is
    // empty.
    return "application/octet-stream";
}

std::optional<Response> serve_file(const std::string& path, const HttpRequest& request) {
    // O_NONBLOCK: a FIFO must not hold the worker; it is refused below anyway.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return std::nullopt;
    std::string_view file_name = file_name_of(path).value_or(std::string_view());
    if (S_ISDIR(status.st_mode)) {
        file_name = "index.html";
        file = UniqueFd(::openat(file.fd, file_name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!file || ::fstat(file.fd, &status) != 0) return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) return std::nullopt;

    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::time_t modified = status.st_mtim.tv_sec;
    std::string last_modified = format_http_date(modified);

    const std::optional<std::string> etag = asset_entity_tag(status, file_time_now());
    // Every answer tells caches to ask again before they reuse it, so that an
    // edited file shows at the next reload; while it is unchanged the
    // question costs a 304.
    const auto add_validators = [&](Response& response) {
        response.headers.push_back({"cache-control", "no-cache"});
        response.headers.push_back({"last-modified", std::move(last_modified)});
        if (etag) response.headers.push_back({"etag", *etag});
    };

    // Preconditions in the order HTTP evaluates them: If-Match, else
    // If-Unmodified-Since; then If-None-Match, else If-Modified-Since.
    if (const auto if_match = find_header(request, "if-match")) {
        if (!if_match_matches(*if_match, etag.value_or(std::string()))) return status_response(412);
    } else if (const auto since = find_header(request, "if-unmodified-since")) {
        const auto date = parse_http_date(*since);
        if (date && modified > *date) return status_response(412);
    }
    bool not_modified = false;
    if (const auto if_none_match = find_header(request, "if-none-match")) {
        not_modified = trim_whitespace(*if_none_match) == "*" || (etag && if_none_match_matches(*if_none_match, *etag));
    } else if (const auto since = find_header(request, "if-modified-since")) {
        const auto date = parse_http_date(*since);
        not_modified = date && modified <= *date;
    }
    if (not_modified) {
        Response response = status_response(304);
        response.headers.reserve(3);
        add_validators(response);
        return response;
    }

    Response response;
    // Room for a Content-Range as well, so that the list is allocated once.
    response.headers.reserve(6);
    response.headers.push_back({"content-type", std::string(content_type_for(file_name))});
    add_validators(response);
    response.headers.push_back({"accept-ranges", "bytes"});
    FileBody body{std::move(file), 0, size};

    const auto range_header = find_header(request, "range");
    bool range_applies = range_header.has_value();
    if (range_applies) {
        if (const auto if_range = find_header(request, "if-range")) {
            range_applies = if_range_holds(*if_range, etag, modified);
        }
    }
    if (range_applies) {
        ByteRange range{};
        switch (evaluate_range(*range_header, size, range)) {
            case RangeKind::whole:
                break;
            case RangeKind::unsatisfiable: {
                Response refusal = status_response(416);
                refusal.headers.push_back({"content-range", "bytes */" + std::to_string(size)});
                return refusal;
            }
            case RangeKind::partial:
                response.status = 206;
                response.headers.push_back({"content-range", "bytes " + std::to_string(range.first) + "-" +
                                                                 std::to_string(range.first + range.length - 1) +
                                                                 "/" + std::to_string(size)});
                body.offset = range.first;
                body.length = range.length;
                break;
        }
    }
    response.body = std::move(body);
    return response;
}

}  // namespace quarn
