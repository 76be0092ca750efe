// quarn: serves a site kept as a tree of Markdown files. No arguments; the
// configuration comes from quarn/config.toml (see config.hpp).

#include "common/output.hpp"
#include "common/request_failure.hpp"
#include "main/config.hpp"
#include "main/routes.hpp"
#include "main/net/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

[[noreturn]] void fatal(std::string_view message, std::string_view detail) {
    quarn::report_failure(message, detail);
    std::_Exit(EXIT_FAILURE);
}

// The processors this process may run on: hardware_concurrency ignores the
// affinity mask that taskset, cgroups and containers set.
unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string startup_line(const quarn::ServerConfig& config) {
    std::string line = "Serving content at " + config.server_root.native() + " on ";
    for (std::size_t i = 0; i < config.bind_address.size(); ++i) {
        if (i > 0) line += '.';
        line += std::to_string(config.bind_address[i]);
    }
    line += ':' + std::to_string(config.listen_port);
    return line;
}

}  // namespace

int main() {
    // Writes to a closed connection or log pipe are errors to handle, not a
    // reason to die.
    std::signal(SIGPIPE, SIG_IGN);

    const unsigned threads = available_processors();
    std::optional<asio::io_context> context;
    try {
        context.emplace(static_cast<int>(threads));
    } catch (const std::exception& error) {
        fatal("Failed building the Runtime", error.what());
    }

    quarn::ServerConfig config = quarn::load_config();
    try {
        quarn::write_stdout_line(startup_line(config));
    } catch (const quarn::RequestFailure&) {
        // Nobody is reading standard output; serving goes on regardless.
    }

    const tcp::endpoint endpoint(asio::ip::address_v4(config.bind_address), config.listen_port);
    tcp::acceptor acceptor(*context);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // A restarted server binds at once, while the connections of the one
    // before still wait out TIME_WAIT on the same port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fatal("failed to bind to address", ec.message());

    const quarn::Routes routes = quarn::make_routes(std::move(config));
    const quarn::RequestHandler handler = [&routes](const quarn::HttpRequest& request) {
        return quarn::answer_request(routes, request);
    };
    asio::co_spawn(*context, quarn::accept_connections(acceptor, handler, {}, threads), asio::detached);

    std::vector<std::thread> workers;
    try {
        // The main thread is the last worker.
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { context->run(); });
    } catch (const std::exception& error) {
        fatal("Failed building the Runtime", error.what());
    }
    context->run();
    for (auto& worker : workers) worker.join();
    return EXIT_FAILURE;  // the accept loop never ends
}
