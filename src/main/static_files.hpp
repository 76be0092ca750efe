// The static-file service of the asset routes: content types, Last-Modified,
// conditional requests and single byte ranges. Files are streamed, never read
// into memory.
#pragma once

#include "common/response.hpp"
#include "main/net/request.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Maps the rest of an asset path ("css/site.css", still percent-encoded) onto
// the asset directory. Nothing when it does not percent-decode or a decoded
// segment begins with "..", holds a backslash or a NUL byte, or names a
// repository, ".noserve" or a bookkeeping file (unserved_names.hpp); an
// encoded "/" ("%2F") separates segments like a plain one, so it cannot
// smuggle ".." past the check. The path as text: nothing has to look at its components again.
std::optional<std::string> map_asset_path(const std::filesystem::path& asset_dir, std::string_view encoded_rest);

// Answers a request with the file (a directory's index.html in its place).
// Nothing when there is no such regular file or it cannot be opened, so the
// route can decline.
std::optional<Response> serve_file(const std::string& path, const HttpRequest& request);

// By extension, letter case ignored; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace quarn
