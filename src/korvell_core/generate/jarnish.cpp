// One column of a generated entity: the value record the templates and the column filters read.
#include "interop/interop.hpp"
#include "interop/records.hpp"

namespace {

using namespace interop;

void body(Module& m) {
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object optional = import_module("typing").attr("Optional");
    py::object any = import_module("typing").attr("Any");
    py::object str = builtins["str"], boolean = builtins["bool"], integer = builtins["int"];
    py::object foreign = import_module("korvell_core.generate.strovel").attr("MetaForeignColumn");
    m.add("MetaForeignColumn", foreign);
    py::object none = py::none();
    auto b = m.klass("MetaColumn");
    record_fields(b, {{"name", str, {}},
                      {"type", any, {}},
                      {"sa_type", optional[str], {}},
                      {"nullable", boolean, {}},
                      {"default", optional[str], {}},
                      {"is_primary", boolean, {}},
                      {"comment", str, py::str("")},
                      {"max_length", optional[integer], none},
                      {"precision", optional[integer], none},
                      {"scale", optional[integer], none},
                      {"foreign_key", optional[foreign], none},
                      // Who fills the column when a create leaves it out: "database" (its DEFAULT
                      // or identity), "generated" (the database alone: no body holds it), "stamp"
                      // (the data layer), "clock" (the current time: a NOT NULL date or time
                      // without a DEFAULT), "null" (nobody: a nullable date or time stays NULL) or,
                      // for a key, "client" (nobody: the create sends it) and "default" (a DEFAULT
                      // that is no sequence: the create may send it). Unmarked, the record reads as
                      // its other fields say: a key takes the generated id, a date or time the
                      // current time.
                      {"filled", optional[str], none}});
    m.add("MetaColumn", as_dataclass(b.build()));
}

}  // namespace

KORVELL_MODULE(jarnish, body)
