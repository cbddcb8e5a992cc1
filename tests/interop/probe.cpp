// Functions and classes made through the support library, for its own tests.
#include "interop/interop.hpp"

namespace {

using namespace interop;

void body(Module& m) {
    py::dict builtins = py::module_::import("builtins").attr("__dict__");
    auto str = builtins["str"], integer = builtins["int"], dict = builtins["dict"], bytes = builtins["bytes"];

    m.def("first", {"a", "b"}, [](py::handle a, py::handle) { return a; });
    m.def("echo",
          {"a", Param("b").def(py::int_(2)), "*args", Param("c").def(py::none()), "**kwargs"},
          [](const Args& a) { return py::make_tuple(a[0], a[1], a[2], a[3], a[4]); }, {.doc = "Echoes its arguments."});
    m.def("positional_only", {"a", "/", "b"}, [](py::handle a, py::handle b) { return py::make_tuple(a, b); });
    m.def("keyword_only", {"a", "*", "b", Param("c").def(py::int_(3))},
          [](py::handle a, py::handle b, py::handle c) { return py::make_tuple(a, b, c); });
    m.def("typed",
          {Param("s").ann(str), Param("i").ann(integer), Param("d").ann(dict), Param("b").ann(bytes),
           Param("o").ann(str).def(py::none()), Param("e").ann(py::handle(PyExc_Exception)).def(py::none()),
           Param("loose").ann(str).unchecked().def(py::none())},
          [](const Args& a) { return a[0]; }, {.returns = str});
    m.def("returns_int", {"value"}, [](py::handle v) { return v; }, {.returns = integer, .return_check = Check::Auto});
    m.def("raise_value_error", {"text"}, [](py::handle text) -> py::object {
        throw py::value_error(py::str(text).cast<std::string>());
    });
    m.def("raise_runtime", {}, []() -> py::object { throw std::runtime_error("boom"); });
    m.def("call", {"f", "*args", "**kwargs"}, [](py::handle f, py::handle args, py::handle kwargs) {
        return f(*py::reinterpret_borrow<py::tuple>(args), **py::reinterpret_borrow<py::dict>(kwargs));
    });
    m.def("coroutine_marked", {"x"}, [](py::handle x) { return x; }, {.kind = FunctionKind::Coroutine});
    m.def("asyncgen_marked", {"x"}, [](py::handle x) { return x; }, {.kind = FunctionKind::AsyncGenerator});

    // make_class(bases, name): a class with a method, a class method, a static method and a property,
    // built on the given bases through their metaclass.
    m.def("make_class", {"bases", "name"}, [](py::handle bases, py::handle name) {
        return ClassBuilder("korvell_core._probe", py::str(name), py::reinterpret_borrow<py::tuple>(bases))
            .doc("A probe class.")
            .attr("RED", py::int_(1))
            .method("describe", {"self", "suffix"},
                    [](py::handle self, py::handle suffix) {
                        return py::str("{}{}").format(py::type::handle_of(self).attr("__name__"), suffix);
                    })
            .classmethod("kind", {"cls"}, [](py::handle cls) { return cls.attr("__name__"); })
            .staticmethod("twice", {"x"}, [](py::handle x) { return x.attr("__mul__")(2); })
            .property("tag", [](py::handle self) { return py::str("tag:") + py::str(py::type::handle_of(self).attr("__name__")); })
            .build();
    });
}

}  // namespace

KORVELL_MODULE(_probe, body)
