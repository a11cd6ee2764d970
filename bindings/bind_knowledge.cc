// The Python classes Knowledge, Pages and Page. Knowledge and Pages share one store with each
// other and with every agent given it; Page is a plain record, stored exactly as given.
// File work happens on the calling thread with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bind.h"
#include "errors.h"
#include "self.h"
#include "taskmill/base/text.h"

namespace taskmill::py {

namespace {

using knowledge::KnowledgeResult;
using Release = nb::gil_scoped_release;

// Only `get_pages` builds one, by copying the Knowledge's store reference. No `__init__` is bound,
// so Python cannot construct a `Pages` directly.
struct PyPages {
  knowledge::KnowledgeRef store;
};

// On failure, turns the store's error into a Python exception through `to_error`; on success,
// moves the value out. Each caller runs it only after its `Release` lambda has returned, so the
// GIL is held again when the exception is raised.
template <class T>
T unwrap_knowledge(KnowledgeResult<T>&& result) {
  if (!result) raise(result.error().to_error());
  return std::move(*result);
}
// Overload for calls that produce nothing: it only raises when the result failed.
inline void unwrap_knowledge(KnowledgeResult<void>&& result) {
  if (!result) raise(result.error().to_error());
}

}  // namespace

void bind_knowledge(nb::module_& m) {
  nb::class_<PyKnowledge>(
      m, "Knowledge",
      "Knowledge(knowledge_dir)\n--\n\n"
      "`Knowledge` allows agents to share insights or learnings, kept on disk under\n"
      "one directory.")
      .def(
          "__init__",
          [](PyKnowledge* self, std::string knowledge_dir) {
            // The immediately invoked lambda scopes the GIL release to the open itself. The guard
            // is gone by the time `unwrap_knowledge` may raise, and raising needs the GIL.
            KnowledgeResult<knowledge::KnowledgeRef> opened = [&] {
              Release release;
              return knowledge::Knowledge::open(knowledge_dir);
            }();
            // Placement-new is nanobind's constructor protocol. It is reached only when the open
            // succeeded; on failure `unwrap_knowledge` has already raised and `self` is never
            // initialised.
            new (self) PyKnowledge{unwrap_knowledge(std::move(opened))};
          },
          nb::arg("knowledge_dir"))
      .def(
          "set_index_char_limit",
          [](nb::handle self, std::size_t count) {
            // Only sets a number, so the GIL is kept. Returning `Self` gives back the same Python
            // object, which lets calls chain.
            nb::cast<PyKnowledge&>(self).store->set_index_char_limit(count);
            return Self{self};
          },
          nb::arg("count"),
          "Limit how much of the index is injected into the prompt, in characters.\n"
          "No write is ever refused for being too large.")
      .def(
          "get_index_char_limit",
          [](const PyKnowledge& self) { return self.store->get_index_char_limit(); },
          "Get the index size limit in force, 12 000 until it is changed.")
      .def(
          "get_index",
          [](const PyKnowledge& self) {
            // The guard covers only the store call. nanobind converts the returned index to a
            // Python string after the lambda returns, once the guard has given the GIL back.
            Release release;
            return self.store->get_index();
          },
          "Get the index, which is injected into the agent prompt.")
      .def(
          "get_pages", [](const PyKnowledge& self) { return PyPages{self.store}; },
          "Get the page collection for reading and writing pages.")
      .def(
          "clear",
          [](const PyKnowledge& self) {
            // Same shape as the other file calls: run with the GIL released inside the lambda,
            // then raise, if needed, with it held.
            KnowledgeResult<void> done = [&] {
              Release release;
              return self.store->clear();
            }();
            unwrap_knowledge(std::move(done));
          },
          "Remove every page from the store.");

  nb::class_<PyPages>(m, "Pages")
      .def(
          "save",
          [](const PyPages& self, const knowledge::Page& page) {
            // The store works from a copy taken while the GIL is still held, so it never reads the
            // Python-owned `Page` while other Python threads may run.
            knowledge::Page copy = page;
            KnowledgeResult<void> done = [&] {
              Release release;
              return self.store->save(copy);
            }();
            unwrap_knowledge(std::move(done));
          },
          nb::arg("page"), "Create or replace a page, and its entry in the index.")
      .def(
          "get_page",
          [](const PyPages& self, std::string slug) {
            // A slug with no page comes back as a failed result, so `unwrap_knowledge` raises
            // instead of returning an empty page.
            KnowledgeResult<knowledge::Page> page = [&] {
              Release release;
              return self.store->get_page(slug);
            }();
            return unwrap_knowledge(std::move(page));
          },
          nb::arg("slug"), "Read one page by its slug. Raises when there is none.")
      .def(
          "get_all",
          [](const PyPages& self) {
            // The whole list is read with the GIL released; nanobind turns it into Python `Page`
            // objects only after it is returned.
            KnowledgeResult<std::vector<knowledge::Page>> pages = [&] {
              Release release;
              return self.store->get_all();
            }();
            return unwrap_knowledge(std::move(pages));
          },
          "Get every page in the store, in index order.")
      .def(
          "remove",
          [](const PyPages& self, std::string slug) {
            // A failure from the store, such as one it reports for an unknown slug, surfaces as a
            // Python exception through `unwrap_knowledge`.
            KnowledgeResult<void> done = [&] {
              Release release;
              return self.store->remove(slug);
            }();
            unwrap_knowledge(std::move(done));
          },
          nb::arg("slug"), "Remove one page and its entry in the index.");

  // Bound with getters only and no setters, so a `Page` cannot be changed from Python after it is
  // built.
  nb::class_<knowledge::Page>(
      m, "Page",
      "Page(slug, description, content, kind=\"Knowledge\", tags=None)\n--\n\n"
      "A `Page` is one thing an agent learned: a slug, a one-line description, a\n"
      "markdown body, and tags.")
      .def(
          "__init__",
          [](knowledge::Page* self, std::string slug, std::string description, std::string content,
             std::string kind, std::optional<std::vector<std::string>> tags) {
            // The braces follow `Page`'s member order (slug, kind, description, content, tags),
            // not the Python argument order (slug, description, content, kind, tags). Reordering
            // either side silently swaps fields. `tags=None` becomes an empty list.
            new (self) knowledge::Page{std::move(slug), std::move(kind), std::move(description),
                                       std::move(content),
                                       tags ? std::move(*tags) : std::vector<std::string>{}};
          },
          nb::arg("slug"), nb::arg("description"), nb::arg("content"),
          nb::arg("kind") = "Knowledge", nb::arg("tags").none() = nb::none())
      .def("get_slug", [](const knowledge::Page& p) { return p.slug; })
      .def("get_kind", [](const knowledge::Page& p) { return p.kind; })
      .def("get_description", [](const knowledge::Page& p) { return p.description; })
      .def("get_content", [](const knowledge::Page& p) { return p.content; })
      .def("get_tags", [](const knowledge::Page& p) { return p.tags; })
      .def("__repr__", [](const knowledge::Page& p) {
        // Shows only slug and kind, each passed through `debug_quote`; description, content and
        // tags are left out.
        return "Page(slug=" + text::debug_quote(p.slug) + ", kind=" + text::debug_quote(p.kind) +
               ")";
      });
}

}  // namespace taskmill::py
