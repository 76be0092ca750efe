// Which link and image destinations a page may carry: the HTML page empties
// the others, and the terminal page shows no address for them, so that both
// answer alike.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace quarn {

// What a reader may be sent to by a click: the web, chat and mail, nothing
// that runs script (javascript:) or reads the reader's own files (file:).
// Images load without a click, so only the web may serve them.
inline constexpr std::array<std::string_view, 6> link_schemes = {"http", "https", "irc", "ircs", "mailto", "xmpp"};
inline constexpr std::array<std::string_view, 2> image_schemes = {"http", "https"};

// Whether the URL, read the way a browser reads an href, starts with a
// scheme (a relative reference has none).
bool names_scheme(std::string_view url);

// True when the URL, read the way a browser reads an href, starts with a
// scheme that is not in `allowed`.
bool names_other_scheme(std::string_view url, std::span<const std::string_view> allowed);

}  // namespace quarn
