#include "tmpl/context.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tmpl::detail {
namespace {

TEST(Context, TextStaysText) {
  std::string emitted;
  std::size_t offset = 0;
  const context c = scan_text(initial_context(), "<p>hello</p>", emitted, offset);
  EXPECT_EQ(c, initial_context());
  EXPECT_EQ(emitted, "<p>hello</p>");
}

}  // namespace
}  // namespace tmpl::detail
