// Times HTML-to-text conversion on a 10 MB ordinary page, at two sizes to show the growth is
// linear, and on pages built to make a parser quadratic or deeply recursive. Run with
// `make bench`; prints one line per measurement.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/timing.h"
#include "taskmill/tools/html_text.h"

namespace {

using taskmill::bench::best_ms;

// Appends whole blocks until the page reaches `bytes`, so it can overshoot by up to one block
// before the closing tags are added. Each block mixes attributes, an entity, a link, a list, a
// table and a script whose `<` is not a tag.
std::string ordinary(std::size_t bytes) {
  std::string page = "<html><body>";
  const std::string block =
      "<div class=\"card\" id=\"c\" data-x=\"1\"><h2>Heading</h2><p>Some <b>bold</b> text &amp; "
      "a <a href=\"/x\">link</a>.</p><ul><li>one</li><li>two</li></ul>"
      "<script>var a = 1 < 2;</script><table><tr><td>1</td><td>2</td></tr></table></div>\n";
  while (page.size() < bytes) page += block;
  return page + "</body></html>";
}

// Reports the best of three runs; `out` keeps the text size from the last run. MB/s is bytes / 1e3
// / ms: 10,000,000 bytes in 100 ms gives 100 MB/s.
void measure(const char* name, const std::string& html) {
  std::size_t out = 0;
  const double ms =
      best_ms(3, [&] { out = taskmill::tools::html_to_text(html, "https://a.test/").size(); });
  std::printf("%-34s %6.1f MB in %8.1f ms  (%6.1f MB/s, %zu bytes of text)\n", name,
              html.size() / 1e6, ms, html.size() / 1e3 / ms, out);
}

}  // namespace

int main() {
  measure("ordinary page 1 MB", ordinary(1'000'000));
  measure("ordinary page 10 MB", ordinary(10'000'000));

  // Builds `depth` nested divs around one character and then closes them all, so nesting depth is
  // the only thing that grows.
  for (int depth : {10'000, 100'000}) {
    std::string deep;
    for (int i = 0; i < depth; ++i) deep += "<div>";
    deep += "x";
    for (int i = 0; i < depth; ++i) deep += "</div>";
    measure(depth == 10'000 ? "nested divs 10,000 deep" : "nested divs 100,000 deep", deep);
  }

  std::string stray;
  // None of the closing tags matches an open element.
  for (int i = 0; i < 1'000'000; ++i) stray += "<b>";
  for (int i = 0; i < 1'000'000; ++i) stray += "</i>";
  measure("1,000,000 <b> then as many </i>", stray);

  std::string attrs = "<p";
  // One start tag holding a million value-less attributes, named a0 to a999999.
  for (int i = 0; i < 1'000'000; ++i) attrs += " a" + std::to_string(i);
  measure("one tag, 1,000,000 attributes", attrs + ">x</p>");

  std::string pre = "<pre>";
  while (pre.size() < 10'000'000) pre += "    indented code line\n";
  measure("10 MB of pre text", pre + "</pre>");

  std::string unclosed;
  // The spans are never closed, so the document ends with a million elements still open.
  for (int i = 0; i < 1'000'000; ++i) unclosed += "<span>w ";
  measure("1,000,000 unclosed spans", unclosed);
  return 0;
}
