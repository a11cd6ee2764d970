/*
 * Converts a conversation's blocks between three forms: the provider's content blocks, the stored
 * ReplyContent variant and "type"-tagged JSON. from_block attaches a tool result's output path
 * from an id-keyed map, and to_block drops it again, along with any approval, before a block goes
 * back to a provider. content_to_json and content_from_json write and read single blocks, and
 * Reply::to_json and from_json wrap them with author and creation time. Approvals are written and
 * read only inside tool-result blocks, through file-local helpers.
 */
#include "taskmill/records/reply.h"

#include "taskmill/base/clock.h"

namespace taskmill {

namespace {
// Merges several lambdas into one visitor that holds all their call operators, so std::visit picks
// the lambda by the block's type. The deduction guide below lets Overload{...} be written without
// template arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string_view to_string(Author author) {
  switch (author) {
    case Author::kSystem:
      return "system";
    case Author::kUser:
      return "user";
    case Author::kAssistant:
      return "assistant";
  }
  // Fallback for a value outside the enumerators.
  return "user";
}

Result<Author> parse_author(std::string_view text) {
  if (text == "system") return Author::kSystem;
  if (text == "user") return Author::kUser;
  if (text == "assistant") return Author::kAssistant;
  // The error names the text and every accepted name, as in "unknown variant `robot`, expected one
  // of `system`, `user`, `assistant`".
  return fail(ErrorKind::kJson, unknown_variant(text, {"system", "user", "assistant"}));
}

std::string_view to_string(Approval::State state) {
  switch (state) {
    case Approval::State::kPending:
      return "pending";
    case Approval::State::kGranted:
      return "granted";
    case Approval::State::kStarted:
      return "started";
    case Approval::State::kDone:
      return "done";
    case Approval::State::kDenied:
      return "denied";
  }
  return "pending";
}

// Matching through to_string keeps the accepted names identical to the written ones.
Result<Approval::State> parse_approval_state(std::string_view text) {
  for (auto s : {Approval::State::kPending, Approval::State::kGranted, Approval::State::kStarted,
                 Approval::State::kDone, Approval::State::kDenied}) {
    if (to_string(s) == text) return s;
  }
  return fail(ErrorKind::kJson,
              unknown_variant(text, {"pending", "granted", "started", "done", "denied"}));
}

namespace {

// state and requested_at are always written; each optional field is written only when set, after
// them and in declaration order.
nlohmann::ordered_json approval_to_json(const Approval& a) {
  nlohmann::ordered_json j;
  j["state"] = to_string(a.state);
  j["requested_at"] = a.requested_at;
  if (a.decided_at) j["decided_at"] = *a.decided_at;
  if (a.by) j["by"] = *a.by;
  if (a.reason) j["reason"] = *a.reason;
  return j;
}

// Fields are read in order, and the first failing read is returned. An absent optional field reads
// back as none, as the pending approval in the tests shows.
Result<Approval> approval_from_json(const Json& value) {
  if (!value.is_object()) return fail(ErrorKind::kJson, invalid_type(json_kind(value), "Approval"));
  auto state = read_string(value, "state");
  if (!state) return fail(state.error());
  auto parsed = parse_approval_state(*state);
  if (!parsed) return fail(parsed.error());
  auto requested = read_u64(value, "requested_at");
  if (!requested) return fail(requested.error());
  auto decided = read_optional_u64(value, "decided_at");
  if (!decided) return fail(decided.error());
  auto by = read_optional_string(value, "by");
  if (!by) return fail(by.error());
  auto reason = read_optional_string(value, "reason");
  if (!reason) return fail(reason.error());
  return Approval{*parsed, *requested, *decided, std::move(*by), std::move(*reason)};
}

}  // namespace

// Indexes by the variant's alternative index, so this table must list tags in exactly the order of
// ReplyContent's alternatives. Reordering either one silently mislabels blocks.
std::string_view content_type(const ReplyContent& block) {
  static constexpr std::string_view kTags[] = {"text", "tool_use", "tool_result", "thinking",
                                               "redacted_thinking"};
  return kTags[block.index()];
}

// Most record block types are the provider types themselves and pass through unchanged. A provider
// tool result carries no path, so one is looked up by tool_use_id; ids missing from paths get
// none.
ReplyContent from_block(const providers::ContentBlock& block, const OutputPaths& paths) {
  return std::visit(
      Overload{
          [](const providers::TextBlock& b) -> ReplyContent { return b; },
          [](const providers::ToolUseBlock& b) -> ReplyContent { return b; },
          [&](const providers::ToolResultBlock& b) -> ReplyContent {
            content::ToolResult r{b.tool_use_id, b.content, b.succeeded, std::nullopt};
            if (auto it = paths.find(b.tool_use_id); it != paths.end()) r.path = it->second;
            return r;
          },
          [](const providers::ThinkingBlock& b) -> ReplyContent { return b; },
          [](const providers::RedactedThinkingBlock& b) -> ReplyContent { return b; },
      },
      block);
}

// Only ToolResult differs from its provider type. Its path and approval are dropped, and every
// other block is returned as it is.
providers::ContentBlock to_block(const ReplyContent& block) {
  return std::visit(Overload{
                        [](const content::ToolResult& b) -> providers::ContentBlock {
                          return providers::ToolResultBlock{b.tool_use_id, b.content, b.succeeded};
                        },
                        [](const auto& b) -> providers::ContentBlock { return b; },
                    },
                    block);
}

nlohmann::ordered_json content_to_json(const ReplyContent& block) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so setting "type" first makes the tag lead every block.
  j["type"] = content_type(block);
  std::visit(Overload{
                 [&](const content::Text& b) { j["text"] = b.text; },
                 [&](const content::ToolUse& b) {
                   j["id"] = b.id;
                   j["name"] = b.name;
                   j["input"] = b.input;
                 },
                 [&](const content::ToolResult& b) {
                   j["tool_use_id"] = b.tool_use_id;
                   j["content"] = b.content;
                   j["succeeded"] = b.succeeded;
                   // Absent path and approval produce no keys at all rather than nulls.
                   if (b.path) j["path"] = *b.path;
                   if (b.approval) j["approval"] = approval_to_json(*b.approval);
                 },
                 [&](const content::Thinking& b) {
                   j["thinking"] = b.thinking;
                   j["signature"] = b.signature;
                 },
                 [&](const content::RedactedThinking& b) { j["data"] = b.data; },
             },
             block);
  return j;
}

// Dispatches on the "type" tag. Each branch requires its own keys and returns the first read
// error.
Result<ReplyContent> content_from_json(const Json& value) {
  if (!value.is_object()) {
    return fail(ErrorKind::kJson,
                invalid_type(json_kind(value), "internally tagged enum ReplyContent"));
  }
  auto tag = read_string(value, "type");
  if (!tag) return fail(tag.error());
  const std::string& t = *tag;
  if (t == "text") {
    auto text = read_string(value, "text");
    if (!text) return fail(text.error());
    return content::Text{std::move(*text)};
  }
  if (t == "tool_use") {
    auto id = read_string(value, "id");
    if (!id) return fail(id.error());
    auto name = read_string(value, "name");
    if (!name) return fail(name.error());
    // "input" may hold any JSON value, but the key itself must be present.
    auto it = value.find("input");
    if (it == value.end()) return fail(ErrorKind::kJson, missing_field("input"));
    return content::ToolUse{std::move(*id), std::move(*name), *it};
  }
  if (t == "tool_result") {
    auto id = read_string(value, "tool_use_id");
    if (!id) return fail(id.error());
    auto text = read_string(value, "content");
    if (!text) return fail(text.error());
    auto ok = read_bool(value, "succeeded");
    if (!ok) return fail(ok.error());
    auto path = read_optional_string(value, "path");
    if (!path) return fail(path.error());
    std::optional<Approval> approval;
    // An absent or null "approval" means none; any other value must parse as a full Approval or
    // the block fails.
    if (auto a = value.find("approval"); a != value.end() && !a->is_null()) {
      auto read = approval_from_json(*a);
      if (!read) return fail(read.error());
      approval = std::move(*read);
    }
    return content::ToolResult{std::move(*id), std::move(*text), *ok, std::move(*path),
                               std::move(approval)};
  }
  if (t == "thinking") {
    auto thinking = read_string(value, "thinking");
    if (!thinking) return fail(thinking.error());
    auto signature = read_string(value, "signature");
    if (!signature) return fail(signature.error());
    return content::Thinking{std::move(*thinking), std::move(*signature)};
  }
  if (t == "redacted_thinking") {
    auto data = read_string(value, "data");
    if (!data) return fail(data.error());
    return content::RedactedThinking{std::move(*data)};
  }
  return fail(ErrorKind::kJson, unknown_variant(t, {"text", "tool_use", "tool_result", "thinking",
                                                    "redacted_thinking"}));
}

// Reply's members are content, created_at and author, in that order, matching this brace list.
Reply Reply::make(Author author, std::vector<ReplyContent> blocks) {
  return Reply{std::move(blocks), now_millis(), author};
}

Reply Reply::user_text(std::string text) {
  return make(Author::kUser, {content::Text{std::move(text)}});
}

Reply Reply::system_text(std::string text) {
  return make(Author::kSystem, {content::Text{std::move(text)}});
}

Reply Reply::assistant(const std::vector<providers::ContentBlock>& blocks) {
  std::vector<ReplyContent> converted;
  converted.reserve(blocks.size());
  // An empty map, so no tool result in an assistant reply gets an output path.
  for (const auto& b : blocks) converted.push_back(from_block(b, {}));
  return make(Author::kAssistant, std::move(converted));
}

std::optional<providers::Message> Reply::as_message() const {
  if (author == Author::kSystem) return std::nullopt;
  providers::Message m;
  // Only user and assistant remain once system is excluded, so any non-user author maps to the
  // assistant role.
  m.role = author == Author::kUser ? providers::Role::kUser : providers::Role::kAssistant;
  m.content.reserve(content.size());
  for (const auto& b : content) m.content.push_back(to_block(b));
  return m;
}

nlohmann::ordered_json Reply::to_json() const {
  nlohmann::ordered_json j;
  j["author"] = to_string(author);
  // The array is created even when there are no blocks, so "content":[] is always written, and
  // from_json requires it.
  auto& blocks = j["content"] = nlohmann::ordered_json::array();
  for (const auto& b : content) blocks.push_back(content_to_json(b));
  j["created_at"] = created_at;
  return j;
}

std::string Reply::to_json_line() const {
  // Compact output with no ASCII escaping. Invalid UTF-8 is replaced instead of throwing, so any
  // reply can be written as one line.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Checks run in order: author, then content's presence and type, then created_at, then each block.
// The first failure is the error returned.
Result<Reply> Reply::from_json(const Json& value) {
  if (!value.is_object())
    return fail(ErrorKind::kJson, invalid_type(json_kind(value), "struct Reply"));
  auto author_text = read_string(value, "author");
  if (!author_text) return fail(author_text.error());
  auto author = parse_author(*author_text);
  if (!author) return fail(author.error());
  auto it = value.find("content");
  if (it == value.end()) return fail(ErrorKind::kJson, missing_field("content"));
  if (!it->is_array()) return fail(ErrorKind::kJson, invalid_type(json_kind(*it), "a sequence"));
  auto created = read_u64(value, "created_at");
  if (!created) return fail(created.error());
  // A single bad block fails the whole reply; no partial reply is returned.
  Reply reply{{}, *created, *author};
  reply.content.reserve(it->size());
  for (const auto& b : *it) {
    auto block = content_from_json(b);
    if (!block) return fail(block.error());
    reply.content.push_back(std::move(*block));
  }
  return reply;
}

}  // namespace taskmill
