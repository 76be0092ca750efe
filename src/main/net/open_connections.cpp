#include "main/net/open_connections.hpp"

#include <algorithm>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace quarn {

namespace {

// Lower closes first.
int closing_order(ConnectionWait wait) {
    switch (wait) {
    case ConnectionWait::lingering: return 0;
    case ConnectionWait::head: return 1;
    case ConnectionWait::idle: return 2;
    case ConnectionWait::working: break;
    }
    return 3;
}

struct Candidate {
    int order;
    std::chrono::steady_clock::rep since;
    Connection* connection;
};

// Under the lock.
bool too_many_held(const OpenConnections& open) {
    return open.closing > 0 && open.listed.size() + open.arriving > open.high_water + open.high_water / 8;
}

}  // namespace

std::size_t connection_high_water(std::uint64_t descriptor_limit) {
    // Linux allows at most a million or so (fs.nr_open) whatever the limit says.
    const std::uint64_t limit = std::min<std::uint64_t>(descriptor_limit, 1 << 24);
    const std::uint64_t kept = std::max(limit / 4, std::min<std::uint64_t>(64, limit / 2));
    return static_cast<std::size_t>(limit - kept);
}

std::size_t connection_high_water_of_process() {
    rlimit limit{};
    // Without an answer, the soft limit systemd and most shells set.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return connection_high_water(1024);
    return connection_high_water(limit.rlim_cur == RLIM_INFINITY ? std::uint64_t(1) << 24 : limit.rlim_cur);
}

ListedConnection::ListedConnection(std::shared_ptr<OpenConnections> to, Connection& connection)
    : open(std::move(to)) {
    const std::lock_guard lock(open->mutex);
    if (open->arriving > 0) --open->arriving;
    entry = open->listed.insert(open->listed.end(), &connection);
}

ListedConnection::~ListedConnection() {
    const std::lock_guard lock(open->mutex);
    if ((*entry)->closing_for_room) {
        (*entry)->closing_for_room = false;
        --open->closing;
    }
    open->listed.erase(entry);
}

bool admit_connection(OpenConnections& open) {
    const std::lock_guard lock(open.mutex);
    ++open.arriving;
    const std::size_t counted = open.listed.size() + open.arriving - open.closing;
    if (counted <= open.high_water) return too_many_held(open);

    // A little below the mark, so that a steady stream of new connections
    // looks through the list once every so many accepts, not at each.
    const std::size_t goal = open.high_water - open.high_water / 16;
    std::size_t wanted = counted - goal;
    std::vector<Candidate> candidates;
    candidates.reserve(open.listed.size());
    for (Connection* const connection : open.listed) {
        if (connection->closing_for_room) continue;
        const ConnectionWait wait = connection->wait.load(std::memory_order_relaxed);
        if (wait == ConnectionWait::working) continue;
        candidates.push_back({closing_order(wait), connection->wait_began.load(std::memory_order_relaxed), connection});
    }
    wanted = std::min(wanted, candidates.size());
    const auto first_kept = candidates.begin() + static_cast<std::ptrdiff_t>(wanted);
    std::partial_sort(candidates.begin(), first_kept, candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.order != b.order ? a.order < b.order : a.since < b.since;
    });
    // Shut down here rather than closed on the connection's own executor:
    // no round through the event loop for each, which under a flood of new
    // connections is what the accept loop would otherwise wait for. Listed,
    // the socket is still open (its connection ends only after leaving the
    // list, which takes this lock). Whatever the connection waits on ends
    // at once, and so does the connection, freeing its descriptor. One
    // whose request has come whole just now loses it, as it would a moment
    // earlier.
    for (auto chosen = candidates.begin(); chosen != first_kept; ++chosen) {
        Connection& connection = *chosen->connection;
        connection.closing_for_room = true;
        ++open.closing;
        ::shutdown(connection.socket.native_handle(), SHUT_RDWR);
    }
    return too_many_held(open);
}

bool room_is_coming(OpenConnections& open) {
    const std::lock_guard lock(open.mutex);
    return too_many_held(open);
}

}  // namespace quarn
