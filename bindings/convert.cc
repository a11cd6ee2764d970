#include "convert.h"

#include <nanobind/stl/string.h>

#include <cmath>
#include <string>

#include "errors.h"

namespace taskmill::py {

namespace {

[[noreturn]] void value_error(const std::string& message) { raise_conversion(message); }

// A container at `depth` (0 for the value itself) is one level of nesting more. Values are
// held to the bound every reader of the Mill directory accepts, so a task or result taken
// here can always be read back; self-referencing containers end here too.
void enter_container(int depth) {
  if (depth >= static_cast<int>(kMaxJsonDepth)) {
    value_error("value nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  }
}

std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) {
    // A lone surrogate cannot be written as UTF-8: report Python's own message.
    nb::python_error err;
    value_error(nb::str(err.value()).c_str());
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string qualified_type_name(PyObject* object) {
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  return nb::cast<std::string>(nb::str(type.attr("__qualname__")));
}

Json convert(PyObject* o, int depth);

Json convert_items(nb::handle items, int depth) {
  enter_container(depth);
  Json out = Json::object();
  for (nb::handle pair : items) {
    PyObject* key = PyTuple_GetItem(pair.ptr(), 0);
    PyObject* value = PyTuple_GetItem(pair.ptr(), 1);
    if (!key || !value) throw nb::python_error();
    if (!PyUnicode_Check(key)) value_error("key must be a string");
    out[utf8(key)] = convert(value, depth + 1);
  }
  return out;
}

Json convert_iterable(PyObject* o, int depth) {
  enter_container(depth);
  Json out = Json::array();
  for (nb::handle item : nb::borrow<nb::iterable>(o)) out.push_back(convert(item.ptr(), depth + 1));
  return out;
}

Json convert(PyObject* o, int depth) {
  if (depth > static_cast<int>(kMaxJsonDepth)) enter_container(depth);
  if (o == Py_None) return nullptr;
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) return static_cast<std::int64_t>(v);
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return static_cast<std::uint64_t>(u);
      }
      PyErr_Clear();
    }
    value_error("JSON number out of range");
  }
  if (PyDict_Check(o)) {
    enter_container(depth);
    Json out = Json::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) value_error("key must be a string");
      nb::object held = nb::borrow(value);
      out[utf8(key)] = convert(held.ptr(), depth + 1);
    }
    return out;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // The stable ABI has no direct access to a list's storage: size and items go through
    // the checked calls, which read the same storage (never an overridden __getitem__).
    const bool list = PyList_Check(o);
    auto size = [&] { return list ? PyList_Size(o) : PyTuple_Size(o); };
    enter_container(depth);
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(size()));
    // Converting an item may run Python code (a dataclass property, a mapping's items) that
    // changes the list, so re-read its size and hold each item while it is converted.
    for (Py_ssize_t i = 0; i < size(); ++i) {
      nb::object item = nb::borrow(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i));
      out.push_back(convert(item.ptr(), depth + 1));
    }
    return out;
  }
  if (PyUnicode_Check(o)) return utf8(o);
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    value_error("invalid type: byte array, expected any valid JSON value");
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (std::isnan(d) || std::isinf(d)) return nullptr;
    return d;
  }
  if (PyAnySet_Check(o)) return convert_iterable(o, depth);
  // Any class with __getitem__ passes PySequence_Check, so a mapping (one with keys()) is
  // recognised first.
  bool mapping = PyMapping_Check(o) && PyObject_HasAttrString(o, "keys");
  if (!mapping && PySequence_Check(o)) return convert_iterable(o, depth);
  if (mapping || PyMapping_Check(o)) {
    nb::object items = nb::steal(PyMapping_Items(o));
    if (!items.is_valid()) throw nb::python_error();
    return convert_items(items, depth);
  }
  // Dataclass instances (not the classes themselves) become objects of their fields.
  if (!PyType_Check(o) && PyObject_HasAttrString(o, "__dataclass_fields__")) {
    enter_container(depth);
    nb::handle self(o);
    Json out = Json::object();
    nb::object fields = self.attr("__dataclass_fields__");
    for (nb::handle name : fields) {
      out[utf8(name.ptr())] = convert(self.attr(name).ptr(), depth + 1);
    }
    return out;
  }
  value_error("unsupported type " + qualified_type_name(o));
}

nb::object to_py(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return nb::none();
    case Json::value_t::boolean:
      return nb::bool_(v.get<bool>());
    case Json::value_t::number_integer:
      return nb::steal(PyLong_FromLongLong(v.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return nb::steal(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return nb::steal(PyFloat_FromDouble(v.get<double>()));
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
      if (!str) {
        nb::python_error err;
        value_error(nb::str(err.value()).c_str());
      }
      return nb::steal(str);
    }
    case Json::value_t::array: {
      nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      Py_ssize_t i = 0;
      for (const auto& item : v) PyList_SetItem(list.ptr(), i++, to_py(item).release().ptr());
      return list;
    }
    case Json::value_t::object: {
      nb::dict dict;
      for (const auto& [key, item] : v.items()) dict[nb::str(key.data(), key.size())] = to_py(item);
      return dict;
    }
    default:
      return nb::none();
  }
}

}  // namespace

Json py_to_value(nb::handle object) { return convert(object.ptr(), 0); }

nb::object value_to_py(const Json& value) { return to_py(value); }

std::vector<std::pair<std::string, std::string>> py_to_templates(nb::handle dict) {
  if (!PyDict_Check(dict.ptr())) throw nb::type_error("templates must be a dict of str to str");
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(static_cast<std::size_t>(PyDict_Size(dict.ptr())));
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      throw nb::type_error(("template key must be str, not " + qualified_type_name(key)).c_str());
    }
    if (!PyUnicode_Check(value)) {
      throw nb::type_error(
          ("template value must be str, not " + qualified_type_name(value)).c_str());
    }
    out.emplace_back(utf8(key), utf8(value));
  }
  return out;
}

}  // namespace taskmill::py
