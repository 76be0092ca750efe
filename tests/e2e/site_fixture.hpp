// The small site most end-to-end tests are served from.
#pragma once

#include "e2e/server_process.hpp"
#include "support/test_site.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quarn::e2e {

using quarn::testing::write_test_site;

// One server for a whole test suite: starting it for every test would only
// make the suite slower.
struct SharedSite {
    TempDir site;
    ServerProcess server;
    SharedSite() : server((write_test_site(site.path), ServerOptions{site.path})) {}
};

// A test suite whose tests share one server on the test site. Each suite
// gets its own, through its own class as `Suite`.
template <typename Suite>
class SharedSiteTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<SharedSite> shared;
    static void SetUpTestSuite() { shared = std::make_unique<SharedSite>(); }
    static void TearDownTestSuite() { shared.reset(); }
    static ServerProcess& server() { return shared->server; }
};

}  // namespace quarn::e2e
