// Registration entry points of the binding groups, called in order by module.cc.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "taskmill/knowledge/store.h"
#include "taskmill/mill/condition.h"
#include "taskmill/query/query.h"
#include "taskmill/schema/schema.h"

namespace taskmill::py {

namespace nb = nanobind;

void bind_agent(nb::module_& m);
// The class `Condition`.
void bind_condition(nb::module_& m);
void bind_mill(nb::module_& m);
void bind_policy(nb::module_& m);
void bind_task(nb::module_& m);
void bind_query(nb::module_& m);
void bind_reply(nb::module_& m);
void bind_reply_content(nb::module_& m);
void bind_event(nb::module_& m);

// A query argument: a Query object as it is, a str compiled as MQL (ValueError with the
// parser's message on failure), and none for any other object, which callers take as a
// predicate.
std::optional<query::Query> query_arg(nb::handle object);

// The provider classes and functions: Provider, Model, Anthropic, OpenAi, Mistral, LiteLlm.
void bind_providers(nb::module_& m);

// The module functions set_price_source and get_price_source.
void bind_price(nb::module_& m);

// The module function copy_mill (a Mill between a directory and a pool).
void bind_copy(nb::module_& m);

// Private helpers the Python tests use to reach the conversions directly.
void bind_testing(nb::module_& m);

// The Python `Schema`: a handle on one compiled schema; copies share it.
struct PySchema {
  schema::SchemaRef schema;
};
// The class `Schema`.
void bind_schema(nb::module_& m);

// The Python `Knowledge`: a handle on one store, shared with its `Pages` and with agents.
struct PyKnowledge {
  knowledge::KnowledgeRef store;
};
// The classes `Knowledge`, `Pages`, `Page`.
void bind_knowledge(nb::module_& m);

// The Python `Condition`: one condition value, edited in place; a Mill registers a copy.
struct PyCondition {
  Condition condition;
};

}  // namespace taskmill::py
