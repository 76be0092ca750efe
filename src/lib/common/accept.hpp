// Reading a request's Accept field: which media types the client asks for.
#pragma once

#include <string_view>

namespace quarn {

// Whether the Accept field value names `media_type` ("type/subtype", in
// lower case) itself with a weight above zero. The value is a list of media
// ranges separated by commas, each with parameters after semicolons
// (values may be quoted strings, which may hold commas and semicolons) and
// an optional weight "q=" from 0 to 1 with up to three decimals. Type,
// subtype and parameter names are compared without regard to case.
//
// Only a range that names the type counts: "*/*" and "type/*" say that the
// client takes anything, not that it asks for this type. When several ranges
// name it, the highest weight decides. A range that does not parse (no
// subtype, a weight out of range, a broken quoted string) is passed over and
// the rest of the list still counts.
bool accept_names_media_type(std::string_view accept, std::string_view media_type);

}  // namespace quarn
