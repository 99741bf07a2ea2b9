#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "httpd/httpd.hpp"

namespace {

void first(const httpd::request&, httpd::response& r) {
  r.body = "first";
}
void second(const httpd::request&, httpd::response& r) {
  r.body = "second";
}

TEST(router, matches_the_exact_path_only) {
  httpd::router routes;
  routes.handle("/home", first);
  routes.handle("/a/b/", second);
  struct row {
    std::string_view path;
    httpd::handler expected;
  };
  const row rows[] = {
      {"/home", first},  {"/home/", nullptr}, {"/HOME", nullptr},  {"/", nullptr},
      {"", nullptr},     {"/hom", nullptr},   {"/homes", nullptr}, {"home", nullptr},
      {"/a/b/", second}, {"/a/b", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.path));
    EXPECT_EQ(routes.find(r.path), r.expected);
  }
}

TEST(router, a_later_registration_replaces_the_earlier) {
  httpd::router routes;
  routes.handle("/home", first);
  routes.handle("/home", second);
  EXPECT_EQ(routes.find("/home"), second);
}

TEST(router, the_process_wide_router_takes_handle) {
  httpd::handle("/router-test-path", first);
  EXPECT_EQ(httpd::default_router().find("/router-test-path"), first);
}

}  // namespace
