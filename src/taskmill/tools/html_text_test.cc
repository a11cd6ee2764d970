/*
 * Checks html_to_text and strip_tags against exact expected text: table-driven cases cover dropped
 * and hidden content, block and list layout, whitespace, malformed markup, link resolution against
 * a fixed page address and the fallback scan's reference decoding. Other tests build inputs of
 * 100000 levels, a million attributes or ten megabytes and check that text from both ends
 * survives.
 */
#include "taskmill/tools/html_text.h"

#include <gtest/gtest.h>

#include <string>

namespace taskmill::tools {
namespace {

struct Case {
  std::string html;
  std::string text;
};

TEST(HtmlToText, ReadableText) {
  const Case cases[] = {
      // Scripts, styles and their contents go; references are decoded.
      {"<p>Caf&#233; &amp; cr&egrave;me</p><script>var x = 'hidden';</script>"
       "<style>p { color: red }</style>",
       "Caf\u00e9 & cr\u00e8me"},
      {"<script>if (a<b) { s = \"'\"; }</script><p>kept</p>", "kept"},
      {"<head><title>T</title></head><body><noscript>enable js</noscript>body</body>", "body"},
      // Hidden parts.
      {"<div hidden>h</div><span style=\"Display : None\">s</span><p aria-hidden=\"true\">a</p>"
       "<p style=\"visibility:hidden\">v</p><p>shown</p>",
       "shown"},
      // Blocks on their own lines, paragraphs apart.
      {"<div>a</div><div>b</div>", "a\nb"},
      {"<p>one</p><p>two</p>", "one\n\ntwo"},
      // Loose text before a block gets an implied paragraph, as browsers lay it out.
      {"a<br>b<hr>c", "a\nb\n\nc"},
      {"<h2>Title</h2>text <h3>Sub</h3>", "## Title\n\ntext\n\n### Sub"},
      // Lists, nested and numbered.
      {"<ul><li>a</li><li>b<ol><li>c</li><li>d</li></ol></li></ul><p>end</p>",
       "- a\n- b\n  1. c\n  2. d\n\nend"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", "A | B\n1 | 2"},
      // Whitespace collapses outside pre, is kept inside.
      {"<p>  a \n\t b&nbsp;&nbsp;c  </p>", "a b c"},
      {"<p>x</p><pre>  if (a) {\n    b();\n  }</pre><p>y</p>",
       "x\n\n  if (a) {\n    b();\n  }\n\ny"},
      {"<b>bold</b><i>it</i> <span>s</span>", "boldit s"},
      // Malformed markup still reads.
      {"<p>unclosed <b>bold <i>it</p>after", "unclosed bold it\n\nafter"},
      {"</i></b>stray <div>x", "stray\n\nx"},
      {"a < b and c > d", "a < b and c > d"},
      {"", ""},
  };
  // Streaming the input into the failure message shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlToText, LinksReadAsMarkdownResolvedAgainstThePage) {
  // The query "?q=1" in the page address lets the "?p=2" case show that a query-only href replaces
  // it.
  const std::string page = "https://site.test/docs/a.html?q=1";
  const Case cases[] = {
      {"<a href=\"b.html\">B</a>", "[B](https://site.test/docs/b.html)"},
      {"<a href=\"/x\">X</a>", "[X](https://site.test/x)"},
      {"<a href=\"//cdn.test/y\">Y</a>", "[Y](https://cdn.test/y)"},
      {"<a href=\"?p=2\">next</a>", "[next](https://site.test/docs/a.html?p=2)"},
      {"<a href=\"https://e.org/\">https://e.org/</a>", "https://e.org/"},
      {"<a href=\"mailto:a@b.test\">mail</a>", "[mail](mailto:a@b.test)"},
      {"<a href=\"#top\">top</a> <a href=\"javascript:go()\">go</a> <a>none</a>", "top go none"},
      {"<a href=\"/i\"><img src=\"i.png\"></a>after", "after"},
      // Attributes around href, with quotes holding ">" and "'", do not disturb it.
      {"<a class=\"x\" title='a>b' data-q=\"it's\" href=\"/y\" data-z=1>L</a>",
       "[L](https://site.test/y)"},
      {"see <a href=\"/z\"> spaced </a> here", "see [spaced](https://site.test/z) here"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html, page), c.text) << c.html;
  // Without a page address, a relative link stays as written.
  EXPECT_EQ(html_to_text("<a href=\"b.html\">B</a>"), "[B](b.html)");
}

// Inputs built to make a tree-building parser quadratic or deeply recursive. Each must come
// back with its text; the time they take is measured in bench/html_text_bench.cc.
TEST(HtmlToText, HostileStructureStaysReadable) {
  // 100000 nested divs; whichever path converts this, the innermost text and the text after all
  // closings must both come out.
  constexpr int kDepth = 100'000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "<div>";
  deep += "deepest";
  for (int i = 0; i < kDepth; ++i) deep += "</div>";
  deep += "<p>after</p>";
  std::string text = html_to_text(deep);
  EXPECT_NE(text.find("deepest"), std::string::npos);
  EXPECT_NE(text.find("after"), std::string::npos);

  // 100000 unclosed <b> followed by 100000 </i> end tags that close nothing; the text must still
  // open with "start" and close with "end".
  std::string stray = "<p>start</p>";
  for (int i = 0; i < kDepth; ++i) stray += "<b>";
  for (int i = 0; i < kDepth; ++i) stray += "</i>";
  stray += "end";
  text = html_to_text(stray);
  EXPECT_TRUE(text.starts_with("start")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with("end"));

  std::string attributes = "<p";
  for (int i = 0; i < 1'000'000; ++i) attributes += " a" + std::to_string(i);
  attributes += ">many attributes</p>";
  // reduce_attributes drops all million names before parsing, so only the paragraph text remains.
  EXPECT_EQ(html_to_text(attributes), "many attributes");

  std::string unclosed;
  for (int i = 0; i < kDepth; ++i) unclosed += "<span>w ";
  text = html_to_text(unclosed);
  // Each span adds "w " and the whitespace collapses to single blanks: 100000 letters plus 99999
  // blanks is 2 * kDepth - 1 characters.
  EXPECT_EQ(text.size(), 2u * kDepth - 1);
}

TEST(HtmlToText, TenMegabytePage) {
  std::string page = "<html><body>";
  const std::string block =
      "<div class=\"c\"><h2>Heading</h2><p>Some <b>bold</b> text &amp; a "
      "<a href=\"/x\">link</a>.</p><ul><li>one</li><li>two</li></ul></div>\n";
  while (page.size() < 10'000'000) page += block;
  page += "<p>last words</p></body></html>";
  const std::string text = html_to_text(page, "https://site.test/");
  EXPECT_TRUE(text.starts_with(
      "## Heading\n\nSome bold text & a [link](https://site.test/x).\n\n- one\n- two"))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("last words"));
}

TEST(StripTags, FallbackScan) {
  // Covers both hex prefixes, references left as written (unknown name, no semicolon, surrogate,
  // past 0x10FFFF), uppercase SCRIPT skipped, CRLF runs reduced to one empty line and a "<" that
  // starts no tag.
  const Case cases[] = {
      {"<p>Caf&#233; &#xE9;&#XE9; &lt;tag&gt; &quot;q&quot; &apos;a&apos; x&nbsp;y</p>",
       "Caf\u00e9 \u00e9\u00e9 <tag> \"q\" 'a' x y"},
      {"&bogus; &amp no semicolon &#xD800; &#1114112;",
       "&bogus; &amp no semicolon &#xD800; &#1114112;"},
      {"a<SCRIPT type=x>hidden <b>still</b></script>b<style>s</style>c", "abc"},
      {"<div>one</div>\r\n\r\n\r\n<div>  two  </div>", "one\n\ntwo"},
      {"x<span>y</span>z", "xyz"},
      {"a <3 b", "a <3 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tags(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace taskmill::tools
