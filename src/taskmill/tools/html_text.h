// Readable plain text from an HTML page, for the fetch tool.
//
// The page is parsed with libxml2's forgiving HTML parser and the tree is walked without
// recursion. Scripts, styles, templates and hidden parts are dropped; blocks, table rows and
// list items go on their own lines (items marked "- " or "N. "); headings get Markdown "#"
// marks; links read "[text](address)" with the address resolved against the page's; runs of
// whitespace collapse to one blank outside `pre`, whose text is kept as written.
//
// Bounds: time and memory are linear in the input. Attributes the converter never reads are
// removed before parsing (libxml2 compares each attribute of a tag with every earlier one),
// and libxml2's own nesting limit stays on (its end-tag handling scans the open elements).
// A page the parser gives up on (nested deeper than that limit, or a single text run over
// its size limit) is converted by a plain tag-stripping scan instead.
//
// Thread contract: a pure function; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace taskmill::tools {

// The text of `html` (UTF-8). `page_url` is where the page came from; relative link addresses
// are resolved against it (left as written when it is empty).
std::string html_to_text(std::string_view html, std::string_view page_url = {});

// The fallback scan on its own: tags dropped (block tags leave a line break), script and
// style contents skipped, the common named and all numeric character references decoded,
// lines trimmed and runs of empty lines reduced to one.
std::string strip_tags(std::string_view html);

}  // namespace taskmill::tools
