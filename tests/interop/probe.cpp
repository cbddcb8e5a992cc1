// Functions and classes made through the support library, for its own tests.
#include "interop/interop.hpp"

namespace {

using namespace interop;

void functions(Module& m, py::dict g, py::dict builtins) {
    // The types come from the builtins module's dict, not from the module globals.
    auto str = builtins["str"], integer = builtins["int"], dict = builtins["dict"], bytes = builtins["bytes"];

    // The second argument is accepted and ignored, so first(1, 2) returns 1.
    m.def("first", {"a", "b"}, [](py::handle a, py::handle) { return a; });
    // `tag` is annotated str but defaults to None; the function returns `s`.
    m.def("typed_first", {Param("s").ann(str), Param("n").ann(integer), Param("tag").ann(str).def(py::none())},
          [](py::handle s, py::handle, py::handle) { return s; });
    // A lambda taking const Args& gets all five slots in declared order: a, b, the *args slot, c,
    // and the **kwargs slot.
    m.def("echo",
          {"a", Param("b").def(py::int_(2)), "*args", Param("c").def(py::none()), "**kwargs"},
          [](const Args& a) { return py::make_tuple(a[0], a[1], a[2], a[3], a[4]); }, {.doc = "Echoes its arguments."});
    // The default list is built once here, so a call that mutates it can show whether defaults are
    // shared between calls.
    m.def("with_default", {"a", Param("items").def(py::list())}, [](py::handle a, py::handle items) {
        return py::make_tuple(a, items);
    });
    m.def("positional_only", {"a", "/", "b"}, [](py::handle a, py::handle b) { return py::make_tuple(a, b); });
    // Because `a` is positional-only, a call such as f(1, a=2) puts {"a": 2} in kwargs instead of
    // clashing with `a`.
    m.def("positional_only_kwargs", {"a", "/", "**kwargs"},
          [](py::handle a, py::handle kwargs) { return py::make_tuple(a, kwargs); });
    // '*' makes `b` and `c` keyword-only; `c` defaults to 3.
    m.def("keyword_only", {"a", "*", "b", Param("c").def(py::int_(3))},
          [](py::handle a, py::handle b, py::handle c) { return py::make_tuple(a, b, c); });
    // Records each call in `typed_calls`, so a test can tell that a refused call ran nothing.
    m.add("typed_calls", py::list());
    // Every parameter has an annotation, but `loose` is marked unchecked; the return annotation is
    // str.
    m.def("typed",
          {Param("s").ann(str), Param("i").ann(integer), Param("d").ann(dict), Param("b").ann(bytes),
           Param("o").ann(str).def(py::none()), Param("e").ann(py::handle(PyExc_Exception)).def(py::none()),
           Param("loose").ann(str).unchecked().def(py::none())},
          [g](const Args& a) {
              // typed_calls is reached through the module globals at call time, and the first
              // argument is both recorded and returned.
              g["typed_calls"].attr("append")(a[0]);
              return a[0];
          },
          {.returns = str});
    // `x` is annotated Optional[str], and `y` is annotated with the union of str and NoneType
    // built with `|`.
    py::object optional = import_module("typing").attr("Optional");
    m.def("optional_text", {Param("x").ann(optional[str]), Param("y").ann(py::object(str) | py::object(py::type::of(py::none()))).def(py::str(""))},
          [](py::handle x, py::handle) { return x; }, {.returns = optional[integer], .return_check = Check::Auto});
    // `value` is returned unchanged, so any non-int argument meets the int return annotation under
    // Check::Auto.
    m.def("returns_int", {"value"}, [](py::handle v) { return v; }, {.returns = integer, .return_check = Check::Auto});
    m.def("greet", {Param("name").ann(str)}, [](py::handle name) { return py::str("hello ") + py::str(name); },
          {.returns = str});
    m.def("raise_value_error", {"text"}, [](py::handle text) -> py::object {
        // pybind11's value_error becomes a Python ValueError carrying the text.
        throw py::value_error(py::str(text).cast<std::string>());
    });
    m.def("concat3", {"a", "b", "c"}, [](py::handle a, py::handle b, py::handle c) { return concat({a, b, c}); });
    m.def("raise_runtime", {}, []() -> py::object { throw std::runtime_error("boom"); });
    m.def("call", {"f", "*args", "**kwargs"}, [](py::handle f, py::handle args, py::handle kwargs) {
        // *args and **kwargs arrive as a tuple and a dict and are unpacked again into the call to
        // `f`.
        return f(*py::reinterpret_borrow<py::tuple>(args), **py::reinterpret_borrow<py::dict>(kwargs));
    });
    // These bodies are plain functions that return `x`, but their kind marks them as a coroutine
    // function and an async generator function.
    m.def("coroutine_marked", {"x"}, [](py::handle x) { return x; }, {.kind = FunctionKind::Coroutine});
    m.def("asyncgen_marked", {"x"}, [](py::handle x) { return x; }, {.kind = FunctionKind::AsyncGenerator});
    // A new function object on each call, for tests that must drop it again.
    m.def("fresh", {"default", "annotation"}, [](py::handle def, py::handle ann) {
        // Each call builds a new function whose default and annotation are the arguments, so
        // dropping that function drops its references to them.
        return function({.name = "fresh_made", .module = "korvell_probes._probe",
                         .params = {Param("x").def(def).ann(ann)}, .returns = py::reinterpret_borrow<py::object>(ann)},
                        [](py::handle x) { return x; });
    });
}

void classes(Module& m, py::dict g) {
    // make_class(bases, name, namespace): a class with a method, a class method, a static method and a
    // property, plus the given namespace items, built on the given bases through their metaclass.
    m.def("make_class", {"bases", "name", Param("namespace").def(py::dict())},
          [](py::handle bases, py::handle name, py::handle ns) {
              ClassBuilder b("korvell_probes._probe", py::str(name), py::reinterpret_borrow<py::tuple>(bases));
              b.doc("A probe class.").attr("RED", py::int_(1));
              // Each namespace key is converted with str before it is set on the class.
              for (auto item : py::reinterpret_borrow<py::dict>(ns)) {
                  b.attr(py::str(item.first), py::reinterpret_borrow<py::object>(item.second));
              }
              return b
                  .method("describe", {"self", "suffix"},
                          [](py::handle self, py::handle suffix) {
                              // The name comes from the runtime type of self, so for a class named
                              // Foo, describe("!") gives "Foo!", and a subclass reports its own
                              // name.
                              return py::str("{}{}").format(py::type::handle_of(self).attr("__name__"), suffix);
                          })
                  .classmethod("kind", {"cls"}, [](py::handle cls) { return cls.attr("__name__"); })
                  .staticmethod("twice", {"x"}, [](py::handle x) { return x.attr("__mul__")(2); })
                  .property("tag", [](py::handle self) {
                      return py::str("tag:") + py::str(py::type::handle_of(self).attr("__name__"));
                  })
                  .build();
          });

    // Point: a C++ __new__ and a __repr__ that reaches object's through super(Point, self).
    m.add("Point",
          m.klass("Point")
              .doc("A point on a line.")
              .new_({"cls", "x"},
                    [g](py::handle cls, py::handle x) {
                        // Point is looked up in the globals at call time, because it is added to
                        // the module only after build() returns; super(Point, cls).__new__(cls)
                        // reaches the base __new__.
                        py::object self = super(g["Point"], cls).attr("__new__")(cls);
                        self.attr("x") = x;
                        return self;
                    })
              .method("__repr__", {"self"},
                      [g](py::handle self) { return py::str("Point:") + py::str(super(g["Point"], self).attr("__repr__")()); })
              .method("shifted", {"self", "by"},
                      [](py::handle self, py::handle by) { return py::object(self.attr("x")) + by; })
              .build());

    // ProbeError(message, code): an exception whose __init__ goes through super().
    m.add("ProbeError", m.klass("ProbeError", py::make_tuple(py::handle(PyExc_Exception)))
                            .method("__init__", {"self", "message", Param("code").def(py::int_(0))},
                                    [g](py::handle self, py::handle message, py::handle code) {
                                        // Only the message goes to the base __init__, so args is
                                        // (message,), and `code` is stored as an attribute.
                                        super(g["ProbeError"], self).attr("__init__")(message);
                                        self.attr("code") = code;
                                    })
                            .build());
    m.def("raise_probe_error", {"message", "code"}, [g](py::handle message, py::handle code) -> py::object {
        // ProbeError is fetched from the globals, built with both arguments, and raised.
        raise(g["ProbeError"](message, code));
    });
}

void body(Module& m) {
    // The dict is passed on so the lambdas can reach names that are added later, such as Point and
    // ProbeError.
    py::dict g = m.globals();
    py::dict builtins = py::module_::import("builtins").attr("__dict__");
    functions(m, g, builtins);
    classes(m, g);
}

}  // namespace

KORVELL_MODULE(_probe, body)
