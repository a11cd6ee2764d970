// The knowledge store: a directory of Markdown pages that agents share across tasks and runs,
// one topic per page, with an in-memory index (one line per page) that the task loop appends
// to every system prompt, mirrored into `index.md` for people browsing the directory.
//
// On disk, under the store directory D:
//   D/pages/<slug>.md       one page: front matter, then the Markdown body:
//                             ---
//                             type: <kind>
//                             description: <one line>
//                             timestamp: YYYY-MM-DDTHH:MM:SSZ
//                             tags: [a, b]            (only when there are tags)
//                             ---
//                             <content>
//                           .md files elsewhere under D are pages too; "index.md" and
//                           "log.md" never are.
//   D/index.md              "* [slug](path) - description" per page; rebuilt, never read.
//   D/memory.jsonl          legacy notes ({"content", "added_at"} per line), turned into one
//                           page on open and then moved to D/memory.jsonl.migrated (or the
//                           first free "memory.jsonl.migrated.N").
//
// Every file replacement goes through fs::write_atomic, so a page or index file is always the
// old or the new text. Writers also hold an advisory lock on D itself, so stores opened on the
// same directory by several processes never interleave their file changes.
//
// Thread contract: every method may be called from any thread. The write lock serialises
// save, remove and clear across their file writes; the index lock guards the in-memory index
// and is never held during page I/O by writers or page readers. Lock order: write lock, then
// index lock. The char limit is an atomic word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"

namespace taskmill::knowledge {

class KnowledgeError {
 public:
  enum class Kind { kInvalidInput, kPageNotFound, kIo };

  // The message is the display text.
  static KnowledgeError invalid_input(std::string message);
  // "Page `slug` not found".
  static KnowledgeError page_not_found(std::string_view slug);
  // context + ": " + the I/O error's text, or the I/O error's text alone without a context.
  static KnowledgeError io(std::string_view context, const Error& io_error);

  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }
  // The core error the bindings raise: kKnowledge with the display text.
  Error to_error() const {
    return Error(ErrorKind::kKnowledge, text_, code_, os_errno_).with_reason(std::string(reason()));
  }
  // "invalid_input", "page_not_found" or "io".
  std::string_view reason() const;
  // The code and errno of the failure behind it (kNotFound for a missing page).
  ErrorCode code() const { return code_; }
  int os_errno() const { return os_errno_; }

  bool operator==(const KnowledgeError&) const = default;

 private:
  KnowledgeError(Kind kind, std::string text, ErrorCode code, int os_errno = 0)
      : kind_(kind), text_(std::move(text)), code_(code), os_errno_(os_errno) {}
  Kind kind_;
  std::string text_;
  ErrorCode code_;
  int os_errno_;
};

template <class T>
using KnowledgeResult = std::expected<T, KnowledgeError>;

inline constexpr std::string_view kDefaultKind = "Knowledge";
inline constexpr std::size_t kDefaultIndexCharLimit = 12'000;
inline constexpr std::size_t kMaxSlugLength = 60;

struct IndexEntry {
  std::string slug;
  std::string description;
  std::string path;  // relative to the store directory, "/" separators
  bool operator==(const IndexEntry&) const = default;
};

struct Page {
  std::string slug;
  std::string kind{kDefaultKind};
  std::string description;
  std::string content;
  std::vector<std::string> tags;
  bool operator==(const Page&) const = default;
};

// What a page file holds besides its slug.
struct ParsedPage {
  std::string kind;
  std::string description;
  std::vector<std::string> tags;
  std::string content;
  bool operator==(const ParsedPage&) const = default;
};

struct IndexUsage {
  std::size_t length = 0;   // bytes of the full prompt index
  std::size_t limit = 0;    // the index char limit
  std::size_t entries = 0;  // pages in the index
};

// Lower-case ASCII letters and digits with single "-" between runs, at most 60 characters
// (cut at the last "-" within them when there is one). Empty: "Slug must not be empty".
KnowledgeResult<std::string> normalize_slug(std::string_view text);
// Reads a page file's text; never fails (text without front matter is all content).
ParsedPage parse_page(std::string_view text);
// The page file text, stamped with `now_millis` as the UTC second of writing.
std::string render_page(const Page& page, std::uint64_t now_millis);
// "2025-03-07T09:05:00Z".
std::string format_timestamp(std::uint64_t millis);
// "- **slug**: description" lines joined with "\n".
std::string render_index(const std::vector<IndexEntry>& entries);
// "* [slug](path) - description" lines, each ending with "\n".
std::string render_index_file(const std::vector<IndexEntry>& entries);
// The first "# " heading of the content, or "(no summary)".
std::string extract_h1_summary(std::string_view content);
// D/pages/<slug>.md
std::filesystem::path page_path(const std::filesystem::path& dir, std::string_view slug);
// The truncation note of the prompt index.
std::string index_truncated_note(std::size_t remaining, std::string_view path);

class Knowledge;
using KnowledgeRef = std::shared_ptr<Knowledge>;

class Knowledge {
 public:
  // Creates D/pages, migrates a legacy memory.jsonl, and builds the index from the page
  // files (index.md is never read). Page files and subfolders that cannot be read are left
  // out of the index rather than failing the open. Errors: the plain I/O error.
  static KnowledgeResult<KnowledgeRef> open(std::filesystem::path directory);

  Knowledge(const Knowledge&) = delete;
  Knowledge& operator=(const Knowledge&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // The prompt index, cut to the char limit with a note pointing at index.md.
  std::string get_index() const;
  // The prompt index of every entry, never cut.
  std::string full_index() const;
  IndexUsage index_usage() const;
  std::size_t get_index_char_limit() const { return char_limit_.load(std::memory_order_relaxed); }
  void set_index_char_limit(std::size_t limit) {
    char_limit_.store(limit, std::memory_order_relaxed);
  }
  // A copy of the in-memory index.
  std::vector<IndexEntry> entries() const;

  // Deletes the .md files directly in D/pages and D/index.md; empties the index.
  KnowledgeResult<void> clear();

  // Page operations (also reachable through Pages).
  KnowledgeResult<void> save(const Page& page);
  KnowledgeResult<void> remove(std::string_view slug);
  KnowledgeResult<Page> get_page(std::string_view slug) const;
  KnowledgeResult<std::vector<Page>> get_all() const;

 private:
  Knowledge(std::filesystem::path directory, std::vector<IndexEntry> index)
      : directory_(std::move(directory)), index_(std::move(index)) {}

  void replace_index(std::vector<IndexEntry> index);

  const std::filesystem::path directory_;
  Mutex write_mutex_;  // serialises save, remove and clear; held across their file I/O
  mutable Mutex index_mutex_;
  std::vector<IndexEntry> index_ GUARDED_BY(index_mutex_);
  std::atomic<std::size_t> char_limit_{kDefaultIndexCharLimit};
};

// A handle on one store carrying the page operations; copies share the store.
class Pages {
 public:
  explicit Pages(KnowledgeRef store) : store_(std::move(store)) {}
  KnowledgeResult<void> save(const Page& page) const { return store_->save(page); }
  KnowledgeResult<void> remove(std::string_view slug) const { return store_->remove(slug); }
  KnowledgeResult<Page> get_page(std::string_view slug) const { return store_->get_page(slug); }
  KnowledgeResult<std::vector<Page>> get_all() const { return store_->get_all(); }
  const KnowledgeRef& store() const { return store_; }

 private:
  KnowledgeRef store_;
};

}  // namespace taskmill::knowledge
