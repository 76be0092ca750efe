#include "common/accept.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(accept_names_media_type, only_a_range_naming_the_type_with_a_weight_above_zero) {
    struct Case {
        const char* accept;
        bool names;
    };
    const Case cases[] = {
        {"application/atom+xml", true},
        {"APPLICATION/Atom+XML", true},
        {"text/html, application/atom+xml;q=0.1", true},
        {"application/atom+xml ; type=feed ; charset=\"utf-8\" ; Q=0.001", true},
        {"application/atom+xml;q=1.000", true},
        // What feed readers send.
        {"application/atom+xml,application/rdf+xml,application/rss+xml,application/x-netcdf,application/xml;q=0.9,"
         "text/xml;q=0.2,*/*;q=0.1",
         true},
        {"application/rss+xml, application/atom+xml;q=0.9, */*;q=0.5", true},
        // Quoted parameter values may hold what separates elements.
        {"text/html;x=\"a, application/atom+xml\"", false},
        {"text/html;x=\"a\\\" ;q=0, b\", application/atom+xml", true},
        // Weights of zero, and the highest weight of several.
        {"application/atom+xml;q=0", false},
        {"application/atom+xml;q=0.000", false},
        {"application/atom+xml;q=0, application/atom+xml;q=0.5", true},
        {"application/atom+xml;q=0.5, application/atom+xml;q=0", true},
        // The first q is the weight; later ones are extensions.
        {"application/atom+xml;q=0;q=1", false},
        // Wildcards take anything without asking for it.
        {"*/*", false},
        {"application/*", false},
        {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
        // Other types, near misses.
        {"application/atom", false},
        {"application/atom+xmlx", false},
        {"application/xml", false},
        {"", false},
        {" , ,", false},
        // Ranges that do not parse are passed over, the rest still counts.
        {"application/atom+xml;q=1.5", false},
        {"application/atom+xml;q=2", false},
        {"application/atom+xml;q=0.5000", false},
        {"application/atom+xml;q=.5", false},
        {"application/atom+xml;q=", false},
        {"application/atom+xml;q=\"1\"", false},
        {"application/atom+xml junk", false},
        {"application / atom+xml", false},
        {"application/atom+xml;charset=\"utf-8", false},
        {"bad, application/atom+xml", true},
        {"text/html;q=5, application/atom+xml;q=0.3", true},
        {"text/html;x=\"unended, application/atom+xml", false},
        {"application/atom+xml;;q=0.5;", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accept_names_media_type(c.accept, "application/atom+xml"), c.names) << c.accept;
    }
}

}  // namespace
}  // namespace quarn
