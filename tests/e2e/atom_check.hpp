// An Atom 1.0 document held to the rules of its format (RFC 4287) that a
// reader relies on: the required elements and how often each may appear,
// ids and addresses that are IRIs, dates in the one format allowed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::e2e {

// What the document breaks, one line per fault; empty when it is valid.
std::vector<std::string> atom_faults(std::string_view document);

// Whether `text` is an absolute IRI (scheme ":" ...) as RFC 3987 allows
// it: no spaces, controls or characters outside the grammar, every "%"
// starting an escape.
bool is_absolute_iri(std::string_view text);

}  // namespace quarn::e2e
