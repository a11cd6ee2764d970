/*
 * Replaces every nanobind function in the module, and every non-dunder method and static function
 * of the module's own classes, with a small GC-tracked object that forwards calls by vectorcall
 * but answers `__signature__` with an inspect.Signature. The signature is parsed from nanobind's
 * `__nb_signature__` text by the Python code in kParser, which is executed into a private dict the
 * first time any signature is read. A class whose own dict holds a nanobind `__init__` also gets a
 * `__signature__` descriptor built from that constructor. Both object kinds build their signature
 * on first read and keep it. attach_signatures only wraps what is already in the module, so it
 * must run after the other bindings have been registered.
 */
#include "signatures.h"

#include <nanobind/eval.h>

#include <cstddef>
#include <string>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Before Python 3.12 these member constants come from structmember.h without the Py_ prefix; the
// aliases let one member table serve every version.
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace taskmill::py {

namespace {

// Parses the text nanobind renders for a function ("def f(a: int, b: str = \0) -> T", the
// marks naming default values) into an inspect.Signature. Run once, when a signature is
// first asked for, so that importing the module imports neither `inspect` nor `ast`.
constexpr const char* kParser = R"py(
import ast, inspect, re

_mark = re.compile(r"\\(\d+)")


def _parse(text, defaults):
    function = ast.parse(_mark.sub(lambda m: f"__default_{m.group(1)}__", text) + ": ...").body[0]
    args = function.args
    empty = inspect.Parameter.empty

    def annotation(node):
        return empty if node is None else ast.unparse(node)

    def default(node):
        if node is None:
            return empty
        if isinstance(node, ast.Name) and node.id.startswith("__default_"):
            return (defaults or ())[int(node.id[len("__default_"):-2])]
        try:
            return ast.literal_eval(node)
        except ValueError:
            return empty

    P = inspect.Parameter
    params = []
    positional = args.posonlyargs + args.args
    padded = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, (arg, value) in enumerate(zip(positional, padded)):
        kind = P.POSITIONAL_ONLY if i < len(args.posonlyargs) else P.POSITIONAL_OR_KEYWORD
        params.append(P(arg.arg, kind, default=default(value), annotation=annotation(arg.annotation)))
    if args.vararg:
        params.append(P(args.vararg.arg, P.VAR_POSITIONAL, annotation=annotation(args.vararg.annotation)))
    for arg, value in zip(args.kwonlyargs, args.kw_defaults):
        params.append(P(arg.arg, P.KEYWORD_ONLY, default=default(value),
                        annotation=annotation(arg.annotation)))
    if args.kwarg:
        params.append(P(args.kwarg.arg, P.VAR_KEYWORD, annotation=annotation(args.kwarg.annotation)))
    return inspect.Signature(params, return_annotation=annotation(function.returns))


def function_signature(function):
    overloads = function.__nb_signature__
    if len(overloads) != 1:
        # inspect describes one signature: overloads read as (*args, **kwargs).
        P = inspect.Parameter
        return inspect.Signature([P("args", P.VAR_POSITIONAL), P("kwargs", P.VAR_KEYWORD)])
    text, _doc, defaults = overloads[0]
    try:
        return _parse(text, defaults)
    except (SyntaxError, IndexError, AssertionError, ValueError):
        return None


def class_signature(init):
    signature = function_signature(init)
    if signature is None:
        return None
    params = list(signature.parameters.values())
    if params and params[0].kind in (inspect.Parameter.POSITIONAL_ONLY,
                                     inspect.Parameter.POSITIONAL_OR_KEYWORD):
        params = params[1:]
    return signature.replace(parameters=params, return_annotation=inspect.Signature.empty)
)py";

// The first call executes kParser into a dict that holds only builtins and keeps that dict for
// good. If the exec raises, `scope` stays null and the next call tries again. For a text such as
// "def f(a: int = \0)", the parser turns the mark into `__default_0__` and reads the value from
// `defaults[0]`.
nb::object parser(const char* name) {
  static nb::dict* scope = nullptr;
  if (!scope) {
    nb::dict globals;
    globals["__builtins__"] = nb::module_::import_("builtins");
    nb::exec(nb::str(kParser), globals);
    scope = new nb::dict(std::move(globals));  // lives as long as the module's functions
  }
  return (*scope)[name];
}

// A signature built on first use; None when the text cannot be read, which makes inspect
// report "no signature found" as it would have.
PyObject* build(PyObject** cache, const char* parser_name, PyObject* function) {
  // Each wrapper caches its result in its own slot, None included when the parser gives up. Later
  // reads return the same object with a new reference.
  if (!*cache) {
    try {
      nb::object signature = parser(parser_name)(nb::handle(function));
      *cache = signature.release().ptr();
    } catch (nb::python_error& e) {
      // A parser exception is not cached: it is set back as the current error, as a C slot
      // returning nullptr must do, so the next read runs the parser again.
      e.restore();
      return nullptr;
    }
  }
  return Py_NewRef(*cache);
}

bool is_named(PyObject* name, const char* text) {
  return PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// --- A function's stand-in ------------------------------------------------------------------

struct SignedFunction {
  // The vectorcall pointer must follow the header directly, because its offset is published
  // through `__vectorcalloffset__`. `function` is a strong reference that is always set;
  // `signature` stays null until it is first read.
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* function;   // the nanobind function it calls
  PyObject* signature;  // built on first use
  bool binds;           // a method: reading it from an instance binds that instance
};

// Both globals are set once by attach_signatures and are never released.
PyTypeObject* g_signed_type = nullptr;
PyObject* g_method_type = nullptr;  // types.MethodType

PyObject* signed_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  // The arguments, the nargsf flags and the keyword names pass through unchanged, so the nanobind
  // function receives exactly the call it would have received. Because of the method-descriptor
  // flag, `obj.m(x)` arrives here as (obj, x).
  return PyObject_Vectorcall(reinterpret_cast<SignedFunction*>(self)->function, args, nargsf,
                             kwnames);
}

PyObject* signed_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  // A static function (binds false), or a read from the class itself (instance null), returns the
  // wrapper unchanged.
  if (!reinterpret_cast<SignedFunction*>(self)->binds || instance == nullptr) {
    return Py_NewRef(self);
  }
  // A plain bound method, which inspect reads through to this object's signature.
  return PyObject_CallFunctionObjArgs(g_method_type, self, instance, nullptr);
}

// `__signature__` is built lazily, and `__wrapped__` exposes the nanobind function. The naming and
// doc attributes are read from that function, so help() and qualified names match it. Any other
// name goes through generic lookup on the wrapper's own type.
PyObject* signed_getattro(PyObject* self, PyObject* name) {
  auto* s = reinterpret_cast<SignedFunction*>(self);
  if (is_named(name, "__signature__"))
    return build(&s->signature, "function_signature", s->function);
  if (is_named(name, "__wrapped__")) return Py_NewRef(s->function);
  if (is_named(name, "__doc__") || is_named(name, "__name__") || is_named(name, "__qualname__") ||
      is_named(name, "__module__") || is_named(name, "__nb_signature__")) {
    return PyObject_GetAttr(s->function, name);
  }
  return PyObject_GenericGetAttr(self, name);
}

// Copies the repr of a built-in function: a module "m" with qualname "C.f" gives "<built-in
// function m.C.f>". If reading either attribute fails, the error is restored and nullptr is
// returned.
PyObject* signed_repr(PyObject* self) {
  nb::handle function(reinterpret_cast<SignedFunction*>(self)->function);
  try {
    nb::str module = nb::str(function.attr("__module__"));
    nb::str qualname = nb::str(function.attr("__qualname__"));
    return PyUnicode_FromFormat("<built-in function %U.%U>", module.ptr(), qualname.ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

int signed_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<SignedFunction*>(self);
  // The type is visited too, because each instance of a type made by PyType_FromSpec holds a
  // reference to that type.
  Py_VISIT(s->function);
  Py_VISIT(s->signature);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Py_CLEAR accepts the null `signature` of a wrapper whose signature was never read, and it leaves
// both fields null.
int signed_clear(PyObject* self) {
  auto* s = reinterpret_cast<SignedFunction*>(self);
  Py_CLEAR(s->function);
  Py_CLEAR(s->signature);
  return 0;
}

void signed_dealloc(PyObject* self) {
  // The type is read before the memory is freed, because its reference is dropped only after the
  // free. Untracking first keeps the collector from walking an object that is half torn down.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  signed_clear(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

// CPython reads this read-only member to set the type's vectorcall offset, which lets calls reach
// signed_vectorcall directly.
PyMemberDef signed_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(SignedFunction, vectorcall)), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The tp_call slot is PyVectorcall_Call, so calls that arrive through the tuple-and-dict path
// still end up in signed_vectorcall.
PyType_Slot signed_slots[] = {{Py_tp_members, signed_members},
                              {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                              {Py_tp_descr_get, reinterpret_cast<void*>(signed_descr_get)},
                              {Py_tp_getattro, reinterpret_cast<void*>(signed_getattro)},
                              {Py_tp_repr, reinterpret_cast<void*>(signed_repr)},
                              {Py_tp_traverse, reinterpret_cast<void*>(signed_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(signed_clear)},
                              {Py_tp_dealloc, reinterpret_cast<void*>(signed_dealloc)},
                              {0, nullptr}};

// Py_TPFLAGS_BASETYPE is absent, so the wrapper type cannot be subclassed.
PyType_Spec signed_spec = {
    "_taskmill.builtin_function", static_cast<int>(sizeof(SignedFunction)), 0,
    // The method-descriptor flag lets `obj.method(...)` call it with the instance first, as
    // CPython does for its own methods, without making a bound method.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    signed_slots};

// The object is tracked only after every field is set, so traverse never sees an uninitialised
// pointer. Returns nullptr, with the error already set, when allocation fails.
PyObject* make_signed(PyObject* function, bool binds) {
  auto* s = PyObject_GC_New(SignedFunction, g_signed_type);
  if (!s) return nullptr;
  s->vectorcall = signed_vectorcall;
  s->function = Py_NewRef(function);
  s->signature = nullptr;
  s->binds = binds;
  PyObject_GC_Track(s);
  return reinterpret_cast<PyObject*>(s);
}

// --- A class's signature ---------------------------------------------------------------------

// Stands in a class's dict as `__signature__`: the constructor's parameters, without `self`.
// Read from a subclass it gives None, so that inspect looks at the subclass itself.
struct ClassSignature {
  // `owner` is the class that holds this object in its own dict, which makes a reference cycle;
  // traverse and clear let the collector break it.
  PyObject_HEAD PyObject* owner;  // the class
  PyObject* init;                 // its nanobind __init__
  PyObject* signature;
};

PyTypeObject* g_class_signature_type = nullptr;

PyObject* class_signature_get(PyObject* self, PyObject*, PyObject* type) {
  auto* c = reinterpret_cast<ClassSignature*>(self);
  // `type` is the class the attribute was looked up on. For a subclass D of the owner this gives
  // None, so inspect goes on to examine D's own constructor.
  if (type != c->owner) Py_RETURN_NONE;
  return build(&c->signature, "class_signature", c->init);
}

// Visits the class, its `__init__`, any cached signature and the heap type, which are all strong
// references.
int class_signature_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = reinterpret_cast<ClassSignature*>(self);
  Py_VISIT(c->owner);
  Py_VISIT(c->init);
  Py_VISIT(c->signature);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Also called from dealloc, where any field may already be null.
int class_signature_clear(PyObject* self) {
  auto* c = reinterpret_cast<ClassSignature*>(self);
  Py_CLEAR(c->owner);
  Py_CLEAR(c->init);
  Py_CLEAR(c->signature);
  return 0;
}

// Follows the same teardown order as signed_dealloc: untrack, clear, free through tp_free, then
// release the heap type.
void class_signature_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  class_signature_clear(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

// The type has only a get slot, so it is a non-data descriptor and is not callable.
PyType_Slot class_signature_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(class_signature_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(class_signature_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(class_signature_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(class_signature_dealloc)},
    {0, nullptr}};

PyType_Spec class_signature_spec = {"_taskmill.class_signature",
                                    static_cast<int>(sizeof(ClassSignature)), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, class_signature_slots};

// When allocation fails, the error that is already set becomes a C++ exception. Otherwise steal
// takes over the single reference the allocator returned.
nb::object make_class_signature(nb::handle owner, nb::handle init) {
  auto* c = PyObject_GC_New(ClassSignature, g_class_signature_type);
  if (!c) throw nb::python_error();
  c->owner = Py_NewRef(owner.ptr());
  c->init = Py_NewRef(init.ptr());
  c->signature = nullptr;
  PyObject_GC_Track(c);
  return nb::steal(reinterpret_cast<PyObject*>(c));
}

// --- Attaching -------------------------------------------------------------------------------

nb::object signed_object(nb::handle function, bool binds) {
  // Turns a null result into nb::python_error, so that a failure stops attach_signatures and with
  // it the import.
  PyObject* s = make_signed(function.ptr(), binds);
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

// The name must be longer than four characters: "__init__" counts as a dunder, while "____" and
// "__" do not.
bool is_dunder(const std::string& name) {
  return name.size() > 4 && name.starts_with("__") && name.ends_with("__");
}

void attach_to_class(nb::handle cls) {
  // The loop walks a copy of the class dict, because setattr would change the mapping being
  // iterated. Properties and anything else that is not a nanobind function are left untouched.
  nb::dict members = nb::borrow<nb::dict>(cls.attr("__dict__").attr("copy")());
  for (auto [key, value] : members) {
    std::string name = nb::cast<std::string>(key);
    if (is_dunder(name)) continue;  // __init__ and the operators keep nanobind's own entry
    switch (nanobind_kind(value)) {
      case NanobindKind::kMethod:
        nb::setattr(cls, key, signed_object(value, true));
        break;
      case NanobindKind::kFunction:  // a static method: it must not bind the instance
        nb::setattr(cls, key, signed_object(value, false));
        break;
      case NanobindKind::kOther:
        break;
    }
  }
  // Only an `__init__` defined in this class's own dict is looked at; an inherited one is absent
  // from the copy, so such a class gets no `__signature__` here.
  nb::object init = members.contains("__init__") ? members["__init__"] : nb::none();
  if (!init.is_none() && nanobind_kind(init) != NanobindKind::kOther) {
    nb::setattr(cls, "__signature__", make_class_signature(cls, init));
  }
}

}  // namespace

// Classifies an object by its type: a type whose `__module__` is "nanobind" and whose name is
// "nb_func" gives kFunction, "nb_method" gives kMethod. Every other object, including one whose
// type has no `__module__`, gives kOther.
NanobindKind nanobind_kind(nb::handle value) {
  nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  if (!nb::hasattr(type, "__module__") ||
      !nb::str(type.attr("__module__")).equal(nb::str("nanobind"))) {
    return NanobindKind::kOther;
  }
  nb::str name(type.attr("__name__"));
  if (name.equal(nb::str("nb_func"))) return NanobindKind::kFunction;
  if (name.equal(nb::str("nb_method"))) return NanobindKind::kMethod;
  return NanobindKind::kOther;
}

void attach_signatures(nb::module_& m) {
  // The reference is moved into the global, where it stays alive for the rest of the process.
  g_method_type = nb::object(nb::module_::import_("types").attr("MethodType")).release().ptr();
  g_signed_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&signed_spec));
  if (!g_signed_type) throw nb::python_error();
  g_class_signature_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&class_signature_spec));
  if (!g_class_signature_type) throw nb::python_error();

  // Only classes whose `__module__` equals this module's name are changed; a class re-exported
  // from another module keeps its members as they are.
  nb::str module_name(m.attr("__name__"));
  nb::dict members = nb::borrow<nb::dict>(m.attr("__dict__").attr("copy")());
  // The loop walks a copy of the module dict, because the setattr calls replace entries in the
  // dict itself. Module-level functions never bind an instance.
  for (auto [key, value] : members) {
    if (nanobind_kind(value) == NanobindKind::kFunction) {
      nb::setattr(m, key, signed_object(value, false));
    } else if (PyType_Check(value.ptr()) && nb::hasattr(value, "__module__") &&
               nb::str(value.attr("__module__")).equal(module_name)) {
      attach_to_class(value);
    }
  }
}

}  // namespace taskmill::py
