// The metadata of one database view: a table's metadata whose columns come from reflecting the view
// as a whole, with its first column taken as the key and no lengths, defaults or foreign keys.
#include "interop/interop.hpp"
#include "interop/lookups.hpp"
#include "korvell_core/generate/value_types.hpp"

namespace {

using namespace interop;
namespace gen = korvell::generate;

const char* const kNoKey = "无主键-第一个为主键";

void construct(py::dict g, const Args& a) {
    py::object init = g["MetaTable"_n].attr("__init__"_n);
    py::tuple given = py::reinterpret_borrow<py::tuple>(a[1]);
    py::list args;
    args.append(a[0]);
    for (py::handle v : given) args.append(v);
    checked(PyObject_Call(init.ptr(), py::tuple(args).ptr(), a[2].ptr()));
}

// The view as the builder's inspector reflected it with the rest of its schema, or None: an
// inspector without that service, or a view it does not hold.
py::object reflected_with_schema(py::handle inspector, py::handle name, py::handle schema) {
    py::object hook = optional_attr(inspector, "reflected_view"_n);
    if (!hook) return py::none();
    return call(hook, name, schema);
}

py::list get_columns(py::dict g, py::handle self) {
    py::object name = self.attr("table_or_view_name"_n), schema = self.attr("schema_name"_n);
    py::object inspector = self.attr("inspector"_n);
    py::object table = reflected_with_schema(inspector, name, schema);
    // Otherwise a fresh collection: nothing reflected earlier is reused.
    if (table.is_none())
        table = call_kw<"autoload_with", "schema">(g["Table"_n], name, call(g["MetaData"_n]), inspector.attr("bind"_n),
                                                    schema);
    py::object get_sa_type = g["MetaTable"_n].attr("get_sa_type"_n), meta_column = g["MetaColumn"_n];
    py::list out;
    bool key = true;
    for (py::handle column : py::object(table.attr("columns"_n))) {
        py::object reflected = column.attr("type"_n), column_name = column.attr("name"_n);
        py::object column_type = gen::underlying_type(reflected);
        py::object sa_type = gen::own_sa_type(column_type, schema);
        if (sa_type.is_none()) sa_type = call(get_sa_type, column_type, py::bool_(key));
        // The column the view's routes read by holds what its table's key holds.
        if (sa_type.is_none() && key && gen::sqlite_key_integer(inspector, column_type))
            sa_type = py::str("BigInteger");
        py::object type_name = gen::value_type_name(column_type);
        if (!gen::mappable(type_name, sa_type)) {
            py::object type_text = gen::left_out_type(inspector, schema, name, column_name, reflected);
            call_method(self.attr("left_out"_n), "append"_n, py::make_tuple(column_name, type_text));
            continue;
        }
        py::object comment = key ? py::object(py::str(kNoKey)) : py::object(column.attr("comment"_n));
        py::object nullable = column.attr("nullable"_n);
        // As a table's: a nullable date or time is NULL, not the current time.
        out.append(call_kw<"filled">(meta_column, column_name, type_name, sa_type, nullable, py::none(), py::bool_(key),
                                     comment, py::none(), gen::unfilled_date_mark(type_name, truthy(nullable))));
        key = false;
    }
    return out;
}

void body(Module& m) {
    py::dict g = m.globals();
    py::module_ sqlalchemy = import_module("sqlalchemy");
    m.add("MetaData", sqlalchemy.attr("MetaData"));
    m.add("Table", sqlalchemy.attr("Table"));
    m.add("MetaTable", import_module("korvell_core.generate.drevik").attr("MetaTable"));
    m.add("MetaColumn", import_module("korvell_core.generate.jarnish").attr("MetaColumn"));
    py::object str = import_module("builtins").attr("str");
    py::object columns = import_module("builtins").attr("list")[g["MetaColumn"]];
    m.add("MetaView", m.klass("MetaView", py::make_tuple(g["MetaTable"]))
                          .method("__init__", {"self", "*args", "**kwargs"}, [g](const Args& a) {
                              construct(g, a);
                              return py::none();
                          })
                          .method("get_columns", {"self"}, [g](py::handle self) { return get_columns(g, self); },
                                  {.returns = columns})
                          .method("get_import_korvell_core", {"self"},
                                  [](py::handle) { return py::str("from korvell_core import BaseResponse"); },
                                  {.returns = str})
                          .method("get_import_sqlmodel", {"self"},
                                  [](py::handle) { return py::str("from sqlmodel import Field"); }, {.returns = str})
                          .build());
}

}  // namespace

KORVELL_MODULE(palgrin, body)
