// The process's price source: a Python callable the engine asks, on the agent's thread, for
// the cost of each model request it stores.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>

#include "bind.h"
#include "pyref.h"
#include "taskmill/base/text.h"
#include "taskmill/providers/price.h"

namespace taskmill::py {

namespace {

// The callable given last, for get_price_source; touched with the GIL held only.
std::shared_ptr<PyRef>& current_source() {
  static auto* held = new std::shared_ptr<PyRef>();  // never destroyed: see PyRef
  return *held;
}

// The amount a source answered as plain decimal text: a str as it is, an int, float or
// Decimal through Decimal's own fixed-point form (so 1e-07 reads as 0.0000001). None, with
// the Python error set, for anything else.
std::optional<std::string> amount_text(nb::handle value) {
  if (nb::isinstance<nb::str>(value)) return nb::cast<std::string>(value);
  nb::object decimal_type = nb::module_::import_("decimal").attr("Decimal");
  if (nb::isinstance<nb::bool_>(value) ||
      !(nb::isinstance<nb::int_>(value) || nb::isinstance<nb::float_>(value) ||
        nb::isinstance(value, decimal_type))) {
    std::string type = nb::cast<std::string>(nb::str(value.type().attr("__name__")));
    PyErr_SetString(
        PyExc_TypeError,
        ("a price source returns a str, Decimal, int, float or None, not " + type).c_str());
    return std::nullopt;
  }
  nb::object amount = decimal_type(nb::str(value));
  return nb::cast<std::string>(nb::module_::import_("builtins").attr("format")(amount, "f"));
}

providers::PriceSource engine_source(std::shared_ptr<PyRef> ref) {
  return [ref](const providers::PriceQuery& q) -> std::optional<Decimal> {
    PythonCall call;
    if (!call) return std::nullopt;
    try {
      nb::object answer =
          ref->get()(nb::str(q.provider.data(), q.provider.size()),
                     nb::str(q.model.data(), q.model.size()), q.usage.input_tokens,
                     q.usage.output_tokens, q.usage.cache_read_tokens, q.usage.cache_write_tokens);
      if (answer.is_none()) return std::nullopt;
      if (auto text = amount_text(answer)) {
        if (auto amount = Decimal::parse(*text)) return amount;
        std::string shown =
            text::truncate_chars(nb::cast<std::string>(nb::repr(answer)), Decimal::kMaxText);
        PyErr_SetString(
            PyExc_ValueError,
            ("a price source returns a non-negative amount of US dollars, not " + shown).c_str());
      }
    } catch (nb::python_error& e) {
      e.restore();
    } catch (const std::exception& e) {
      // A conversion nanobind refused (a str that is not valid UTF-8, say).
      PyErr_SetString(PyExc_ValueError, e.what());
    }
    // The request goes unpriced; the failure is shown the way Python shows an exception it
    // cannot raise, naming the source.
    PyErr_WriteUnraisable(ref->get().ptr());
    return std::nullopt;
  };
}

}  // namespace

void bind_price(nb::module_& m) {
  m.def(
      "set_price_source",
      [](nb::handle source) -> nb::object {
        nb::object previous = current_source() ? current_source()->get() : nb::none();
        if (source.is_none()) {
          current_source().reset();
          providers::set_price_source({});
          return previous;
        }
        if (!PyCallable_Check(source.ptr()))
          throw nb::type_error("the price source must be callable or None");
        auto ref = hold(source);
        current_source() = ref;
        providers::set_price_source(engine_source(ref));
        return previous;
      },
      nb::arg("source").none(),
      "Set how the engine prices model requests, for every Mill of this process, and return\n"
      "the source set before (or None). The source is called as\n"
      "`source(provider, model, input_tokens, output_tokens, cache_read_tokens,\n"
      "cache_write_tokens)` on the agent's thread each time a response is stored, and returns\n"
      "US dollars (a decimal str such as \"0.0008925\", a Decimal, int or float) or None when\n"
      "it knows no price; the amount becomes the `cost` of that `request_finished` event.\n"
      "`input_tokens` includes the cached ones. `provider` is \"anthropic\", \"openai\",\n"
      "\"mistral\" or \"litellm\". An exception or a value that is not an amount leaves the\n"
      "request unpriced and is printed. `import taskmill` sets a source backed by the optional\n"
      "package genai-prices; None turns pricing off.");
  m.def(
      "get_price_source",
      []() -> nb::object { return current_source() ? current_source()->get() : nb::none(); },
      "Get the price source set with `set_price_source`, or None.");
}

}  // namespace taskmill::py
