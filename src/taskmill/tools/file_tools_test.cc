/*
 * Tests the file tools by calling their handlers directly against a fresh temporary directory, and
 * also tests glob_match_bytes and directory_entries. FileToolsTest supplies a ToolContext rooted
 * at that directory and flattens each returned event to "ok: <output>" or "failed: <message>", so
 * every expectation is a plain string. Those strings spell out the rendered templates word for
 * word, so changing a template means changing them too. Most tests are tables of cases run in a
 * loop, with the arguments printed on failure.
 */
#include "taskmill/tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "taskmill/tools/paths.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::tools {
namespace {

namespace fs = std::filesystem;

// Creates parents first. Binary mode keeps '\r', NUL and invalid bytes exactly as given.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileToolsTest : public ::testing::Test {
 protected:
  // A fresh directory per test, so cases never see each other's files.
  testing::TempDir tmp;
  ToolContext ctx() const {
    // Only dir is set. file_access keeps its default, which the confinement test shows does not
    // confine.
    ToolContext c;
    c.dir = tmp.path();
    return c;
  }
  // "ok: <output>" or "failed: <message>".
  std::string call(const Tool& tool, const Json& args, const ToolContext* context = nullptr) {
    // Any event other than "tool_call_finished" is read as a failure carrying "message".
    Event e = (*tool.handler)(args, context ? *context : ctx());
    if (e.name == "tool_call_finished") return "ok: " + e.data["output"].get<std::string>();
    return "failed: " + e.data["message"].get<std::string>();
  }
};

TEST_F(FileToolsTest, ReadFileSlices) {
  put(tmp.path() / "a.txt", "one\r\ntwo\nthree\n");
  put(tmp.path() / "col.txt", "0123456789\nh\xc3\xa9llo\n");
  put(tmp.path() / "bad.txt", "ok \xff end\n");
  put(tmp.path() / "empty.txt", "");
  // Traced cases: "\r\n" shows as "one", and offset 0 equals 1. Offset 9 past the end and an empty
  // file both give empty output. Column 30 on a 10-byte line gives "1:11" and nothing, while
  // column 3 inside "é" moves on to "2:4\tllo". Length without column is ignored, \xff becomes
  // U+FFFD, and a negative offset fails argument parsing.
  struct Case {
    Json args;
    std::string expected;
  } cases[] = {
      {{{"path", "a.txt"}}, "ok: 1\tone\n2\ttwo\n3\tthree"},
      {{{"path", "a.txt"}, {"offset", 0}}, "ok: 1\tone\n2\ttwo\n3\tthree"},
      {{{"path", "a.txt"}, {"offset", 2}, {"limit", 1}}, "ok: 2\ttwo"},
      {{{"path", "a.txt"}, {"offset", 9}}, "ok: "},
      {{{"path", "empty.txt"}}, "ok: "},
      {{{"path", "col.txt"}, {"column", 30}, {"limit", 1}}, "ok: 1:11\t"},
      {{{"path", "col.txt"}, {"column", 3}, {"length", 4}, {"limit", 1}}, "ok: 1:3\t2345"},
      {{{"path", "col.txt"}, {"offset", 2}, {"column", 3}},
       "ok: 2:4\tllo"},  // inside é: next character
      {{{"path", "col.txt"}, {"offset", 2}, {"length", 1}}, "ok: 2\th\xc3\xa9llo"},
      {{{"path", "bad.txt"}}, "ok: 1\tok \xef\xbf\xbd end"},
      {{{"path", "a.txt"}, {"offset", -1}},
       "failed: `read_file` could not read its arguments: invalid type: integer `-1`, expected "
       "u64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(read_file_tool(), c.args), c.expected) << c.args.dump();
}

// What a read returns is bounded whatever the file's shape: many empty lines or one long
// line stop at kMaxReadOutputBytes, with a note naming where to read on.
TEST_F(FileToolsTest, ReadFileOutputIsBounded) {
  // Three million '\n' are three million empty lines of "N\t", so the bound trips on the line
  // count, not on line width.
  put(tmp.path() / "empty_lines", std::string(3'000'000, '\n'));
  // One 2,000,000-byte line, twice the bound, followed by "b".
  put(tmp.path() / "one_line", std::string(2'000'000, 'a') + "\nb\n");
  // Mirrors the read_file_output_cut template, with format_size(1 << 20) shown as "1.0 MB".
  auto note = [](std::uint64_t next) {
    return "\n[output cut at 1.0 MB. Read on from line " + std::to_string(next) +
           " with `offset` = " + std::to_string(next) +
           "; read a long line in parts with `column` and `length`.]";
  };
  std::string out = call(read_file_tool(), {{"path", "empty_lines"}});
  ASSERT_TRUE(out.starts_with("ok: 1\t\n2\t\n3\t\n"));
  std::size_t at = out.rfind("\n[output cut");
  ASSERT_NE(at, std::string::npos);
  // at - 4 drops the "ok: " prefix. Sixteen bytes leave room for the separator and line number
  // written before the bound is checked.
  EXPECT_LE(at - 4, kMaxReadOutputBytes + 16);  // past the bound by one line's number at most
  // Takes the number of the last shown line; the note must name the one after it.
  std::size_t last_line = out.rfind('\n', at - 1) + 1;
  std::uint64_t last = std::stoull(out.substr(last_line));
  EXPECT_EQ(out.substr(at), note(last + 1));
  EXPECT_EQ(call(read_file_tool(), {{"path", "empty_lines"}, {"offset", last + 1}, {"limit", 2}}),
            "ok: " + std::to_string(last + 1) + "\t\n" + std::to_string(last + 2) + "\t");
  // Under the bound nothing is cut, even at the file's end.
  EXPECT_EQ(call(read_file_tool(), {{"path", "empty_lines"}, {"offset", 2'999'999}}),
            "ok: 2999999\t\n3000000\t");

  EXPECT_EQ(call(read_file_tool(), {{"path", "one_line"}}),
            "ok: 1\t" + std::string(kMaxReadOutputBytes - 2, 'a') + note(1));
  EXPECT_EQ(call(read_file_tool(), {{"path", "one_line"}, {"column", 1'999'999}}),
            "ok: 1:1999999\taa\n2:2\t");
}

TEST_F(FileToolsTest, ReadFileRefusals) {
  // A single NUL makes the file binary, which is a finished result, not a failure.
  put(tmp.path() / "bin", std::string("ab\0cd", 5));
  put(tmp.path() / "d/x.txt", "x");
  fs::create_directory(tmp.path() / "d/sub");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(call(read_file_tool(), {{"path", "bin"}}),
            "ok: bin is a binary file (5 bytes), not text; it cannot be read as source. Judge from "
            "the information you already have.");
  // Entries appear indented and sorted, with "/" after a directory.
  EXPECT_EQ(call(read_file_tool(), {{"path", "d"}}),
            "failed: 'd' is a directory, not a file. Read one of its entries by appending the name "
            "to the path:\n  sub/\n  x.txt");
  // A named pipe would block the read forever.
  EXPECT_EQ(call(read_file_tool(), {{"path", "fifo"}}),
            "failed: fifo could not be read: it is a named pipe, not a regular file. Check the "
            "path with `list_directory` before retrying.");
  EXPECT_EQ(call(read_file_tool(), {{"path", "/dev/zero"}}),
            "failed: /dev/zero could not be read: it is a character device, not a regular file. "
            "Check the path with `list_directory` before retrying.");
  // A missing file in an existing folder lists that folder's entries.
  EXPECT_EQ(call(read_file_tool(), {{"path", "d/nope.txt"}}),
            "failed: File does not exist: d/nope.txt. '" + (tmp.path() / "d").string() +
                "' contains:\n  sub/\n  x.txt");
  // An absolute path that is missing, but whose tail exists under the working directory, gets a
  // "Did you mean" guess.
  EXPECT_EQ(
      call(read_file_tool(), {{"path", "/nowhere/d/x.txt"}}),
      "failed: File does not exist: /nowhere/d/x.txt. Note: your current working directory is " +
          tmp.path().string() + ". Did you mean " + (tmp.path() / "d/x.txt").string() + "?");
}

TEST_F(FileToolsTest, WriteReplacesAtomicallyKeepingModeAndLinks) {
  // Writing creates the missing folders a and a/b.
  EXPECT_EQ(call(write_file_tool(), {{"path", "a/b/c.txt"}, {"content", "new"}}),
            "ok: File written: a/b/c.txt");
  EXPECT_EQ(get(tmp.path() / "a/b/c.txt"), "new");

  put(tmp.path() / "run.sh", "old");
  fs::permissions(tmp.path() / "run.sh", fs::perms(0751));
  // A relative link. Writing through it must change run.sh and leave link.sh a link.
  fs::create_symlink("run.sh", tmp.path() / "link.sh");
  EXPECT_EQ(call(write_file_tool(), {{"path", "link.sh"}, {"content", "echo hi"}}),
            "ok: File written: link.sh");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.sh"));
  EXPECT_EQ(get(tmp.path() / "run.sh"), "echo hi");
  // The old 0751 survives the replacement.
  EXPECT_EQ(static_cast<int>(fs::status(tmp.path() / "run.sh").permissions() & fs::perms::mask),
            0751);

  // A write that cannot finish leaves the old content and no temporary file behind.
  put(tmp.path() / "ro/keep.txt", "old");
  // A folder without write permission makes creating the temporary file fail.
  fs::permissions(tmp.path() / "ro", fs::perms(0555));
  // Root ignores permission bits, so this failure can be checked only for other users.
  if (::geteuid() != 0) {
    std::string out = call(write_file_tool(), {{"path", "ro/keep.txt"}, {"content", "new"}});
    EXPECT_EQ(out,
              "failed: ro/keep.txt could not be written: Permission denied (os error 13). Nothing "
              "was written.");
    EXPECT_EQ(get(tmp.path() / "ro/keep.txt"), "old");
  }
  // Permissions are restored so the listing below and the cleanup can run. One entry means no
  // temporary file was left behind.
  fs::permissions(tmp.path() / "ro", fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "ro"), fs::directory_iterator()), 1);
  // A file where a folder is needed makes create_directories fail with ENOTDIR.
  put(tmp.path() / "blocker", "file");
  EXPECT_EQ(call(write_file_tool(), {{"path", "blocker/x.txt"}, {"content", "x"}}),
            "failed: The parent directories of blocker/x.txt could not be created: Not a directory "
            "(os error 20). Nothing was written.");
}

TEST_F(FileToolsTest, EditFile) {
  // Traced cases: a unique match is replaced, and two matches are refused without replace_all but
  // both replaced with it. "aa" in "aaa" is found once, not overlapping. An empty needle inserts
  // once in an empty file, and around the 2-byte "é" at 0 and 2 but not 1. No match fails, and
  // invalid UTF-8 is refused with the file untouched.
  struct Case {
    std::string before;
    Json args;
    std::string expected, after;
  } cases[] = {
      {"a x a",
       {{"old_string", "x"}, {"new_string", "y"}},
       "ok: Edited f: replaced 1 occurrence(s)",
       "a y a"},
      {"a x a",
       {{"old_string", "a"}, {"new_string", "b"}},
       "failed: `old_string` matches 2 places in f. Extend it with the surrounding lines until it "
       "is unique, or set `replace_all` to true to change every one.",
       "a x a"},
      {"a x a",
       {{"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}},
       "ok: Edited f: replaced 2 occurrence(s)",
       "b x b"},
      {"aaa",
       {{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}},
       "ok: Edited f: replaced 1 occurrence(s)",
       "ba"},
      {"",
       {{"old_string", ""}, {"new_string", "z"}},
       "ok: Edited f: replaced 1 occurrence(s)",
       "z"},
      {"\xc3\xa9",
       {{"old_string", ""}, {"new_string", "|"}, {"replace_all", true}},
       "ok: Edited f: replaced 2 occurrence(s)",
       "|\xc3\xa9|"},
      {"abc",
       {{"old_string", "q"}, {"new_string", "z"}},
       "failed: No `old_string` match in f. Read the file and copy the text exactly, including "
       "indentation, because `edit_file` matches byte for byte.",
       "abc"},
      {"a\xff",
       {{"old_string", "a"}, {"new_string", "b"}},
       "failed: f could not be read: stream did not contain valid UTF-8. Check the path with "
       "`list_directory` before editing it.",
       "a\xff"},
  };
  // Copied so "path" can be added to each case's arguments.
  for (auto c : cases) {
    put(tmp.path() / "f", c.before);
    c.args["path"] = "f";
    EXPECT_EQ(call(edit_file_tool(), c.args), c.expected) << c.args.dump();
    // The file is checked after failures too, where it must be unchanged.
    EXPECT_EQ(get(tmp.path() / "f"), c.after) << c.args.dump();
  }
}

TEST_F(FileToolsTest, ListDirectory) {
  put(tmp.path() / "b.txt", "12345");
  put(tmp.path() / "A/inner.txt", "");
  put(tmp.path() / ".hidden", "x");
  // A link to a folder shows with "@" and is not descended into in recursive mode.
  fs::create_directory_symlink("A", tmp.path() / "lnk");
  // Names are compared byte by byte, so ".hidden" and "A" come before "b.txt".
  EXPECT_EQ(call(list_directory_tool(), Json::object()),
            "ok: .hidden  1 bytes\nA/\nb.txt  5 bytes\nlnk@");
  EXPECT_EQ(call(list_directory_tool(), {{"recursive", true}}),
            "ok: .hidden  1 bytes\nA/\nA/inner.txt  0 bytes\nb.txt  5 bytes\nlnk@");
  EXPECT_EQ(call(list_directory_tool(), {{"path", "b.txt"}}),
            "failed: Path is not a directory: b.txt. Read it with `read_file` instead.");
  // The rest of the message holds the hint, which depends on the temporary path.
  EXPECT_TRUE(call(list_directory_tool(), {{"path", "zz"}})
                  .starts_with("failed: Directory does not exist: zz. '"));
}

TEST_F(FileToolsTest, ConfinementToTheWorkingDirectory) {
  testing::TempDir outside;
  put(outside.path() / "secret.txt", "s");
  put(tmp.path() / "in.txt", "i");
  // One file link and one folder link out of the tree, tried along with "../x" and an absolute
  // path outside.
  fs::create_symlink(outside.path() / "secret.txt", tmp.path() / "escape.txt");
  fs::create_directory_symlink(outside.path(), tmp.path() / "out");
  ToolContext confined = ctx();
  confined.file_access = FileAccess::kWorkingDirectory;
  // The refusal names the canonical root, so the expected text uses it too.
  std::string root = fs::weakly_canonical(tmp.path()).string();
  auto denied = [&](std::string_view arg) {
    return "failed: " + std::string(arg) + " is outside the working directory " + root +
           ", and this agent's file tools are confined to it. Use a path inside it.";
  };
  for (std::string arg : std::vector<std::string>{"../x", "escape.txt", "out/secret.txt",
                                                  outside.path().string() + "/secret.txt"}) {
    EXPECT_EQ(call(read_file_tool(), {{"path", arg}}, &confined), denied(arg));
    EXPECT_EQ(call(write_file_tool(), {{"path", arg}, {"content", "x"}}, &confined), denied(arg));
  }
  // The refused writes left the outside file as it was.
  EXPECT_EQ(get(outside.path() / "secret.txt"), "s");
  // An absolute path is accepted when it lies inside the tree.
  EXPECT_EQ(call(read_file_tool(), {{"path", (tmp.path() / "in.txt").string()}}, &confined),
            "ok: 1\ti");
  EXPECT_EQ(call(write_file_tool(), {{"path", "new/x"}, {"content", "x"}}, &confined),
            "ok: File written: new/x");
  // Off by default: the same link reads fine.
  EXPECT_EQ(call(read_file_tool(), {{"path", "escape.txt"}}), "ok: 1\ts");
}

// A `..` after a folder that does not exist yet must not hide a link out of the tree: the
// folder would be made first and the `..` then step back to where the link is.
TEST_F(FileToolsTest, ConfinedWritesThroughMissingFoldersStayInside) {
  testing::TempDir outside;
  put(tmp.path() / "sub/deep/keep.txt", "k");
  fs::create_directory_symlink(outside.path(), tmp.path() / "out");
  // A link to a folder outside the tree that does not exist yet.
  fs::create_directory_symlink(outside.path() / "later", tmp.path() / "dangling");
  // A relative link inside the tree, used to show where a following `..` lands.
  fs::create_directory_symlink("sub/deep", tmp.path() / "inner");
  ToolContext confined = ctx();
  confined.file_access = FileAccess::kWorkingDirectory;
  std::string root = fs::weakly_canonical(tmp.path()).string();
  // Each path leaves the tree once links are followed and each `..` is applied in order.
  // "sub/nd/../../out/x" climbs back to the root and enters out, and "inner/../../../x" goes from
  // sub/deep up past the root.
  for (std::string arg :
       {"nd/../out/pwned.txt", "missing/../out/newdir/f", "a/b/../../out/x", "nd/../../x",
        "sub/nd/../../out/x", "dangling/x", "inner/../../../x", "nd/./../out/x"}) {
    EXPECT_EQ(call(write_file_tool(), {{"path", arg}, {"content", "x"}}, &confined),
              "failed: " + arg + " is outside the working directory " + root +
                  ", and this agent's file tools are confined to it. Use a path inside it.");
  }
  // Nothing was made on either side: no folder named before a `..`, nothing through a link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 0);
  // No folder named before a `..` was made, even for refused paths.
  for (const char* made : {"nd", "missing", "a", "sub/nd"})
    EXPECT_FALSE(fs::exists(tmp.path() / made)) << made;

  // Inside, a `..` applies where the kernel applies it: after a link, to the link's target.
  struct Case {
    std::string arg, lands;
  } inside_cases[] = {
      {"nd/../new.txt", "new.txt"},
      {"inner/../up.txt", "sub/up.txt"},
      {"sub/x/y/../../z.txt", "sub/z.txt"},
  };
  // "inner/../up.txt" lands in sub, because the `..` applies to the link's target sub/deep, not to
  // the folder holding the link.
  for (const auto& c : inside_cases) {
    EXPECT_EQ(call(write_file_tool(), {{"path", c.arg}, {"content", "in"}}, &confined),
              "ok: File written: " + c.arg);
    EXPECT_EQ(get(tmp.path() / c.lands), "in") << c.arg;
  }
  // Even the successful writes made no folder named before a `..`.
  EXPECT_FALSE(fs::exists(tmp.path() / "nd"));
  EXPECT_FALSE(fs::exists(tmp.path() / "sub/x"));
}

TEST(PathRoutines, GlobMatchBytesAndEntries) {
  // '*' matches the empty string and a leading dot, and "[ab]" matches its own literal text.
  struct Case {
    std::string_view pattern, text;
    bool expected;
  } cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", ".rs", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b", "xaxb", true},
      {"*a*b", "xaxbx", false},
      {"", "", true},
      {"*", "", true},
      {"a*", "b", false},
      {"[ab]", "[ab]", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match_bytes(c.pattern, c.text), c.expected) << c.pattern << " " << c.text;
  testing::TempDir tmp;
  // Zero-padded names make byte order equal numeric order, from f000 to f104.
  for (int i = 0; i < 105; ++i)
    put(tmp.path() / ("f" +
                      std::string(i < 10    ? "00"
                                  : i < 100 ? "0"
                                            : "") +
                      std::to_string(i)),
        "");
  auto listing = directory_entries(tmp.path());
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->starts_with("f000\n  f001"));
  // directory_entries shows the first 100 names, joined by a newline and two spaces, then counts
  // the 5 left over.
  EXPECT_TRUE(listing->ends_with("f099\n  \u2026 and 5 more"));
}

}  // namespace
}  // namespace taskmill::tools
