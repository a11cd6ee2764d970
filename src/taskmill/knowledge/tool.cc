/*
 * Builds the `knowledge` tool, whose handler turns one JSON argument object into one operation on
 * a shared Knowledge store. Each call first runs decode, which reads only the fields the chosen
 * action needs. Then handle calls save, get_page, remove or full_index and returns a finished or
 * failed tool event. After the store call, handle emits one knowledge event through the context's
 * Mill, or a knowledge_failed event whose kind comes from the store error. Arguments that fail to
 * decode emit no event at all. The schema demands the same fields per action that decode reads.
 */
#include "taskmill/knowledge/tool.h"

#include <cstdlib>

#include "taskmill/base/json.h"
#include "taskmill/mill/mill.h"

namespace taskmill::knowledge {

namespace {

// Tool description handed to the model as is; the declaration test pins its first and last lines,
// so editing either end breaks that test.
constexpr std::string_view kDescription =
    R"(Read or write pages in your knowledge: durable facts shared across tasks and agents, injected into every task's system prompt. The store is an Indexed Page Format (IPF) bundle. `write` creates or replaces a whole page, `read` loads one body, `list` shows every page with its one-line description.

- Save a durable fact later tasks need; one topic per page, with a descriptive slug (`deployment-config`, `pkg-utils-py`).
- `description` is a one-sentence index line under 80 chars. Cross-link pages with `[text](/pages/slug.md)`.
- `write` overwrites the page and requires `slug`, `description`, and `content`: omitting any is the most common error. Read first if you mean to append.
- Only `read` a slug you have seen listed, whether in your knowledge or in the index file it points at: an unseen slug does not exist and the call fails.
- `remove` is a rarely needed cleanup for a page that turned out wrong. Prefer `write` to correct it in place, since removing it takes the page from every other agent too.

## When NOT to use

- Task progress or TODOs: those belong on tasks.
- A new page per tiny fact: consolidate related facts.
)";

// JSON Schema for the arguments; its allOf rules require slug for read and remove, and slug,
// description and content for write, matching what decode checks.
constexpr std::string_view kSchema = R"({
  "type": "object",
  "properties": {
    "action": {
      "type": "string",
      "enum": [
        "write",
        "read",
        "remove",
        "list"
      ],
      "description": "The operation to perform. 'write' creates or replaces a page (requires slug + description + content). 'read' returns the full page body (requires slug; only valid for slugs in the index). 'list' returns the current index. 'remove' deletes a page (requires slug); rarely needed, prefer 'write' to correct a page."
    },
    "slug": {
      "type": "string",
      "description": "Page identifier (lowercase, hyphens, max 60 chars). Required for write, read, and remove; omitting it returns an error. For file paths, replace dots and slashes with hyphens (e.g. pkg/utils.py \u2192 pkg-utils-py)."
    },
    "description": {
      "type": "string",
      "description": "One-line index entry shown in the knowledge index. Required for write. Keep under 80 chars."
    },
    "content": {
      "type": "string",
      "description": "Full page body in markdown. Required for write. Cross-link other pages with [text](/pages/slug.md)."
    }
  },
  "required": [
    "action"
  ],
  "allOf": [
    {
      "if": {
        "required": ["action"],
        "properties": { "action": { "const": "write" } }
      },
      "then": { "required": ["slug", "description", "content"] }
    },
    {
      "if": {
        "required": ["action"],
        "properties": { "action": { "enum": ["read", "remove"] } }
      },
      "then": { "required": ["slug"] }
    }
  ],
  "examples": [
    {
      "action": "write",
      "slug": "deployment-config",
      "description": "How the service is deployed and which variables it reads.",
      "content": "# Deployment\n\nThe service reads ...\n"
    },
    { "action": "read", "slug": "deployment-config" },
    { "action": "list" },
    { "action": "remove", "slug": "deployment-config" }
  ]
}
)";

// The decoded arguments: `action` selects which members are read.
struct KnowledgeArgs {
  // Always set; slug is filled for every action but list, and description and content only for
  // write.
  std::string action;
  std::string slug;
  std::string description;
  std::string content;
};

// Fails with a missing-field message when `key` is absent, or an invalid-type message naming the
// JSON kind found, e.g. integer `5`, when it is not a string.
Result<std::string> string_field(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(Error::message(missing_field(key)));
  if (!it->is_string()) return fail(Error::message(invalid_type(json_kind(*it), "a string")));
  return it->get<std::string>();
}

// Reads action first and then only the members that action uses; members it does not read stay
// empty, and keys outside the four are ignored.
Result<KnowledgeArgs> decode(const Json& args) {
  if (!args.is_object()) return fail(Error::message(invalid_type(json_kind(args), "a map")));
  KnowledgeArgs out;
  auto action = string_field(args, "action");
  if (!action) return fail(action.error());
  out.action = std::move(*action);
  // list needs nothing else, so it returns before slug is looked up; a stray slug on a list call
  // is never read.
  if (out.action == "list") return out;
  if (out.action != "write" && out.action != "read" && out.action != "remove") {
    return fail(Error::message(unknown_variant(out.action, {"write", "read", "remove", "list"})));
  }
  // Reached only for write, read and remove, each of which needs a slug.
  auto slug = string_field(args, "slug");
  if (!slug) return fail(slug.error());
  out.slug = std::move(*slug);
  // read and remove stop here, so a missing description or content fails only a write.
  if (out.action != "write") return out;
  auto description = string_field(args, "description");
  if (!description) return fail(description.error());
  out.description = std::move(*description);
  auto content = string_field(args, "content");
  if (!content) return fail(content.error());
  out.content = std::move(*content);
  return out;
}

// Sends one event stamped with the caller's task and agent when the context has them; with no Mill
// in the context nothing is sent.
void emit(const tools::ToolContext& ctx, std::string_view name, Json data) {
  if (!ctx.mill) return;
  Event e{std::string(name)};
  if (ctx.task_id) e.task_id = *ctx.task_id;
  if (ctx.agent_id) e.agent_id = *ctx.agent_id;
  e.data = std::move(data);
  ctx.mill->emit(std::move(e));
}

// Reports a store error as knowledge_failed, carrying the slug exactly as the caller passed it,
// not the store's normalised form.
void emit_failure(const tools::ToolContext& ctx, std::string_view action, const std::string& slug,
                  const KnowledgeError& error) {
  // Only a missing page maps to page_missing; every other store error, such as an empty slug, maps
  // to store_refused.
  std::string kind =
      error.kind() == KnowledgeError::Kind::kPageNotFound ? "page_missing" : "store_refused";
  emit(ctx, event_names::kKnowledgeFailed,
       Json{{"action", std::string(action)},
            {"slug", slug},
            {"kind", kind},
            {"message", error.display()}});
}

// Formats the index usage after a change, e.g. 39 of 100 chars in one page gives "page written (1
// pages, 39%, 39/100 chars)".
std::string usage_text(std::string_view what, const Knowledge& store) {
  IndexUsage u = store.index_usage();
  // Integer percent, rounded down: 39/12000 gives 0%. A zero limit also gives 0% instead of
  // dividing by zero.
  std::size_t percent = u.limit == 0 ? 0 : u.length * 100 / u.limit;
  return std::string(what) + " (" + std::to_string(u.entries) + " pages, " +
         std::to_string(percent) + "%, " + std::to_string(u.length) + "/" +
         std::to_string(u.limit) + " chars)";
}

// Returns a tool event for the call. Decode failures return before any knowledge event is emitted.
Event handle(Knowledge& store, const Json& raw, const tools::ToolContext& ctx) {
  auto decoded = decode(raw);
  // The decode error's text follows this fixed prefix, e.g. "missing field `action`".
  if (!decoded)
    return tools::failed("`knowledge` could not read its arguments: " + decoded.error().display());
  const KnowledgeArgs& args = *decoded;
  // Failure texts are rendered through the Mill's templates, so a host's override applies.

  if (args.action == "write") {
    Page page;
    page.slug = args.slug;
    // kind is left empty for pages written through this tool.
    page.kind.clear();
    page.description = args.description;
    page.content = args.content;
    // A refused save leaves the store unchanged and fails the call with the rendered
    // knowledge_write_failed text.
    if (auto saved = store.save(page); !saved) {
      emit_failure(ctx, "write", args.slug, saved.error());
      return tools::failed(
          tools::render(ctx, "knowledge_write_failed", {{"error", saved.error().display()}}));
    }
    // The success event is emitted before usage_text reads the index, so the reported counts
    // already include this page.
    emit(ctx, event_names::kKnowledgeWritten, Json{{"slug", args.slug}});
    return tools::finished(usage_text("page written", store));
  }
  if (args.action == "read") {
    auto page = store.get_page(args.slug);
    // Any read error, including a refused slug, answers with the not-found text and a finished
    // event, so the model is pointed at list. Only the knowledge_failed event keeps the real
    // cause.
    if (!page) {
      emit_failure(ctx, "read", args.slug, page.error());
      return tools::finished(tools::render(ctx, "knowledge_page_not_found", {{"slug", args.slug}}));
    }
    emit(ctx, event_names::kKnowledgeRead, Json{{"slug", args.slug}});
    // The page body is moved out of the result, since it is not used afterwards.
    return tools::finished(std::move(page->content));
  }
  if (args.action == "remove") {
    if (auto removed = store.remove(args.slug); !removed) {
      emit_failure(ctx, "remove", args.slug, removed.error());
      return tools::failed(
          tools::render(ctx, "knowledge_remove_failed", {{"error", removed.error().display()}}));
    }
    emit(ctx, event_names::kKnowledgeRemoved, Json{{"slug", args.slug}});
    return tools::finished(usage_text("page removed", store));
  }
  // Reached only for list, since decode rejects every other action.
  emit(ctx, event_names::kKnowledgeListed, Json::object());
  std::string index = store.full_index();
  // An empty store yields "(no pages)" so the model never gets an empty answer.
  return tools::finished(index.empty() ? std::string("(no pages)") : std::move(index));
}

}  // namespace

// The returned tool shares ownership of `store` through the handler's capture, so the store
// outlives every call.
tools::Tool knowledge_tool(KnowledgeRef store) {
  tools::Tool t = tools::Tool::named("knowledge");
  t.with_description(kDescription);
  // The schema text is ours: failing to parse or compile it is a programming error.
  auto schema = parse_json(kSchema);
  // A schema that does not parse or is refused by the tool stops the process at once.
  if (!schema || !t.with_schema(*schema)) std::abort();
  // The store reference is moved into the lambda, so each copy of the tool's handler uses the same
  // store.
  t.with_handler([store = std::move(store)](const Json& args, const tools::ToolContext& ctx) {
    return handle(*store, args, ctx);
  });
  return t;
}

}  // namespace taskmill::knowledge
