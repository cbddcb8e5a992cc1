// One foreign-key relationship between two tables, seen from either end, and the naming of the
// relationship properties the generated entities declare for it.
#include <string_view>

#include "interop/interop.hpp"
#include "interop/records.hpp"
#include "korvell_core/generate/source_text.hpp"

namespace {

using namespace interop;
namespace gen = korvell::generate;

// Compares code point by code point with an ASCII prefix, so an ASCII letter in `prefix` matches
// only that same character, case included; `s` must already be a str.
bool starts_with(py::handle s, std::string_view prefix) {
    Py_ssize_t n = static_cast<Py_ssize_t>(prefix.size());
    if (PyUnicode_GET_LENGTH(s.ptr()) < n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(s.ptr(), i) != static_cast<Py_UCS4>(prefix[i])) return false;
    return true;
}

// Same comparison as `starts_with`, against the last `suffix.size()` code points; a string shorter
// than the suffix never matches.
bool ends_with(py::handle s, std::string_view suffix) {
    Py_ssize_t n = static_cast<Py_ssize_t>(suffix.size()), len = PyUnicode_GET_LENGTH(s.ptr());
    if (len < n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(s.ptr(), len - n + i) != static_cast<Py_UCS4>(suffix[i])) return false;
    return true;
}

// Code points from `start` up to `end`, with any failure raised as the interpreter's error.
py::str slice(py::handle s, Py_ssize_t start, Py_ssize_t end) {
    return py::reinterpret_steal<py::str>(checked(PyUnicode_Substring(s.ptr(), start, end)).release());
}

// Anything but text fails on the first text operation, with the interpreter's own error.
py::str as_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    value.attr("startswith"_n)("t_");  // the interpreter's own error for a value without text operations
    // Reached only when the `startswith` call above succeeds, so such a value still fails, as a
    // TypeError.
    raise_type_error(std::string("expected str, got ") + Py_TYPE(value.ptr())->tp_name);
}

// Trace: "t_order_item" loses "t_", splits at its last "_" into "order" and "item", and gives
// "order_items"; "user" has no "_", so head and tail are both "user" and the result is "users".
py::object get_plural_name(py::handle self, py::handle source) {
    py::str text = as_text(source);
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    // Both prefixes are tried in turn, so "t_v_x" loses both before the split.
    if (starts_with(text, "t_")) text = slice(text, 2, len), len -= 2;
    if (starts_with(text, "v_")) text = slice(text, 2, len), len -= 2;
    // Searches backwards for the last "_"; -1 means none and -2 means the search itself failed.
    Py_ssize_t cut = PyUnicode_FindChar(text.ptr(), '_', 0, len, -1);
    if (cut == -2) throw_python_error();
    py::str head = cut < 0 ? text : slice(text, 0, cut);
    py::str tail = cut < 0 ? text : slice(text, cut + 1, len);
    py::object plural = call_method(self, "_make_plural_entity"_n, tail);
    // Also true for a repeated name such as "item_item", which gives just "items".
    if (head.equal(tail)) return plural;
    return head + py::str("_") + plural;
}

// "customer_id" gives "customer"; any other exact str comes back unchanged, and anything but an
// exact str is refused.
py::object get_property_name(py::handle source) {
    require_exact(source, Check::Str, "source");
    if (!ends_with(source, "_id")) return py::reinterpret_borrow<py::object>(source);
    return slice(source, 0, PyUnicode_GET_LENGTH(source.ptr()) - 3);
}

// The class's table is consulted first, by the lowered word, so "Person" gives the stored "people"
// and "ox" gives "oxen" before the "x" rule can add "es".
py::object make_plural_entity(py::handle cls, py::handle entity_name) {
    py::str word = as_text(entity_name);
    py::object irregular = cls.attr("irregular_plurals"_n);
    py::object lowered = call_method(word, "lower"_n);
    // If `irregular_plurals` has been replaced by something other than a dict, the table is
    // skipped and only the suffix rules apply.
    if (PyDict_Check(irregular.ptr()))
        if (py::object found = optional_item(irregular, lowered)) return found;
    for (std::string_view ending : {"s", "x", "z", "sh", "ch"})
        if (ends_with(word, ending)) return word + py::str("es");
    Py_ssize_t len = PyUnicode_GET_LENGTH(word.ptr());
    // A consonant before the final "y" turns "city" into "cities"; a vowel keeps "day" as "days",
    // and a lone "y" falls through to "ys".
    if (ends_with(word, "y") && len >= 2) {
        Py_UCS4 before = PyUnicode_READ_CHAR(word.ptr(), len - 2);
        if (std::u32string_view(U"aeiou").find(static_cast<char32_t>(before)) == std::u32string_view::npos)
            return slice(word, 0, len - 1) + py::str("ies");
    }
    // "leaf" gives "leaves"; the "fe" case below gives "knife" → "knives".
    if (ends_with(word, "f")) return slice(word, 0, len - 1) + py::str("ves");
    if (ends_with(word, "fe")) return slice(word, 0, len - 2) + py::str("ves");
    return word + py::str("s");
}

py::dict irregular_plurals() {
    py::dict table;
    const char* pairs[][2] = {{"person", "people"},      {"child", "children"},    {"man", "men"},
                              {"woman", "women"},        {"foot", "feet"},         {"tooth", "teeth"},
                              {"mouse", "mice"},         {"goose", "geese"},       {"ox", "oxen"},
                              {"criterion", "criteria"}, {"phenomenon", "phenomena"}, {"datum", "data"},
                              {"analysis", "analyses"},  {"thesis", "theses"},     {"crisis", "crises"},
                              {"index", "indices"},      {"matrix", "matrices"},   {"vertex", "vertices"},
                              {"focus", "foci"}};
    // Keys are lowercase singulars, matching the lowered look-up in `make_plural_entity`.
    for (auto& [singular, plural] : pairs) table[py::str(singular)] = py::str(plural);
    return table;
}

// Builds `MetaForeignColumn` as a record with ten required str fields, then adds plural and
// property naming.
void body(Module& m) {
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"];
    py::object optional_str = import_module("typing").attr("Optional")[str];
    auto b = m.klass("MetaForeignColumn");
    std::vector<RecordField> fields;
    for (const char* name : {"schema_name", "alias_index", "constrained_table", "constrained_class", "constrained_column",
                             "constrained_name", "referred_table", "referred_class", "referred_column", "referred_name"})
        fields.push_back({name, str, py::object()});
    // Set only for a key into another schema, whose table lives in another registry.
    fields.push_back({"referred_schema", optional_str, py::none()});
    record_fields(b, fields)
        .attr("irregular_plurals", irregular_plurals())
        .method("get_plural_name", {"self", Param("source").ann(str).unchecked()}, get_plural_name,
                {.returns = str})
        .classmethod("get_property_name", {"cls", Param("source").ann(str).unchecked()},
                     [](py::handle, py::handle source) { return get_property_name(source); }, {.returns = str})
        .classmethod("_make_plural_entity", {"cls", Param("entity_name").ann(str).unchecked()}, make_plural_entity,
                     {.returns = str});
    m.add("MetaForeignColumn", as_dataclass(b.build()));
}

}  // namespace

KORVELL_MODULE(strovel, body)
