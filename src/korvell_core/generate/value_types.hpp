// The value type of a reflected column, as the generated declarations name it, and whether the
// ORM can map a field of that type.
#pragma once

#include <array>
#include <string_view>

#include "korvell_core/generate/source_text.hpp"

namespace korvell::generate {

using interop::operator""_n;

[[noreturn]] inline void unmappable(py::handle table, py::handle column, py::handle column_type) {
    interop::raise_value_error(py::str("cannot generate column {!r} of table {!r}: the ORM has no mapping for its type {}")
                                   .format(column, table, py::str(column_type)));
}

// The name of the value type the column type reports (`python_type`); a type that cannot name one
// stops the run with the table, column and type named.
inline py::object value_type_name(py::handle column_type, py::handle table, py::handle column) {
    try {
        return column_type.attr("python_type"_n).attr("__name__"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    unmappable(table, column, column_type);
}

// Value types a field maps without help, and those whose imports the entity module carries.
inline void require_mappable(py::handle type_name, py::handle sa_type, py::handle table, py::handle column,
                             py::handle column_type) {
    static constexpr std::array<std::string_view, 11> mapped{"int",  "str",  "float", "bool",      "bytes", "Decimal",
                                                             "UUID", "date", "time",  "datetime", "timedelta"};
    if (PyUnicode_Check(sa_type.ptr()) && py::str(sa_type).equal(py::str("JSON"))) return;
    if (PyUnicode_Check(type_name.ptr())) {
        std::string_view v = interop::utf8_of(type_name);
        for (auto name : mapped)
            if (name == v) return;
    }
    unmappable(table, column, column_type);
}

}  // namespace korvell::generate
