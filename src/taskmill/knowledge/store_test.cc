/*
 * Checks the knowledge store in layers: the free functions for slugs, page text and index text
 * first, then whole stores opened on temporary directories. Each store test opens a directory
 * through `open_store`, builds pages with the `page` helper and inspects both the in-memory
 * entries and the files under the directory. Failure cases are produced by reshaping the directory
 * between calls, for example replacing `pages` with a file or `index.md` with a folder. The last
 * tests run several threads, and then several forked processes, against one directory to check
 * that the page files and `index.md` stay whole.
 */
#include "taskmill/knowledge/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "taskmill/base/fs.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::knowledge {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

void write(const stdfs::path& p, const std::string& text) { testing::write_file(p, text); }

std::string read(const stdfs::path& p) { return *fs::read_file(p); }

// Records a non-fatal failure with the error text when the open fails and hands back nullptr, so
// the test goes on to its next check.
KnowledgeRef open_store(const stdfs::path& dir) {
  auto store = Knowledge::open(dir);
  EXPECT_TRUE(store) << store.error().display();
  return store ? *store : nullptr;
}

// The parameters run slug, description, content, kind, tags, which is not the field order of
// `Page` (kind comes second there), so the body below reorders them.
Page page(std::string slug, std::string description, std::string content,
          std::string kind = "Knowledge", std::vector<std::string> tags = {}) {
  return Page{std::move(slug), std::move(kind), std::move(description), std::move(content),
              std::move(tags)};
}

std::vector<std::string> slugs(const Knowledge& store) {
  std::vector<std::string> out;
  for (const auto& e : store.entries()) out.push_back(e.slug);
  return out;
}

// The front matter with its timestamp line replaced, for comparing rendered pages.
std::string without_timestamp(std::string text) {
  auto at = text.find("timestamp: ");
  if (at == std::string::npos) return text;
  auto end = text.find('\n', at);
  return text.replace(at, end - at, "timestamp: T");
}

TEST(Slug, Normalisation) {
  struct Case {
    std::string input;
    std::string expected;  // "!" + error text for a refusal
  };
  // Seventy letters with no "-" are cut hard at 60.
  std::string seventy(70, 'a');
  // Each "abcd-" unit takes 5 characters, so the twelfth "abcd" ends at index 58 and the dash at
  // index 59 is the last one in the first 60 characters. Cutting there leaves 59 characters, which
  // is `twelve`.
  std::string words;  // thirteen "abcd" joined by "-": 64 characters
  for (int i = 0; i < 13; ++i) words += (i ? "-" : "") + std::string("abcd");
  std::string twelve = words.substr(0, 59);
  // Non-ASCII letters are dropped rather than transliterated ("Über" becomes "ber"). Text with
  // only separators or only non-ASCII letters normalises to nothing and is refused. Sixty "b"
  // followed by "-c" has no "-" within its first 60 characters, so it is cut hard.
  const Case cases[] = {
      {"pkg/utils.py", "pkg-utils-py"},
      {"  --Hello,  World!--", "hello-world"},
      {"Über", "ber"},
      {"Deployment Config", "deployment-config"},
      {"deployment_config", "deployment-config"},
      {"deployment-config", "deployment-config"},
      {"A__B..C", "a-b-c"},
      {"日本語 notes", "notes"},
      {seventy, std::string(60, 'a')},
      {words, twelve},
      {std::string(60, 'b') + "-c", std::string(60, 'b')},
      {"", "!Slug must not be empty"},
      {"--- ...", "!Slug must not be empty"},
      {"日本", "!Slug must not be empty"},
  };
  for (const auto& c : cases) {
    auto got = normalize_slug(c.input);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().display(), c.expected.substr(1)) << c.input;
      EXPECT_EQ(got.error().kind(), KnowledgeError::Kind::kInvalidInput);
    } else {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, c.expected) << c.input;
    }
  }
  EXPECT_EQ(twelve.size(), 59u);
}

TEST(PageFormat, Parse) {
  struct Case {
    std::string text;
    ParsedPage expected;
  };
  // A leading blank line before the opening "---" is still front matter. Empty tag items are
  // dropped and the rest are trimmed. An indented "---" is not a delimiter, so the unclosed case
  // is read as plain content.
  const Case cases[] = {
      {"---\ntype: Fact\ndescription: How it deploys\ntimestamp: 2025-03-07T09:05:00Z\n---\nbody\n",
       {"Fact", "How it deploys", {}, "body\n"}},
      {"  \n---\ndescription: d\ntags: [a, b ,, c]\n---\nx",
       {"Knowledge", "d", {"a", "b", "c"}, "x"}},
      // No front matter: the whole text as read is the content.
      {"# Title\nbody", {"Knowledge", "", {}, "# Title\nbody"}},
      {"  ---\ndescription: never closed\n",
       {"Knowledge", "", {}, "  ---\ndescription: never closed\n"}},
      // summary: shares description's slot, the last one wins; CRLF lines; empty kind.
      {"---\r\ndescription: first\r\nsummary:  second \r\ntype:\r\n---\r\nc",
       {"Knowledge", "second", {}, "\r\nc"}},
      // Keys are case-sensitive and need the colon right after them.
      {"---\nType: X\ndescription : y\ntags: [[x]]\n---\n", {"Knowledge", "", {"x"}, ""}},
      {"---\n---\n---\nbody", {"Knowledge", "", {}, "---\nbody"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_page(c.text), c.expected) << c.text;
}

TEST(PageFormat, RenderAndTimestamp) {
  // Milliseconds are floored to the second (…400999 gives :00). The third case lands on a leap
  // day.
  EXPECT_EQ(format_timestamp(1741338300000), "2025-03-07T09:05:00Z");
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(951782400999), "2000-02-29T00:00:00Z");
  // The renderer always appends one line feed to the content, so empty content ends the file with
  // "---\n\n". The tags line appears only for a non-empty tag list.
  EXPECT_EQ(render_page(page("s", "d", "body"), 1741338300000),
            "---\ntype: Knowledge\ndescription: d\ntimestamp: 2025-03-07T09:05:00Z\n---\nbody\n");
  EXPECT_EQ(
      render_page(page("s", "d", "", "Fact", {"a", "b c"}), 0),
      "---\ntype: Fact\ndescription: d\ntimestamp: 1970-01-01T00:00:00Z\ntags: [a, b c]\n---\n\n");
  // Parsing what was rendered gives the page back, the content one line feed longer.
  Page p = page("s", "a description", "# Head\n\ntext", "Fact", {"x", "y"});
  EXPECT_EQ(parse_page(render_page(p, 5)),
            (ParsedPage{"Fact", "a description", {"x", "y"}, "# Head\n\ntext\n"}));
}

TEST(PageFormat, IndexTextsAndSummary) {
  std::vector<IndexEntry> entries = {{"a", "first", "pages/a.md"}, {"sub-b", "second", "sub/b.md"}};
  // The prompt form joins lines without a final line feed, while the file form ends every line
  // with one.
  EXPECT_EQ(render_index(entries), "- **a**: first\n- **sub-b**: second");
  EXPECT_EQ(render_index_file(entries),
            "* [a](pages/a.md) - first\n* [sub-b](sub/b.md) - second\n");
  EXPECT_EQ(render_index({}), "");
  EXPECT_EQ(render_index_file({}), "");
  // A heading may be indented and is trimmed, but "#not" without a space and "## Sub" do not
  // count. The first match wins over "# Second".
  EXPECT_EQ(extract_h1_summary("intro\n  #not\n  # The Title  \n# Second"), "The Title");
  EXPECT_EQ(extract_h1_summary("## Sub\nno heading"), "(no summary)");
  // The note switches between singular and plural on the count.
  EXPECT_EQ(index_truncated_note(1, "/x/index.md"),
            "1 more page is not listed. Read the full index at /x/index.md.");
  EXPECT_EQ(index_truncated_note(3, "i.md"),
            "3 more pages are not listed. Read the full index at i.md.");
}

TEST(KnowledgeStore, OpenEmptyDirectory) {
  TempDir tmp;
  // The store directory itself does not exist yet. Open creates it along with `pages`, and with
  // nothing to migrate it writes no `index.md`.
  auto store = open_store(tmp.path() / "k");
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "k/pages"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "k/index.md"));
  EXPECT_EQ(store->get_index(), "");
  EXPECT_EQ(store->get_index_char_limit(), 12000u);
  auto usage = store->index_usage();
  EXPECT_EQ(usage.length, 0u);
  EXPECT_EQ(usage.entries, 0u);
}

TEST(KnowledgeStore, SaveReadRemove) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  // The slug is normalised, the description trimmed, and a blank kind falls back to the default
  // kind. The content gains the trailing line feed that the renderer adds.
  ASSERT_TRUE(store->save(
      page("Pkg/Utils.py", "  Helpers of the package  ", "# Utils\nbody", " ", {"py"})));
  EXPECT_EQ(without_timestamp(read(tmp.path() / "pages/pkg-utils-py.md")),
            "---\ntype: Knowledge\ndescription: Helpers of the package\ntimestamp: T\ntags: "
            "[py]\n---\n# Utils\nbody\n");
  EXPECT_EQ(read(tmp.path() / "index.md"),
            "* [pkg-utils-py](pages/pkg-utils-py.md) - Helpers of the package\n");
  // Lookups normalise the slug too, so spaces and case do not matter.
  auto got = store->get_page("pkg utils py");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            page("pkg-utils-py", "Helpers of the package", "# Utils\nbody\n", "Knowledge", {"py"}));

  // A second save keeps the first position and rewrites the file.
  ASSERT_TRUE(store->save(page("b", "B", "b")));
  ASSERT_TRUE(store->save(page("PKG utils py", "Changed", "new")));
  EXPECT_EQ(slugs(*store), (std::vector<std::string>{"pkg-utils-py", "b"}));
  EXPECT_EQ(store->get_page("pkg-utils-py")->content, "new\n");
  // `full_index` reflects the new description while the entry keeps its first position.
  EXPECT_EQ(store->full_index(), "- **pkg-utils-py**: Changed\n- **b**: B");
  auto all = store->get_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // Removing a page whose file is already gone succeeds and rewrites the index.
  stdfs::remove(tmp.path() / "pages/b.md");
  // "B" normalises to "b", so the entry is found even though its file was deleted by hand.
  ASSERT_TRUE(store->remove("B"));
  EXPECT_EQ(read(tmp.path() / "index.md"), "* [pkg-utils-py](pages/pkg-utils-py.md) - Changed\n");
  ASSERT_TRUE(store->remove("pkg-utils-py"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "pages/pkg-utils-py.md"));
  EXPECT_EQ(read(tmp.path() / "index.md"), "");
  EXPECT_EQ(store->entries().size(), 0u);

  // A page file placed by hand is readable before the next open.
  write(tmp.path() / "pages/by-hand.md", "plain");
  // `get_page` reads the file named by the slug directly, so a file not in the index is still
  // found. Text without front matter becomes content unchanged, with no line feed added.
  EXPECT_EQ(store->get_page("By Hand")->content, "plain");
}

TEST(KnowledgeStore, Refusals) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->save(page("keep", "Kept", "k")));
  struct Case {
    Page page;
    std::string error;
  };
  // The slug ".." normalises to nothing. U+2028 counts as a line break as well as CR and LF. Each
  // refusal comes before any file is written, which the checks after the loop rely on.
  const Case cases[] = {
      {page("..", "d", "c"), "Slug must not be empty"},
      {page("s", " \t ", "c"), "Description must not be empty"},
      {page("s", "d", " \n "), "Content must not be empty"},
      // A line break in a front-matter value would split its line and inject text into
      // every system prompt through the index.
      {page("s", "one\ntype: Evil", "c"), "Description must not contain a line break"},
      {page("s", "one\rtwo", "c"), "Description must not contain a line break"},
      {page("s", "one\u2028two", "c"), "Description must not contain a line break"},
      {page("s", "d", "c", "Fact\n---"), "Kind must not contain a line break"},
      {page("s", "d", "c", "Fact", {"ok", "bad\ntag"}), "Tag must not contain a line break"},
  };
  for (const auto& c : cases) {
    auto r = store->save(c.page);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(r.error().kind(), KnowledgeError::Kind::kInvalidInput);
  }
  EXPECT_FALSE(stdfs::exists(tmp.path() / "pages/s.md"));
  EXPECT_EQ(slugs(*store), std::vector<std::string>{"keep"});

  auto missing = store->get_page("Nope Here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Page `nope-here` not found");
  EXPECT_EQ(missing.error().kind(), KnowledgeError::Kind::kPageNotFound);
  // The slug in the message is the normalised one.
  EXPECT_EQ(store->remove("x").error().display(), "Page `x` not found");

  // An unreadable page file is an I/O error with its context.
  write(tmp.path() / "pages/bad.md", "\xff\xfe");
  auto bad = store->get_page("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), KnowledgeError::Kind::kIo);
  EXPECT_TRUE(bad.error().display().starts_with("Failed to read page `bad`: "))
      << bad.error().display();
}

TEST(KnowledgeStore, WriteFailuresLeaveTheIndexAlone) {
  TempDir tmp;
  const auto& d = tmp.path();
  auto store = open_store(d);
  ASSERT_TRUE(store->save(page("a", "A", "a")));
  // pages/ turned into a file: the page cannot be written.
  stdfs::rename(d / "pages", d / "pages.bak");
  write(d / "pages", "in the way");
  auto r = store->save(page("b", "B", "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KnowledgeError::Kind::kIo);
  EXPECT_TRUE(r.error().display().starts_with("Failed to write page: ")) << r.error().display();
  EXPECT_EQ(slugs(*store), std::vector<std::string>{"a"});
  stdfs::remove(d / "pages");
  stdfs::rename(d / "pages.bak", d / "pages");

  // index.md turned into a directory: the page stays written, the index is unchanged.
  stdfs::remove(d / "index.md");
  // A non-empty folder at `index.md` makes the index write fail after the page file is written.
  // The in-memory entries are only replaced once that write succeeds, so "c" stays out of them.
  stdfs::create_directories(d / "index.md/x");
  r = store->save(page("c", "C", "c"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Failed to write index: ")) << r.error().display();
  EXPECT_TRUE(stdfs::exists(d / "pages/c.md"));
  EXPECT_EQ(slugs(*store), std::vector<std::string>{"a"});
  r = store->remove("a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Failed to write index: ")) << r.error().display();
  EXPECT_EQ(slugs(*store), std::vector<std::string>{"a"});
  // `clear` stops at removing `index.md` and reports that step.
  auto cleared = store->clear();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().display().starts_with("Failed to remove index: "))
      << cleared.error().display();
}

TEST(KnowledgeStore, IndexTruncation) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  std::string long_text(100, 'x');
  ASSERT_TRUE(store->save(page("alpha", "First " + long_text, "a")));
  ASSERT_TRUE(store->save(page("beta", "Second " + long_text, "b")));
  std::string line1 = "- **alpha**: First " + long_text;
  std::string line2 = "- **beta**: Second " + long_text;
  std::string full = line1 + "\n" + line2;
  // Under the default limit of 12000 bytes both lines fit, joined by one line feed.
  EXPECT_EQ(store->get_index(), full);
  // The truncation note names `index.md` under the canonical store path, so the expected notes are
  // built from `stdfs::canonical`.
  std::string path = (stdfs::canonical(tmp.path()) / "index.md").string();
  std::string note1 = index_truncated_note(1, path);
  std::string note2 = index_truncated_note(2, path);

  // A limit equal to the full length still fits it, so the comparison is not strict.
  store->set_index_char_limit(full.size());
  EXPECT_EQ(store->get_index(), full);

  // With a zero limit, no line fits and only the note for both pages remains.
  store->set_index_char_limit(0);
  EXPECT_EQ(store->get_index(),
            "2 more pages are not listed. Read the full index at " + path + ".");
  EXPECT_EQ(store->full_index(), full);

  // The budget starts at the first note's length + 1 and takes each kept line + 1.
  store->set_index_char_limit(note2.size() + 1 + line1.size() + 1);
  ASSERT_LT(store->get_index_char_limit(), full.size());
  EXPECT_EQ(store->get_index(), line1 + "\n\n" + note1);
  // This limit is one byte less than the previous one. The budget left after `note2.size() + 1` is
  // then `line1.size()`, one short of `line1.size() + 1`, so no line is kept.
  store->set_index_char_limit(note2.size() + line1.size() + 1);
  EXPECT_EQ(store->get_index(), note2);

  ASSERT_TRUE(store->remove("beta"));
  store->set_index_char_limit(0);
  EXPECT_EQ(store->get_index(), "1 more page is not listed. Read the full index at " + path + ".");
}

TEST(KnowledgeStore, OpenIndexesEveryPageFile) {
  TempDir tmp;
  const auto& d = tmp.path();
  // Open indexes Markdown files in `pages` by their file name and those elsewhere by their path.
  // "notes/Sub Topic.md" becomes "notes-sub-topic". Descriptions come from front matter, else from
  // the first "# " heading, else "(no summary)".
  write(d / "pages/zeta.md", "---\ndescription: Last one\n---\nz");
  write(d / "pages/Deploy Config.md", "# Deploying\nsteps");
  write(d / "notes/Sub Topic.md", "no heading");
  // None of these becomes an entry: `index.md` and `log.md` by name, a .txt file by extension, and
  // ".md" because its name normalises to an empty slug.
  write(d / "pages/index.md", "not a page");
  write(d / "log.md", "not a page");
  write(d / "pages/readme.txt", "not markdown");
  write(d / "pages/.md", "no name");
  // This stale `index.md` is overwritten by the rebuilt one and its ghost entry never appears.
  write(d / "index.md", "* [ghost](pages/ghost.md) - never read\n");
  // The mend: an unreadable or non-UTF-8 file is skipped instead of failing the open.
  write(d / "pages/binary.md", "\xc3\x28 not utf-8");
  auto store = open_store(d);
  // Entries come out ordered by slug, not by directory walk order. Each path keeps the file's real
  // name with its spaces and case.
  EXPECT_EQ(store->entries(), (std::vector<IndexEntry>{
                                  {"deploy-config", "Deploying", "pages/Deploy Config.md"},
                                  {"notes-sub-topic", "(no summary)", "notes/Sub Topic.md"},
                                  {"zeta", "Last one", "pages/zeta.md"},
                              }));
  EXPECT_EQ(read(d / "index.md"),
            "* [deploy-config](pages/Deploy Config.md) - Deploying\n"
            "* [notes-sub-topic](notes/Sub Topic.md) - (no summary)\n"
            "* [zeta](pages/zeta.md) - Last one\n");

  // A process running as root ignores permission bits, so the unreadable-file cases cannot be set
  // up and are skipped. The modes are restored before the assertion so the temporary directory can
  // still be deleted.
  if (::geteuid() != 0) {
    write(d / "locked/secret.md", "x");
    ::chmod((d / "pages/zeta.md").c_str(), 0);
    ::chmod((d / "locked").c_str(), 0);
    auto again = open_store(d);
    ::chmod((d / "pages/zeta.md").c_str(), 0644);
    ::chmod((d / "locked").c_str(), 0755);
    EXPECT_EQ(slugs(*again), (std::vector<std::string>{"deploy-config", "notes-sub-topic"}));
  }
}

TEST(KnowledgeStore, SavingAPageKeptOutsidePagesRewritesThatFile) {
  // The mend: an indexed page living elsewhere under D is rewritten where it is, so no older
  // copy can win the slug back at the next open.
  TempDir tmp;
  const auto& d = tmp.path();
  // Both files are indexed at open under slugs that differ from their file names. Saving under
  // those slugs must rewrite the indexed path instead of creating `pages/<slug>.md`.
  write(d / "a/x.md", "---\ndescription: old\n---\nold body");
  write(d / "pages/Mixed Case.md", "---\ndescription: old too\n---\nold");
  auto store = open_store(d);
  ASSERT_TRUE(store->save(page("a x", "new", "new body")));
  ASSERT_TRUE(store->save(page("mixed-case", "newer", "fresh")));
  EXPECT_FALSE(stdfs::exists(d / "pages/a-x.md"));
  EXPECT_FALSE(stdfs::exists(d / "pages/mixed-case.md"));
  EXPECT_EQ(read(d / "index.md"),
            "* [a-x](a/x.md) - new\n* [mixed-case](pages/Mixed Case.md) - newer\n");

  auto reopened = open_store(d);
  EXPECT_EQ(reopened->get_page("a-x")->content, "new body\n");
  EXPECT_EQ(reopened->get_page("mixed-case")->content, "fresh\n");

  // `remove` also deletes the file at the indexed path outside `pages`.
  ASSERT_TRUE(reopened->remove("a-x"));
  EXPECT_FALSE(stdfs::exists(d / "a/x.md"));
}

TEST(KnowledgeStore, ClearKeepsSubfolderPages) {
  TempDir tmp;
  const auto& d = tmp.path();
  // `clear` only deletes .md files directly in `pages`. The nested page survives and, once
  // reopened, is indexed as "sub-x", its path taken relative to `pages`.
  write(d / "pages/sub/x.md", "# X");
  write(d / "pages/keep.txt", "other file");
  auto store = open_store(d);
  ASSERT_TRUE(store->save(page("a", "A", "a")));
  ASSERT_TRUE(store->clear());
  EXPECT_EQ(store->get_index(), "");
  EXPECT_FALSE(stdfs::exists(d / "pages/a.md"));
  EXPECT_FALSE(stdfs::exists(d / "index.md"));
  EXPECT_TRUE(stdfs::exists(d / "pages/sub/x.md"));
  EXPECT_TRUE(stdfs::exists(d / "pages/keep.txt"));
  EXPECT_EQ(slugs(*open_store(d)), std::vector<std::string>{"sub-x"});
}

TEST(KnowledgeStore, MigratesLegacyNotes) {
  TempDir tmp;
  const auto& d = tmp.path();
  // Only lines with non-empty "content" and an "added_at" count. Extra keys are allowed and
  // surrounding blanks and CR are trimmed. That leaves two notes, which the description counts.
  write(d / "memory.jsonl",
        "{\"content\": \"Use port 8080\", \"added_at\": 1, \"extra\": true}\n"
        "not json\n"
        "\n"
        "{\"content\": \"\", \"added_at\": 2}\n"
        "{\"content\": \"no time\"}\n"
        "  {\"content\": \"Deploy on Fridays\", \"added_at\": 3}  \r\n");
  write(d / "pages/existing.md", "# Existing");
  auto store = open_store(d);
  std::string description = "Migrated from memory.jsonl (2 entries)";
  EXPECT_EQ(store->entries(),
            (std::vector<IndexEntry>{{"legacy-notes", description, "pages/legacy-notes.md"}}));
  EXPECT_EQ(read(d / "index.md"),
            "* [legacy-notes](pages/legacy-notes.md) - " + description + "\n");
  EXPECT_EQ(store->get_page("legacy-notes")->content,
            "# Legacy Notes\n\n- Use port 8080\n- Deploy on Fridays\n");
  EXPECT_FALSE(stdfs::exists(d / "memory.jsonl"));
  EXPECT_TRUE(stdfs::exists(d / "memory.jsonl.migrated"));

  EXPECT_EQ(slugs(*open_store(d)), (std::vector<std::string>{"existing", "legacy-notes"}));

  // The mend: a second legacy file neither overwrites the migrated page nor the earlier
  // moved-aside file; each takes the next free name.
  write(d / "memory.jsonl", "{\"content\": \"later\", \"added_at\": 9}\n");
  auto second = open_store(d);
  EXPECT_EQ(slugs(*second), std::vector<std::string>{"legacy-notes-2"});
  EXPECT_EQ(second->get_page("legacy-notes")->content,
            "# Legacy Notes\n\n- Use port 8080\n- Deploy on Fridays\n");
  EXPECT_EQ(second->get_page("legacy-notes-2")->content, "# Legacy Notes\n\n- later\n");
  EXPECT_TRUE(stdfs::exists(d / "memory.jsonl.migrated"));
  EXPECT_EQ(read(d / "memory.jsonl.migrated.2"), "{\"content\": \"later\", \"added_at\": 9}\n");

  // No usable note: an empty index and an empty index file, and the file still moves aside.
  write(d / "memory.jsonl", "garbage\n");
  auto third = open_store(d);
  EXPECT_TRUE(third->entries().empty());
  EXPECT_EQ(read(d / "index.md"), "");
  EXPECT_TRUE(stdfs::exists(d / "memory.jsonl.migrated.3"));
}

TEST(KnowledgeStore, ConcurrentWritersInOneProcess) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  std::vector<std::thread> threads;
  // Each thread saves 25 pages and removes those with i = 0, 5, 10, 15, 20. That leaves 4 × 20 =
  // 80 pages, in memory and after a reopen.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string slug = "t" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(store->save(page(slug, "page " + slug, "body " + slug)));
        (void)store->get_index();
        if (i % 5 == 0) {
          ASSERT_TRUE(store->remove(slug));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->entries().size(), 80u);
  // The last index write under the write lock must match the in-memory entries exactly.
  EXPECT_EQ(read(tmp.path() / "index.md"), render_index_file(store->entries()));
  EXPECT_EQ(open_store(tmp.path())->entries().size(), 80u);
}

TEST(KnowledgeStore, SeveralProcessesNeverTearPagesOrIndex) {
  TempDir tmp;
  const auto& d = tmp.path();
  // Every child races to migrate this one legacy file on open; the checks after the wait expect it
  // moved aside once, with no ".2" copy.
  write(d / "memory.jsonl", "{\"content\": \"once\", \"added_at\": 1}\n");
  constexpr int kChildren = 4;
  constexpr int kPages = 20;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own store (racing the migration) and rewrites shared pages.
      auto store = Knowledge::open(d);
      if (!store) ::_exit(2);
      for (int i = 0; i < kPages; ++i) {
        // The body length differs for each child and iteration, and its letter identifies the
        // child. A torn write would mix letters or split a body from its front matter.
        std::string body(2000 + c * 100 + i, static_cast<char>('a' + c));
        if (!(*store)->save(
                page("shared-" + std::to_string(i % 5), "from child " + std::to_string(c), body)))
          ::_exit(3);
        if (!(*store)->save(page("own-" + std::to_string(c) + "-" + std::to_string(i), "own", "x")))
          ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The legacy file was migrated exactly once.
  EXPECT_FALSE(stdfs::exists(d / "memory.jsonl"));
  EXPECT_TRUE(stdfs::exists(d / "memory.jsonl.migrated"));
  EXPECT_FALSE(stdfs::exists(d / "memory.jsonl.migrated.2"));

  // Every page file is whole: one child's body, all of one letter, with its front matter.
  auto store = open_store(d);
  // Five shared slugs, 4 × 20 own pages and the one migrated legacy page give 86 entries.
  EXPECT_EQ(store->entries().size(), 5u + kChildren * kPages + 1);
  for (int i = 0; i < 5; ++i) {
    auto p = store->get_page("shared-" + std::to_string(i));
    ASSERT_TRUE(p);
    // Drops the line feed the renderer adds after the body.
    std::string body = p->content.substr(0, p->content.size() - 1);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
    // The description written with a body must name the same child, so the page was replaced as a
    // whole.
    EXPECT_EQ(p->description, "from child " + std::to_string(body[0] - 'a'));
  }
  // The index file is a whole rendering: every line well formed, ending with a line feed.
  std::string index = read(d / "index.md");
  ASSERT_TRUE(index.ends_with("\n"));
  fs::for_each_line(index, [](std::string_view line) {
    if (line.empty()) return;
    EXPECT_TRUE(line.starts_with("* [") && line.find("](pages/") != std::string_view::npos) << line;
  });
  // Any file starting with "." left in `pages` is treated as a leftover temporary from a
  // replacement.
  for (const auto& e : stdfs::directory_iterator(d / "pages")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("."))
        << "temporary file left: " << e.path();
  }
}

TEST(KnowledgeStore, OpenFailsWhenTheDirectoryCannotBeCreated) {
  TempDir tmp;
  write(tmp.path() / "file", "x");
  // The parent path component is a regular file, so creating the store directory fails with the
  // plain I/O error text and no context prefix.
  auto store = Knowledge::open(tmp.path() / "file" / "k");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), KnowledgeError::Kind::kIo);
  EXPECT_EQ(store.error().display(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace taskmill::knowledge
