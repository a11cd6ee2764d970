/*
 * The tests drive the glob and grep tools through their handlers against files written into a
 * fresh temporary directory, and check the text or JSON each call answers with. GrepTest gives
 * every call a context rooted at that directory; `call` turns a finished event into its output and
 * any other event into "failed: " plus its message, and `grep` parses the output as JSON unless it
 * failed. Separate tests exercise the glob filter's translation, the file-type table and grapheme
 * cutting directly.
 */
#include "taskmill/tools/grep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taskmill/tools/file_types.h"
#include "taskmill/tools/glob_filter.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::tools {
namespace {

namespace fs = std::filesystem;

// Parent directories are made first so any nested path can be written in one call; binary mode
// keeps bytes such as CR, NUL and invalid UTF-8 exactly as given.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class GrepTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Each call gets a fresh context whose working directory is the temporary directory, so relative
  // `path` values and shown names resolve against it.
  ToolContext ctx() const {
    ToolContext c;
    c.dir = tmp.path();
    return c;
  }
  // A failure comes back as a string with a "failed: " prefix instead of throwing, so tests can
  // compare error messages with EXPECT_EQ.
  std::string call(const Tool& tool, Json args) {
    Event e = (*tool.handler)(args, ctx());
    if (e.name == "tool_call_finished") return e.data["output"].get<std::string>();
    return "failed: " + e.data["message"].get<std::string>();
  }
  // The result is a JSON string on failure and a parsed object otherwise; callers tell them apart
  // with is_string.
  Json grep(Json args) {
    std::string out = call(grep_tool(), std::move(args));
    if (out.starts_with("failed: ")) return out;
    return Json::parse(out);
  }
};

// Each of five files has two matching lines. A limit of 2 keeps two files and reports
// appliedLimit; with offset 4 only the fifth file is left, so the limit cut nothing and
// appliedLimit is absent.
TEST_F(GrepTest, ModesAndPaging) {
  for (int i = 1; i <= 5; ++i)
    put(tmp.path() / ("d/f" + std::to_string(i) + ".txt"), "hit hit hit\nmiss\nhit\n");
  Json files = grep({{"pattern", "hit"}, {"head_limit", 2}});
  EXPECT_EQ(files["filenames"].size(), 2u);
  EXPECT_EQ(files["appliedLimit"], 2);
  EXPECT_EQ(files["numFiles"], 2);
  EXPECT_EQ(files["mode"], "files_with_matches");
  Json last = grep({{"pattern", "hit"}, {"head_limit", 2}, {"offset", 4}});
  EXPECT_EQ(last["filenames"].size(), 1u);
  EXPECT_EQ(last["appliedOffset"], 4);
  EXPECT_FALSE(last.contains("appliedLimit"));
  // Counts are of matching lines, not of matches.
  Json count = grep({{"pattern", "hit"}, {"output_mode", "count"}, {"path", "d/f1.txt"}});
  EXPECT_EQ(
      count.dump(),
      R"({"content":"d/f1.txt:2","filenames":[],"mode":"count","numFiles":1,"numMatches":2})");
}

TEST_F(GrepTest, ContentLinesContextAndLongLines) {
  put(tmp.path() / "a.txt", "one\ntwo x\nthree\nfour\nfive\nsix x\r\nseven\n");
  put(tmp.path() / "b.txt", "x at start\n");
  auto content = [&](Json args) {
    args["output_mode"] = "content";
    Json r = grep(std::move(args));
    return r.is_string() ? r.get<std::string>() : r["content"].get<std::string>();
  };
  // A content line reads path:line:column:text. In "six x" the first x is the one in "six", at
  // column 3, and the line's trailing CR is not shown. Without -n the number after the path is the
  // column.
  EXPECT_EQ(content({{"pattern", "x"}, {"path", "a.txt"}}), "a.txt:2:5:two x\na.txt:6:3:six x");
  EXPECT_EQ(content({{"pattern", "x"}, {"path", "a.txt"}, {"-n", false}}),
            "a.txt:5:two x\na.txt:3:six x");
  EXPECT_EQ(content({{"pattern", "x"}, {"path", "a.txt"}, {"-C", 1}, {"context", 3}}),
            "a.txt-1-one\na.txt:2:5:two x\na.txt-3-three\n--\na.txt-5-five\na.txt:6:3:six "
            "x\na.txt-7-seven");
  EXPECT_EQ(
      content({{"pattern", "x"}, {"path", "a.txt"}, {"-B", 3}}),
      "a.txt-1-one\na.txt:2:5:two x\na.txt-3-three\na.txt-4-four\na.txt-5-five\na.txt:6:3:six x");
  // Separators run across files as well.
  std::string both = content({{"pattern", "^x|two"}, {"-A", 1}});
  EXPECT_NE(both.find("\n--\n"), std::string::npos) << both;

  // The line is 351 bytes with x at columns 101 and 301. The shown text stops after 250 bytes, and
  // the trailer counts the one match past the cut; with ^a there is none past it, hence "0 more
  // matches".
  std::string long_line =
      std::string(100, 'a') + "x" + std::string(199, 'b') + "x" + std::string(50, 'c');
  put(tmp.path() / "long.txt", long_line + "\n" + std::string(300, 'z') + "\n");
  EXPECT_EQ(content({{"pattern", "x"}, {"path", "long.txt"}}),
            "long.txt:1:101:" + long_line.substr(0, 250) + " [... 1 more match]");
  EXPECT_EQ(content({{"pattern", "^a"}, {"path", "long.txt"}, {"-A", 1}}),
            "long.txt:1:1:" + long_line.substr(0, 250) + " [... 0 more matches]\nlong.txt-2-" +
                std::string(250, 'z') + " [... omitted end of long line]");
}

// A file read in windows answers as if it were read whole: hits, numbers and context across
// window boundaries, and a line longer than a window counted once.
TEST_F(GrepTest, WindowedReadsAnswerLikeAWholeRead) {
  // The file passes 3.5 MB so it spans several 1 MiB windows; line index 40,000 is 1.5 MB of y,
  // longer than a window. Hits fall where i % 997 == 0 or i % 1999 == 1, and line index i has
  // number i + 1.
  std::vector<std::string> lines;
  std::string file;
  for (int i = 0; file.size() < 3'500'000; ++i) {
    std::string line =
        i % 997 == 0 || i % 1999 == 1 ? "a hit " + std::to_string(i) : std::string(i % 61, 'x');
    if (i == 40'000) line = std::string(1'500'000, 'y');  // longer than a window
    lines.push_back(line);
    file += line + "\n";
  }
  put(tmp.path() / "big.txt", file);
  // The reference: every line at once.
  const std::size_t B = 2, A = 3;
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("hit") != std::string::npos) hits.push_back(i);
  std::string expected;
  std::size_t printed = 0;  // lines printed so far, as a 1-based number
  for (std::size_t k = 0; k < hits.size(); ++k) {
    std::size_t from = std::max(hits[k] + 1 > B ? hits[k] + 1 - B : 1, printed + 1);
    if (printed != 0 && from > printed + 1) expected += "--\n";
    std::size_t until = std::min(hits[k] + 1 + A, lines.size());
    while (k + 1 < hits.size() && hits[k + 1] + 1 <= until)
      until = std::min(hits[++k] + 1 + A, lines.size());
    for (std::size_t n = from; n <= until; ++n) {
      bool hit = lines[n - 1].find("hit") != std::string::npos;
      expected += "big.txt" + std::string(hit ? ":" : "-") + std::to_string(n) +
                  (hit ? ":3:" : "-") + lines[n - 1] + "\n";
    }
    printed = until;
  }
  // The answer joins lines with no trailing line feed, so the reference drops its last one.
  expected.pop_back();
  Json r = grep(
      {{"pattern", "hit"}, {"output_mode", "content"}, {"-B", B}, {"-A", A}, {"head_limit", 0}});
  EXPECT_EQ(r["content"], expected);
  Json count = grep({{"pattern", "hit"}, {"output_mode", "count"}});
  EXPECT_EQ(count["numMatches"], hits.size());
  // The line after the long one keeps its number.
  Json after = grep({{"pattern", "^x$"}, {"output_mode", "content"}, {"head_limit", 0}});
  std::string first_x;
  for (std::size_t i = 40'001; i < lines.size(); ++i) {
    if (lines[i] == "x") {
      first_x = "big.txt:" + std::to_string(i + 1) + ":1:x";
      break;
    }
  }
  EXPECT_NE(after["content"].get<std::string>().find(first_x), std::string::npos) << first_x;
}

// What one call keeps is bounded: a page of many matching lines stops at 1 MB, after a whole
// line, and says so.
TEST_F(GrepTest, ResultsStopAtTheirBound) {
  std::string file;
  // 100,000 lines of about 20 bytes make nearly 2 MB of content, over the 1 MiB bound. Line i ends
  // in i, so content ending in numLines - 1 shows the cut came after a whole line.
  for (int i = 0; i < 100'000; ++i) file += "match number " + std::to_string(i) + "\n";
  put(tmp.path() / "many.txt", file);
  put(tmp.path() / "other.txt", "match\n");
  Json r = grep(
      {{"pattern", "match"}, {"output_mode", "content"}, {"head_limit", 0}, {"path", "many.txt"}});
  std::string content = r["content"];
  EXPECT_LE(content.size(), 1u << 20);
  EXPECT_GT(content.size(), (1u << 20) - 100);
  EXPECT_TRUE(content.ends_with(std::to_string(r["numLines"].get<int>() - 1))) << r["numLines"];
  EXPECT_EQ(r["note"],
            "The search stopped once it held 1.0 MB of results, so later ones are missing. Narrow "
            "it with a more precise `pattern`, or with `path`, `glob` or `type`.");
  Json small = grep({{"pattern", "match"}, {"output_mode", "content"}, {"path", "other.txt"}});
  // A search that stays under the bound answers without a note.
  EXPECT_FALSE(small.contains("note"));
}

TEST_F(GrepTest, EncodingsAndLineRules) {
  // UTF-16 with a byte-order mark is searched as text.
  put(tmp.path() / "le.txt", std::string("\xFF\xFEh\0i\0\n\0", 8));
  put(tmp.path() / "be.txt", std::string("\xFE\xFF\0h\0i", 6));
  Json r = grep({{"pattern", "hi"}, {"output_mode", "content"}, {"glob", "*e.txt"}});
  std::string c = r["content"];
  EXPECT_NE(c.find("le.txt:1:1:hi"), std::string::npos) << c;
  EXPECT_NE(c.find("be.txt:1:1:hi"), std::string::npos) << c;
  // A matched line that is not UTF-8 ends the file's search in the counting modes.
  put(tmp.path() / "bad.txt", "good\nbad \xff good\ngood\n");
  EXPECT_EQ(grep({{"pattern", "good"}, {"path", "bad.txt"}, {"output_mode", "count"}})["content"],
            "bad.txt:1");
  // Without `multiline` a match never runs across a line feed; with it, it may.
  put(tmp.path() / "ml.txt", "start\nend\n");
  // Without multiline, \s+ cannot cross the line feed, so no file matches. With it, "t.end" spans
  // "t\nend" and both lines print; the t is at column 5.
  EXPECT_EQ(grep({{"pattern", "start\\s+end"}, {"path", "ml.txt"}})["numFiles"], 0);
  EXPECT_EQ(grep({{"pattern", "t.end"},
                  {"path", "ml.txt"},
                  {"multiline", true},
                  {"output_mode", "content"}})["content"],
            "ml.txt:1:5:start\nml.txt:2:1:end");
  EXPECT_EQ(grep({{"pattern", "^end$"}, {"path", "ml.txt"}, {"output_mode", "count"}})["content"],
            "ml.txt:1");
  EXPECT_EQ(grep({{"pattern", "END"}, {"path", "ml.txt"}, {"-i", true}})["numFiles"], 1);
}

// Five files, one under .git, each containing "fn"; the names helper sorts the answer so walk
// order does not matter.
TEST_F(GrepTest, FiltersAndFailures) {
  put(tmp.path() / "src/lib.rs", "fn main");
  put(tmp.path() / "src/app.ts", "fn main");
  put(tmp.path() / "src/app.tsx", "fn main");
  put(tmp.path() / ".git/config", "fn main");
  put(tmp.path() / "Makefile", "fn main");
  auto names = [&](Json args) {
    args["pattern"] = "fn";
    Json r = grep(std::move(args));
    if (r.is_string()) return r.get<std::string>();
    std::vector<std::string> v = r["filenames"];
    std::sort(v.begin(), v.end());
    std::string out;
    for (auto& n : v) out += (out.empty() ? "" : " ") + n;
    return out;
  };
  // The walk ignores nothing, so .git/config is searched too.
  EXPECT_EQ(names(Json::object()), ".git/config Makefile src/app.ts src/app.tsx src/lib.rs");
  EXPECT_EQ(names({{"glob", "*.{ts,tsx}"}}), "src/app.ts src/app.tsx");
  EXPECT_EQ(names({{"glob", "!*.ts*"}}), ".git/config Makefile src/lib.rs");
  EXPECT_EQ(names({{"glob", "src/*.rs"}}), "src/lib.rs");
  EXPECT_EQ(names({{"glob", "**/lib.[r]s"}}), "src/lib.rs");
  EXPECT_EQ(names({{"type", "rust"}}), "src/lib.rs");
  EXPECT_EQ(names({{"type", "make"}}), "Makefile");
  EXPECT_EQ(names({{"type", "typescript"}}), "src/app.ts src/app.tsx");
  // The glob is matched against the path relative to the search root, so `*.rs` under src admits
  // lib.rs.
  EXPECT_EQ(names({{"path", "src"}, {"glob", "*.rs"}}), "src/lib.rs");
  EXPECT_EQ(names({{"type", "cobol"}}),
            "failed: No file type named `cobol`: unrecognized file type: cobol. Drop `type` and "
            "narrow with `glob` instead.");
  EXPECT_EQ(names({{"glob", "{a,b"}}),
            "failed: `glob` is not a valid glob: error parsing glob '{a,b': unclosed alternate "
            "group; missing '}' (maybe "
            "escape '{' with '[{]'?). Write it as a path pattern such as `**/*.rs`.");
  std::string rejected = grep({{"pattern", "a("}}).get<std::string>();
  EXPECT_TRUE(rejected.starts_with("failed: Search failed: ")) << rejected;
  EXPECT_TRUE(rejected.ends_with("otherwise escape the metacharacters.")) << rejected;
  // A symbolic link is not followed.
  fs::create_symlink(tmp.path() / "src", tmp.path() / "link");
  // The link named link points at src; since it is not followed, lib.rs is found once, under src.
  EXPECT_EQ(names({{"type", "rust"}}), "src/lib.rs");
}

TEST_F(GrepTest, CodeMode) {
  // In a.py, `$FN(...)` matches calls to open, read and close; the constraint keeps only open and
  // read. read's call spans two lines and is shown with its line feed escaped.
  put(tmp.path() / "a.py", "x = open(path)\ny = read(f,\n  g)\nz = close(q)\n");
  put(tmp.path() / "bad.py", "open(\xff)\n");
  Json r = grep({{"pattern", "$FN(...)"},
                 {"syntax", "code"},
                 {"output_mode", "content"},
                 {"constraints", {{{"metavariable", "$FN"}, {"regex", "^(open|read)$"}}}}});
  EXPECT_EQ(r["content"], "a.py:1:5: open(path) [$FN=open]\na.py:2:5: read(f,\\n  g) [$FN=read]");
  EXPECT_EQ(r["numLines"], 2);
  EXPECT_EQ(grep({{"pattern", "$FN(...)"},
                  {"syntax", "code"},
                  {"output_mode", "count"},
                  {"constraints", {{{"metavariable", "FN"}, {"regex", "o"}}}}})["content"],
            "a.py:2");
  struct Case {
    Json args;
    std::string expected;
  } failures[] = {
      {{{"pattern", " "}},
       "failed: `pattern` is not a valid code pattern: empty pattern: provide at least one literal "
       "word, metavariable, or "
       "ellipsis. Write it as source, with `$NAME` where the code varies."},
      {{{"pattern", "$F()"}, {"constraints", {{{"metavariable", "F"}}}}},
       "failed: Each entry in `constraints` needs a `metavariable` and a `regex`. Give both, or "
       "drop the entry."},
      {{{"pattern", "$F()"}, {"constraints", {{{"metavariable", "G"}, {"regex", "x"}}}}},
       "failed: `constraints` names $G, which `pattern` does not declare. Constrain a metavariable "
       "the pattern writes."},
  };
  // Each case is a copy, so adding `syntax` does not change the table.
  for (auto c : failures) {
    c.args["syntax"] = "code";
    EXPECT_EQ(grep(c.args), c.expected);
  }
  std::string bad_regex = grep({{"pattern", "$F()"},
                                {"syntax", "code"},
                                {"constraints", {{{"metavariable", "F"}, {"regex", "("}}}}});
  EXPECT_TRUE(
      bad_regex.starts_with("failed: The `regex` for $F is not a valid regular expression: "))
      << bad_regex;
}

// Stop is requested before the call, so the handler may either finish or report cancellation; the
// test checks only that it returns and, on failure, what it says.
TEST_F(GrepTest, CancelledSearchSaysSo) {
  put(tmp.path() / "a.txt", "x");
  std::stop_source stop;
  stop.request_stop();
  ToolContext c = ctx();
  c.stop = stop.get_token();
  Event e = (*grep_tool().handler)(Json{{"pattern", "x"}}, c);
  // The search may finish before the wait looks; either way nothing hangs.
  if (e.name == "tool_call_failed") {
    EXPECT_EQ(e.data["message"], "Search cancelled: the run is ending.");
  }
}

TEST_F(GrepTest, GlobTool) {
  put(tmp.path() / "src/lib.rs", "");
  put(tmp.path() / "main.rs", "");
  put(tmp.path() / "src/deep/x.rs", "");
  put(tmp.path() / "notes.txt", "");
  fs::last_write_time(tmp.path() / "main.rs",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Unlike grep's glob filter, a glob tool pattern with no slash matches only at the top of the
  // root.
  EXPECT_EQ(call(glob_tool(), {{"pattern", "*.rs"}}), "main.rs");
  std::string all = call(glob_tool(), {{"pattern", "**/*.rs"}});
  // Results run newest first; main.rs was dated an hour back, so it comes last.
  EXPECT_TRUE(all.ends_with("\nmain.rs")) << all;  // oldest last
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
  EXPECT_EQ(call(glob_tool(), {{"pattern", "src/*/*.rs"}}), "src/deep/x.rs");
  EXPECT_EQ(call(glob_tool(), {{"pattern", "*.rs"}, {"path", "src"}}), "lib.rs");
  EXPECT_EQ(call(glob_tool(), {{"pattern", "*.none"}}), "");
  // A link back to an ancestor is walked through once, not forever.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "src/loop");
  std::string looped = call(glob_tool(), {{"pattern", "**/x.rs"}});
  EXPECT_EQ(looped, "src/deep/x.rs");
  for (int i = 0; i < 250; ++i) put(tmp.path() / "many" / ("f" + std::to_string(i) + ".c"), "");
  std::string many = call(glob_tool(), {{"pattern", "many/*.c"}});
  // 250 files match, but 199 line feeds means the answer holds 200 paths.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 199);
}

TEST_F(GrepTest, ConfinedSearchesStayInside) {
  testing::TempDir outside;
  put(outside.path() / "secret.rs", "fn secret");
  put(tmp.path() / "in.rs", "fn inside");
  // out is a link inside the working directory that leads outside it.
  fs::create_directory_symlink(outside.path(), tmp.path() / "out");
  ToolContext c = ctx();
  c.file_access = FileAccess::kWorkingDirectory;
  auto run = [&](const Tool& tool, Json args) {
    Event e = (*tool.handler)(args, c);
    return e.data.contains("output") ? e.data["output"].get<std::string>()
                                     : "failed: " + e.data["message"].get<std::string>();
  };
  EXPECT_EQ(run(glob_tool(), {{"pattern", "**/*.rs"}}), "in.rs");
  // Unconfined, the walk follows the link; the size is compared since the order of the two paths
  // depends on modification time.
  EXPECT_EQ(call(glob_tool(), {{"pattern", "**/*.rs"}}).size(),
            std::string("in.rs\nout/secret.rs").size());
  EXPECT_TRUE(run(grep_tool(), {{"pattern", "fn"}, {"path", "out"}})
                  .starts_with("failed: out is outside the working directory"));
  EXPECT_TRUE(
      run(grep_tool(), {{"pattern", "fn"}, {"path", ".."}}).starts_with("failed: .. is outside"));
  EXPECT_EQ(Json::parse(run(grep_tool(), {{"pattern", "fn"}}))["filenames"],
            Json::array({"in.rs"}));
}

// Patterns without a slash are tested against the file name, those with one against the whole
// relative path; a leading slash anchors at the root, and a leading ! admits what does not match.
TEST(GlobFilter, Translation) {
  struct Case {
    std::string_view glob, path;
    bool admitted;
  } cases[] = {
      {"*.rs", "a/b/c.rs", true},
      {"*.rs", "a/b/c.rsx", false},
      {"a/*.rs", "a/c.rs", true},
      {"a/*.rs", "a/b/c.rs", false},
      {"a/**/*.rs", "a/c.rs", true},
      {"a/**/*.rs", "a/b/d/c.rs", true},
      {"**/c.rs", "c.rs", true},
      {"a/**", "a/b/c", true},
      {"[!a]*", "b", true},
      {"[!a]*", "a", false},
      {"[a-c]?", "bz", true},
      {"\\*", "*", true},
      {"*.{js,ts}", "x.ts", true},
      {"!*.md", "x.md", false},
      {"!*.md", "x.rs", true},
      {"/src/*.c", "src/x.c", true},
      {"a+b(c).txt", "a+b(c).txt", true},
      // Punctuation that means something escaped in the regex dialect (`\<` is a word start).
      {"<*>.txt", "<x>.txt", true},
      {"a<b>*", "a<b>c", true},
      {"a<b>*", "ab", false},
      {"[~~!]x", "~x", true},
      {"[&&b]x", "&x", true},
      {"[&&b]x", "cx", false},
  };
  for (const auto& c : cases) {
    auto f = GlobFilter::compile(c.glob);
    ASSERT_TRUE(f) << c.glob;
    // The name passed to admits is the last path component.
    std::string_view name =
        c.path.substr(c.path.rfind('/') == std::string_view::npos ? 0 : c.path.rfind('/') + 1);
    EXPECT_EQ(f->admits(c.path, name), c.admitted) << c.glob << " " << c.path;
  }
  // Each of these fails to compile: unclosed class or group, nested braces, stray brace, trailing
  // backslash, reversed range.
  for (std::string_view bad : {"[abc", "{a,{b}}", "a}", "x\\", "[z-a]"})
    EXPECT_FALSE(GlobFilter::compile(bad)) << bad;
}

TEST_F(GrepTest, LiteralPrefilterKeepsEveryMatch) {
  // Patterns whose required literal lets grep skip lines; each must still find exactly the
  // lines a plain search finds, with and without case folding.
  put(tmp.path() / "t.txt",
      "x_alloc(1)\nab{2}\nabbc\nfoo]x\nq[:a:]z\nk.l\nkxl\nxabcx\nEXPORT_X\nDePrEcAtEd api\n"
      "\u212Aelvin\nLONG \u017FET\n");
  struct Case {
    std::string pattern, lines;
    bool fold = false;
  } cases[] = {
      {"[a-z]+_alloc\\(", "1"},
      {"ab{2}c", "3"},
      {"[]x]x", "4"},
      {"o]x", "4"},
      {"[[:alpha:]]:\\]z", "5"},
      {"k\\.l", "6"},
      {"k.l", "6 7"},
      {"(ab)c", "8"},
      {"EXPORT_\\w", "9"},
      {"deprecated", "10", true},
      {"DEPRECATED\\s+API", "10", true},
      {"export_x", "9", true},
      // Letters whose case partners lie outside ASCII still match them.
      {"kelvin", "11", true},
      {"long set", "12", true},
  };
  for (const auto& c : cases) {
    Json r =
        grep({{"pattern", c.pattern}, {"output_mode", "content"}, {"-n", true}, {"-i", c.fold}});
    std::string got;
    std::string content = r.is_string() ? r.get<std::string>() : r["content"].get<std::string>();
    // With -n each line reads t.txt:number:column:text, so the number sits between the first two
    // colons.
    for (std::size_t at = 0; at < content.size();) {
      std::size_t colon = content.find(':', at);
      std::size_t colon2 = content.find(':', colon + 1);
      got += (got.empty() ? "" : " ") + content.substr(colon + 1, colon2 - colon - 1);
      std::size_t nl = content.find('\n', at);
      at = nl == std::string::npos ? content.size() : nl + 1;
    }
    EXPECT_EQ(got, c.lines) << c.pattern << " -> " << content;
  }

  // Folded hits on both sides of the 64 KiB blocks the text is folded in, and one
  // straddling a block's end.
  std::string big;
  int expected = 0;
  // Hit lines, 14 bytes each, go where the size is within 36 bytes before or 40 after a multiple
  // of 65,536, so some cross a block's end, plus one wherever size % 9973 < 7; expected counts
  // every one.
  while (big.size() < 300'000) {
    bool near_edge = big.size() % 65536 > 65500 || big.size() % 65536 < 40;
    if (near_edge || big.size() % 9973 < 7) {
      big += "a NeedLE here\n";
      ++expected;
    } else {
      big += "filler line\n";
    }
  }
  put(tmp.path() / "big" / "b.txt", big);
  Json count =
      grep({{"pattern", "needle"}, {"-i", true}, {"output_mode", "count"}, {"path", "big"}});
  EXPECT_EQ(count["numMatches"], expected);
}

TEST(FileTypes, EveryNameHasGlobs) {
  auto names = file_type_names();
  // Names and aliases both count toward the 224.
  EXPECT_EQ(names.size(), 224u);  // every name and alias the tool documents
  for (const auto& n : names) {
    auto globs = file_type_globs(n);
    ASSERT_TRUE(globs) << n;
    EXPECT_FALSE((*globs)->empty()) << n;
  }
  EXPECT_TRUE(matches_any(**file_type_globs("c"), "x.h"));
  EXPECT_TRUE(matches_any(**file_type_globs("cmake"), "CMakeLists.txt"));
  EXPECT_TRUE(matches_any(**file_type_globs("py"), "x.pyi"));
}

TEST(Grapheme, LongLineCutsKeepClusters) {
  std::string s;
  for (int i = 0; i < 3; ++i) s += "e\xcc\x81";  // e + combining acute
  // Each cluster is e plus a two-byte combining accent, 3 bytes in all, so two clusters end at
  // byte 6; asking for more clusters than exist returns the whole length.
  EXPECT_EQ(grapheme_prefix(s, 2), 6u);
  EXPECT_EQ(grapheme_prefix("abc", 5), 3u);
}

}  // namespace
}  // namespace taskmill::tools
