/*
 * Creates the module's exception classes and turns the engine's errors into raised Python
 * exceptions. bind_errors builds every class once and stores it in the shared struct g. Each raise
 * function picks a class from g by error kind and calls it with the message. It then sets the code
 * and errno attributes plus any the class adds, makes that instance the pending Python error, and
 * throws nb::python_error for the binding layer to pass on. bind_errors must run first: before it
 * the class pointers are null and the raise functions throw std::runtime_error instead.
 */
#include "errors.h"

#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "taskmill/mill/violation_text.h"

namespace taskmill::py {

namespace {

// Class objects live for the life of the process: the module keeps a reference to each, and
// an interpreter that unloads the module is one that raises nothing more.
struct Classes {
  // Derived from BaseException rather than from Error or Exception, so a handler written for
  // Exception does not catch it.
  PyObject* internal_failure = nullptr;
  // Base of every other class below; this and every other field stays null until bind_errors runs.
  PyObject* error = nullptr;
  PyObject* task = nullptr;
  PyObject* task_not_found = nullptr;
  PyObject* schema = nullptr;
  PyObject* query = nullptr;
  PyObject* json = nullptr;
  PyObject* knowledge = nullptr;
  PyObject* provider = nullptr;
  PyObject* io = nullptr;
  PyObject* usage = nullptr;
  PyObject* conversion = nullptr;
};
// The only instance, filled in once by bind_errors and read by every raise function.
Classes g;

constexpr const char* kErrorDoc =
    "Base of every exception taskmill raises for a failure of its own. It is a mix-in: each\n"
    "subclass also derives from the built-in type the call is documented to raise\n"
    "(RuntimeError or ValueError), so `except RuntimeError` keeps working.\n\n"
    "Attributes:\n"
    "    code: what went wrong, one of \"unknown\", \"invalid_argument\", \"not_found\",\n"
    "        \"already_exists\", \"permission_denied\", \"unauthenticated\",\n"
    "        \"resource_exhausted\", \"failed_precondition\", \"unavailable\",\n"
    "        \"deadline_exceeded\", \"cancelled\", \"aborted\", \"data_loss\", \"internal\".\n"
    "    errno: the operating system's error number behind it, or None.";

// Creates an exception class named _taskmill.<name>; the part before the last dot becomes its
// __module__. Each base gets a new reference because PyTuple_SetItem steals one, which leaves the
// caller's references intact. The class is set on the module and the new reference is returned, to
// be kept in g. A failed creation throws nb::python_error with Python's error pending.
PyObject* make_class(nb::module_& m, const char* name, const char* doc,
                     std::initializer_list<PyObject*> bases) {
  nb::tuple base_tuple = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
  Py_ssize_t i = 0;
  // PyTuple_SetItem (it steals the reference), not the macro the stable ABI lacks.
  for (PyObject* b : bases) PyTuple_SetItem(base_tuple.ptr(), i++, Py_NewRef(b));
  std::string qualified = std::string("_taskmill.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base_tuple.ptr(), nullptr);
  if (!cls) throw nb::python_error();
  m.attr(name) = nb::handle(cls);
  return cls;
}

// An instance of `cls` with the text as its only argument (so str() is the text), the
// shared attributes set and `extra` filling in the class's own.
template <class F>
[[noreturn]] void raise_as(PyObject* cls, const std::string& text, ErrorCode code, int os_errno,
                           F&& extra) {
  // cls is null only when bind_errors has not yet registered the class, so no Python type exists
  // to raise.
  if (!cls) throw std::runtime_error(text);  // only before the module finished registering
  // PyObject_CallFunctionObjArgs, not PyObject_CallOneArg: the stable ABI has only the first.
  nb::str message(text.data(), text.size());
  // The instance is built by calling the class, so its args are (text,) and the class's own
  // __init__ runs.
  nb::object exc = nb::steal(PyObject_CallFunctionObjArgs(cls, message.ptr(), nullptr));
  if (!exc.is_valid()) throw nb::python_error();
  std::string_view code_name = to_string(code);
  exc.attr("code") = nb::str(code_name.data(), code_name.size());
  // Zero stands for no operating-system error and becomes None; any other number becomes an int.
  exc.attr("errno") = os_errno ? nb::object(nb::int_(os_errno)) : nb::none();
  // Class-specific attributes are set last, on the same instance.
  extra(exc);
  // The instance becomes Python's pending error before the throw. nb::python_error takes the
  // pending error when it is constructed, so swapping these two lines would lose it.
  PyErr_SetObject(cls, exc.ptr());
  throw nb::python_error();
}

// The same, for classes with no attributes beyond code and errno.
[[noreturn]] void raise_as(PyObject* cls, const std::string& text, ErrorCode code,
                           int os_errno = 0) {
  raise_as(cls, text, code, os_errno, [](nb::object&) {});
}

nb::object reason_or_none(const Error& error) {
  // An empty reason means none was given, and Python sees None.
  if (error.reason().empty()) return nb::none();
  return nb::str(error.reason().data(), error.reason().size());
}

}  // namespace

void raise(const Error& error) {
  const std::string& text = error.display();
  // Each raise_as call is [[noreturn]], so no case falls through to the next.
  switch (error.kind()) {
    case ErrorKind::kTask:
      // A task error with code kNotFound becomes TaskNotFoundError, which is also a TaskError; any
      // other task code becomes TaskError itself.
      raise_as(error.code() == ErrorCode::kNotFound ? g.task_not_found : g.task, text, error.code(),
               error.os_errno());
    case ErrorKind::kSchemaParse:
    case ErrorKind::kSchemaViolations:
      // Violations that reach here were flattened to text on the way; the list is empty.
      raise_as(g.schema, text, error.code(), error.os_errno(),
               [](nb::object& exc) { exc.attr("violations") = nb::list(); });
    case ErrorKind::kQuery:
      raise_as(g.query, text, error.code(), error.os_errno());
    case ErrorKind::kJson:
      raise_as(g.json, text, error.code(), error.os_errno());
    case ErrorKind::kKnowledge:
      raise_as(g.knowledge, text, error.code(), error.os_errno(),
               [&](nb::object& exc) { exc.attr("kind") = reason_or_none(error); });
    case ErrorKind::kProvider:
      raise_as(g.provider, text, error.code(), error.os_errno(), [&](nb::object& exc) {
        exc.attr("kind") = reason_or_none(error);
        exc.attr("status") = nb::none();
      });
    case ErrorKind::kIo:
      raise_as(g.io, text, error.code(), error.os_errno(), [&](nb::object& exc) {
        // As an OSError has it: the file concerned, or None.
        exc.attr("filename") = error.path().empty()
                                   ? nb::none()
                                   : nb::object(nb::str(error.path().data(), error.path().size()));
      });
    // Errors that are only a message are raised as UsageError but keep their own code rather than
    // failed_precondition.
    case ErrorKind::kMessage:
      raise_as(g.usage, text, error.code(), error.os_errno());
  }
  // Reached only for a kind the switch does not list; it raises InternalFailure rather than
  // returning.
  internal_failure("unknown error kind: " + text);
}

// Errors of this type carry their own kind and status, so kind is named by providers::to_string. A
// status of 0 stands for none and becomes None, and errno is always None here.
void raise(const providers::ProviderError& error) {
  raise_as(g.provider, error.display(), error.code(), 0, [&](nb::object& exc) {
    std::string_view kind = providers::to_string(error.kind);
    exc.attr("kind") = nb::str(kind.data(), kind.size());
    exc.attr("status") = error.status ? nb::object(nb::int_(error.status)) : nb::none();
  });
}

// Unlike raise(), keeps the violations as data. Each becomes a dict of its JSON pointer and
// message, in the vector's order, and the exception's text is all of them rendered by
// violations_display. An empty vector gives an empty list.
void raise_violations(const std::vector<schema::SchemaViolation>& violations) {
  raise_as(g.schema, violations_display(violations), ErrorCode::kInvalidArgument, 0,
           [&](nb::object& exc) {
             nb::list list;
             for (const auto& v : violations) {
               nb::dict item;
               item["path"] = nb::str(v.path.data(), v.path.size());
               std::string message = violation_message(v);
               item["message"] = nb::str(message.data(), message.size());
               list.append(item);
             }
             exc.attr("violations") = list;
           });
}

// Both of these pass no errno, so it is None; conversion errors carry invalid_argument and usage
// errors carry failed_precondition.
void raise_conversion(const std::string& message) {
  raise_as(g.conversion, message, ErrorCode::kInvalidArgument);
}

void raise_usage(const std::string& message) {
  raise_as(g.usage, message, ErrorCode::kFailedPrecondition);
}

// Sets only the message, so InternalFailure gets no code or errno attributes. Before bind_errors
// runs, a std::runtime_error is thrown instead.
void internal_failure(const std::string& message) {
  if (g.internal_failure) {
    PyErr_SetString(g.internal_failure, message.c_str());
    throw nb::python_error();
  }
  throw std::runtime_error(message);
}

// Order matters: each class's bases must already exist, so Error is made before its subclasses and
// TaskError before TaskNotFoundError. Each make_class throws on failure, so no null base is ever
// passed on.
void bind_errors(nb::module_& m) {
  g.internal_failure = PyErr_NewExceptionWithDoc(
      "_taskmill.InternalFailure",
      "A violated invariant inside taskmill: a bug, never caused by input.", PyExc_BaseException,
      nullptr);
  if (!g.internal_failure) throw nb::python_error();
  m.attr("InternalFailure") = nb::handle(g.internal_failure);

  // Error itself derives only from Exception; the built-in type each subclass claims sits beside
  // Error in that subclass's own bases.
  g.error = make_class(m, "Error", kErrorDoc, {PyExc_Exception});
  g.task = make_class(m, "TaskError",
                      "A task operation that failed (a RuntimeError), e.g. a result refused.",
                      {g.error, PyExc_RuntimeError});
  g.task_not_found = make_class(m, "TaskNotFoundError",
                                "No task has the given id: \"Task t-N not found\".", {g.task});
  g.schema = make_class(
      m, "SchemaError",
      "A schema that does not compile, or a value that does not satisfy one. A RuntimeError,\n"
      "as the calls that raise it promise, and a ValueError, as a bad value is.\n\n"
      "Attributes:\n"
      "    violations: list of {\"path\": JSON pointer, \"message\": str}, one per violation;\n"
      "        empty for a schema that does not compile.",
      {g.error, PyExc_RuntimeError, PyExc_ValueError});
  g.query = make_class(m, "QueryError", "An MQL text that does not parse or check (a ValueError).",
                       {g.error, PyExc_ValueError});
  g.json = make_class(m, "JsonError",
                      "Text that is not the JSON expected, with the line and column (a "
                      "RuntimeError).",
                      {g.error, PyExc_RuntimeError});
  g.knowledge = make_class(m, "KnowledgeError",
                           "A knowledge store failure (a RuntimeError).\n\n"
                           "Attributes:\n"
                           "    kind: \"invalid_input\", \"page_not_found\" or \"io\".",
                           {g.error, PyExc_RuntimeError});
  g.provider = make_class(
      m, "ProviderError",
      "A failed request to, or configuration of, an LLM provider (a RuntimeError).\n\n"
      "Attributes:\n"
      "    kind: \"authentication_failed\", \"permission_denied\", \"model_not_found\",\n"
      "        \"context_window_exceeded\", \"safety_filter_triggered\", \"rate_limited\",\n"
      "        \"status_unclassified\", \"connection_failed\", \"stream_interrupted\",\n"
      "        \"response_malformed\" or \"provider_unrecognized\".\n"
      "    status: the HTTP status for \"rate_limited\" and \"status_unclassified\", else None.",
      {g.error, PyExc_RuntimeError});
  g.io = make_class(m, "IoError",
                    "A file or directory operation that failed (a RuntimeError); `errno` says\n"
                    "why when the operating system did, and `filename` names the file or\n"
                    "directory concerned (both None when unknown), as on an OSError.",
                    {g.error, PyExc_RuntimeError});
  g.usage = make_class(m, "UsageError",
                       "A call that does not fit the state of its objects, e.g. an agent without\n"
                       "a provider, or any other failure reported as a message (a RuntimeError).",
                       {g.error, PyExc_RuntimeError});
  g.conversion = make_class(m, "ConversionError",
                            "A Python object that has no JSON form, or JSON with no Python one\n"
                            "(a ValueError).",
                            {g.error, PyExc_ValueError});
}

}  // namespace taskmill::py
