// The site under server_root, read by the server's own readers: what each
// request would drop, show wrongly or fail on.
#pragma once

#include "check/finding.hpp"
#include "common/server_config.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

namespace quarn::check {

// The account the server runs as, whose write permission decides whether
// visits are counted.
struct ServiceUser {
    std::string name;
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

// The account named `name`; nothing when the user database has none.
std::optional<ServiceUser> find_service_user(const std::string& name);

// The account running the check.
ServiceUser current_user();

void check_site(const ServerConfig& config, const ServiceUser& user, Findings& findings);

}  // namespace quarn::check
