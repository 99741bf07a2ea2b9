#include "tmpl/escape.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tmpl::detail {
namespace {

std::string run(const escaper_chain& chain, std::string_view value) {
  std::string out;
  escape(chain, value, sink(out));
  return out;
}

TEST(Escape, HtmlText) {
  EXPECT_EQ(run(make_chain({escaper::html}), "Ana <b>&</b> \"Z\xC3\xA9\""),
            "Ana &lt;b&gt;&amp;&lt;/b&gt; &#34;Z\xC3\xA9&#34;");
}

}  // namespace
}  // namespace tmpl::detail
