// The connections being served, so that descriptors are kept for answers:
// past a high-water mark below the process's descriptor limit, the accept
// loop closes the connections that wait longest for their clients (lingering
// ones first, then those waiting for a request head, then idle keep-alive
// ones) and goes on accepting. A client holding thousands of sockets with
// half a head each then takes its own sockets' places, not everyone's.
#pragma once

#include "main/net/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace quarn {

struct OpenConnections {
    explicit OpenConnections(std::size_t most) : high_water(most) {}
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;

    std::mutex mutex;  // the accept loop and the connections of every thread
    std::list<Connection*> listed;
    std::size_t high_water;
    // Accepted and not listed yet: counted, so that a burst of accepts does
    // not overshoot the mark before the connections start.
    std::size_t arriving = 0;
    // Chosen to be closed for room and not ended yet: no longer counted.
    std::size_t closing = 0;
};

// The most connections to keep open with `descriptor_limit` descriptors:
// a quarter of them (at least 64, or half of a very small limit) stays for
// what answers open (static files being sent, the directories that sitemap
// and feed walks hold open, the files pages are read from) and for the
// process's own.
std::size_t connection_high_water(std::uint64_t descriptor_limit);

// The same for this process's soft limit (RLIMIT_NOFILE), read now.
std::size_t connection_high_water_of_process();

// Listed while it lives: the connection's task holds one for as long as it
// serves the connection, made after the connection and so ended before it.
struct ListedConnection {
    ListedConnection(std::shared_ptr<OpenConnections> open, Connection& connection);
    ListedConnection(const ListedConnection&) = delete;
    ListedConnection& operator=(const ListedConnection&) = delete;
    ~ListedConnection();

    std::shared_ptr<OpenConnections> open;
    std::list<Connection*>::iterator entry;
};

// Counts a connection just accepted (it is listed once its task starts) and,
// when the count has passed the high-water mark, shuts down connections,
// enough to go a sixteenth below it so that the next accepts need not look
// again: those lingering, then those waiting for a head, then idle ones, the
// longest waiting first within each; never one the server is working for.
// Each then ends on its own executor, and leaves the count when it does.
// Returns room_is_coming().
bool admit_connection(OpenConnections& open);

// Whether the connections shut down for room still hold so many descriptors
// (they are freed as each ends) that the accept loop should let them end
// before it accepts more: an eighth of the mark past it. Never while none
// is ending, so that connections the server is working for are waited for
// by nothing but the descriptor limit itself.
bool room_is_coming(OpenConnections& open);

}  // namespace quarn
