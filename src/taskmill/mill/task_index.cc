/*
 * Encodes and decodes the binary task index. save builds one body per task with Writer (folder
 * name, three stamps, then the record's fields), frames it with its size and fingerprint after the
 * version header, and replaces the cache file. load keeps the whole file text inside the Snapshot
 * and maps each folder name to its stamps and an undecoded view of the remaining fields.
 * Snapshot::task decodes those fields only when asked, with Reader, in exactly the order save
 * wrote them. Schema sources are compiled once per distinct text and shared under a mutex.
 */
#include "taskmill/mill/task_index.h"

#include <type_traits>

#include "taskmill/base/fs.h"
#include "taskmill/base/json.h"
#include "taskmill/mill/cache_file.h"
#include "taskmill/mill/event_log.h"

namespace taskmill::task_index {

namespace {

// A file that does not start with exactly these bytes yields an empty snapshot.
constexpr std::string_view kHeader = "taskmill tasks.index 1\n";
constexpr std::uint32_t kNone = 0xffffffff;  // the length of an absent text

// Appends fixed-width little-endian numbers and length-prefixed texts.
class Writer {
 public:
  // Holds a reference, so the output string must outlive the Writer.
  explicit Writer(std::string& out) : out_(out) {}
  template <class T>
  void number(T v) {
    auto u = static_cast<std::uint64_t>(v);
    // Widens to 64 bits, then emits the low sizeof(T) bytes, least significant first: the u32
    // 0x01020304 becomes 04 03 02 01. Signed values travel as their two's-complement bytes.
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<char>(u >> (8 * i)));
  }
  void text(std::string_view s) {
    number(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void optional_text(const std::optional<std::string>& s) {
    if (s) {
      text(*s);
    } else {
      // An absent text is only the kNone marker, with no bytes after it.
      number(kNone);
    }
  }
  void optional_number(const std::optional<std::uint64_t>& v) {
    // Always 9 bytes, a presence byte and a u64 that is 0 when absent, so the layout keeps a fixed
    // width.
    number(static_cast<std::uint8_t>(v.has_value()));
    number(v.value_or(0));
  }
  void stamp(const store::FileStamp& s) {
    // 32 bytes in the order ino, size, mtime, ctime; Reader::stamp must read them in the same
    // order.
    number(s.ino);
    number(s.size);
    number(s.mtime_ns);
    number(s.ctime_ns);
  }
  // A text value as its bytes, anything else as compact JSON.
  void value(const Json& v) {
    if (v.is_string()) {
      // A one-byte tag, 's' or 'j', precedes the text so that Reader::value knows whether to parse
      // it.
      number('s');
      text(v.get_ref<const std::string&>());
    } else {
      number('j');
      text(to_compact(v));
    }
  }

 private:
  std::string& out_;
};

// Reads what Writer wrote; every read is bounded by the body, and the first one that does
// not fit makes ok() false.
class Reader {
 public:
  // Returned string_views point into the caller's buffer, not into copies.
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  std::string_view rest() const { return in_; }
  void skip(std::size_t n) {
    // Short input sets the failure flag and leaves the position unchanged.
    if (in_.size() < n) return fail_as<void>();
    in_.remove_prefix(n);
  }
  template <class T>
  T number() {
    // After a failure, later reads still return values, but ok() stays false for good, so callers
    // check it once at the end.
    if (in_.size() < sizeof(T)) return fail_as<T>();
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Going through unsigned char keeps bytes of 0x80 or more from sign-extending into the
      // higher bits.
      u |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    }
    in_.remove_prefix(sizeof(T));
    return static_cast<T>(u);
  }
  std::optional<std::string_view> optional_text() {
    auto n = number<std::uint32_t>();
    // A failed length read and an absent text both return nullopt; only ok() tells them apart.
    if (!ok_ || n == kNone) return std::nullopt;
    if (in_.size() < n) return fail_as<std::optional<std::string_view>>();
    std::string_view s = in_.substr(0, n);
    in_.remove_prefix(n);
    return s;
  }
  std::string_view text() {
    auto s = optional_text();
    // A kNone marker where a text is required is a failure.
    if (!s) return fail_as<std::string_view>();
    return *s;
  }
  std::optional<std::uint64_t> optional_number() {
    auto present = number<std::uint8_t>();
    auto v = number<std::uint64_t>();
    // Both fields are always consumed, keeping the position right. A presence byte other than 0 or
    // 1 fails.
    if (!ok_ || present > 1) return fail_as<std::optional<std::uint64_t>>();
    return present ? std::optional<std::uint64_t>(v) : std::nullopt;
  }
  store::FileStamp stamp() {
    store::FileStamp s;
    s.ino = number<std::uint64_t>();
    s.size = number<std::uint64_t>();
    s.mtime_ns = number<std::int64_t>();
    s.ctime_ns = number<std::int64_t>();
    return s;
  }
  std::optional<Json> value() {
    auto tag = number<char>();
    std::string_view s = text();
    if (!ok_) return std::nullopt;
    // Text values skip JSON parsing. Other values are parsed with the depth limit, and any tag
    // other than 's' or 'j' fails.
    if (tag == 's') return Json(std::string(s));
    if (tag != 'j') return fail_as<std::optional<Json>>();
    auto parsed = parse_json(s, kMaxRecordDepth);
    if (!parsed) return fail_as<std::optional<Json>>();
    return std::move(*parsed);
  }

 private:
  template <class T>
  T fail_as() {
    // Lets failure paths return in one statement; the void form serves skip.
    ok_ = false;
    if constexpr (!std::is_void_v<T>) return T{};
  }
  std::string_view in_;
  bool ok_ = true;
};

// Copies a view into an owned string, so the Task's fields do not point into the snapshot's
// buffer.
std::optional<std::string> owned(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

std::filesystem::path file_in(const std::filesystem::path& dir) {
  return dir / "cache" / "tasks.index";
}

const store::TaskStamps* Snapshot::stamps(std::string_view name) const {
  auto it = entries_.find(name);
  // The pointer is into the map and stays valid while the snapshot does.
  return it == entries_.end() ? nullptr : &it->second.stamps;
}

schema::SchemaRef Snapshot::schema_for(std::string_view source) const {
  {
    MutexLock lock(schemas_mutex_);
    // The lock covers only the lookup and the insertion, not the parse and compile that run
    // between them.
    if (auto it = schemas_.find(std::string(source)); it != schemas_.end()) return it->second;
  }
  auto json = parse_json(source, kMaxRecordDepth);
  if (!json) return nullptr;
  auto compiled = schema::Schema::compile(*json);
  // An unparsable or uncompilable source returns nullptr and caches nothing.
  if (!compiled) return nullptr;
  MutexLock lock(schemas_mutex_);
  // If another thread inserted the same source in the meantime, try_emplace keeps that schema and
  // returns it, so all callers share one.
  return schemas_.try_emplace(std::string(source), std::move(*compiled)).first->second;
}

std::optional<Task> Snapshot::task(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  Reader in(it->second.fields);
  Task t;
  // The id is the map key, the folder name, and is not stored again in the fields.
  t.id = std::string(name);
  auto content = in.value();
  if (!content) return std::nullopt;
  t.task = std::move(*content);
  t.label = owned(in.optional_text());
  // A failed length read also gives nullopt here; it is caught by the final ok() check.
  if (auto source = in.optional_text(); source && in.ok()) {
    t.schema = schema_for(*source);
    // A schema that does not compile makes the whole entry unusable.
    if (!t.schema) return std::nullopt;
  }
  auto status = in.number<std::uint8_t>();
  // A byte above kFailed's value is rejected rather than cast into the enum.
  if (status > static_cast<std::uint8_t>(Status::kFailed)) return std::nullopt;
  t.status = static_cast<Status>(status);
  t.reporter = std::string(in.text());
  t.assignee = owned(in.optional_text());
  t.created_at = in.number<std::uint64_t>();
  t.started_at = in.optional_number();
  t.finished_at = in.optional_number();
  t.failed_at = in.optional_number();
  // Any nonzero presence byte means a result value follows.
  if (in.number<std::uint8_t>()) {
    t.result = in.value();
    if (!t.result) return std::nullopt;
  }
  // The fields must be consumed exactly; a failed read or leftover bytes reject the entry.
  if (!in.ok() || !in.rest().empty()) return std::nullopt;
  return t;
}

std::unique_ptr<Snapshot> load(const std::filesystem::path& dir) {
  auto snapshot = std::make_unique<Snapshot>();
  auto text = fs::read_file(file_in(dir));
  // Never returns null: a missing file or a wrong header gives an empty snapshot.
  if (!text || !text->starts_with(kHeader)) return snapshot;
  // The text moves into the heap-held snapshot before any views are taken, because keys and fields
  // are string_views into text_.
  snapshot->text_ = std::move(*text);
  Reader file(std::string_view(snapshot->text_).substr(kHeader.size()));
  // A rough capacity guess of one entry per 128 bytes.
  snapshot->entries_.reserve(file.rest().size() / 128);
  // Entries up to the first that does not check out; what follows it (a torn end, a
  // length changed by hand) cannot be framed reliably and is read from the files instead.
  while (!file.rest().empty()) {
    auto size = file.number<std::uint32_t>();
    auto check = file.number<std::uint64_t>();
    // A truncated frame header, or a size larger than what remains, ends reading.
    if (!file.ok() || file.rest().size() < size) break;
    std::string_view body = file.rest().substr(0, size);
    file.skip(size);
    if (event_log::fingerprint(body) != check) break;
    Reader in(body);
    std::string_view name = in.text();
    Snapshot::Entry entry;
    entry.stamps.folder = in.stamp();
    entry.stamps.record = in.stamp();
    entry.stamps.result = in.stamp();
    // Unreadable stamps or an empty name also stop at this entry, dropping it and all that follow.
    if (!in.ok() || name.empty()) break;
    entry.fields = in.rest();
    // If a name repeats, the later entry wins.
    snapshot->entries_.insert_or_assign(name, entry);
  }
  return snapshot;
}

void save(const std::filesystem::path& dir, const std::vector<Task>& tasks,
          const std::vector<store::TaskStamps>& stamps) {
  // Lengths that disagree write nothing, and the old index stays.
  if (tasks.size() != stamps.size()) return;
  std::string out(kHeader);
  out.reserve(tasks.size() * 200);
  std::string body;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    // One body buffer is reused for every task.
    body.clear();
    Writer w(body);
    w.text(t.id);
    w.stamp(stamps[i].folder);
    w.stamp(stamps[i].record);
    w.stamp(stamps[i].result);
    w.value(t.task);
    w.optional_text(t.label);
    // The schema is stored as the compact JSON of its source and recompiled by schema_for on load.
    w.optional_text(t.schema ? std::optional<std::string>(to_compact(t.schema->source()))
                             : std::nullopt);
    w.number(static_cast<std::uint8_t>(t.status));
    w.text(t.reporter);
    w.optional_text(t.assignee);
    w.number(t.created_at);
    w.optional_number(t.started_at);
    w.optional_number(t.finished_at);
    w.optional_number(t.failed_at);
    w.number(static_cast<std::uint8_t>(t.result.has_value()));
    if (t.result) w.value(*t.result);
    // The frame is appended only after the body is complete, since both its size and its checksum
    // cover the whole body.
    Writer frame(out);
    frame.number(static_cast<std::uint32_t>(body.size()));
    frame.number(event_log::fingerprint(body));
    out += body;
  }
  // The whole file is replaced, so tasks not passed in drop out of the index.
  cache_file::replace(file_in(dir), out);
}

}  // namespace taskmill::task_index
