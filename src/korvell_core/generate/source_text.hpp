// Text helpers shared by the generator modules: names from the database made safe to stand in
// generated source, double-quoted literals, and code-point strings with Python's own whitespace.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "interop/exact_type.hpp"
#include "interop/interop.hpp"

namespace korvell::generate {

namespace py = pybind11;

using Text = std::u32string;

// ---- code-point text -------------------------------------------------------------------------

inline void append(Text& out, py::handle s) {
    PyObject* o = s.ptr();
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    out.reserve(out.size() + static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyUnicode_READ(kind, data, i));
}

inline void append(Text& out, std::string_view ascii) { out.append(ascii.begin(), ascii.end()); }

inline Text text_of(py::handle s) {
    Text out;
    append(out, s);
    return out;
}

inline py::str to_str(const Text& t) {
    const auto n = static_cast<Py_ssize_t>(t.size());
    return interop::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), n));
}

// str(value), as the interpreter's text conversion writes it.
inline void append_value(Text& out, py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return append(out, value);
    append(out, py::str(value));
}

inline bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

inline Text strip(const Text& t, bool left = true, bool right = true) {
    std::size_t b = 0, e = t.size();
    if (left)
        while (b < e && is_space(t[b])) ++b;
    if (right)
        while (e > b && is_space(t[e - 1])) --e;
    return t.substr(b, e - b);
}

inline bool blank(const Text& t) {
    for (char32_t c : t)
        if (!is_space(c)) return false;
    return true;
}

inline bool contains(py::handle haystack, const char* needle) { return interop::contains(haystack, py::str(needle)); }

// ---- safe identifiers ------------------------------------------------------------------------

inline bool is_keyword(py::handle s) {
    static constexpr std::array<std::string_view, 35> words{
        "False", "None",   "True",    "and",      "as",     "assert", "async", "await", "break",
        "class", "continue", "def",   "del",      "elif",   "else",   "except", "finally", "for",
        "from",  "global", "if",      "import",   "in",     "is",     "lambda", "nonlocal", "not",
        "or",    "pass",   "raise",   "return",   "try",    "while",  "with",  "yield"};
    if (PyUnicode_GET_LENGTH(s.ptr()) > 8 || !PyUnicode_IS_ASCII(s.ptr())) return false;
    std::string_view v = interop::utf8_of(s);
    for (auto w : words)
        if (w == v) return true;
    return false;
}

inline bool is_identifier(py::handle s) { return PyUnicode_IsIdentifier(s.ptr()) == 1; }

// Names a field cannot take in a table class: the ORM's own attributes, and the names pydantic's
// models define under its reserved "model_" prefix. Other names of the models' methods (`json`,
// `schema`, `copy`, ...) and other "model_" names work as fields and keep their own names.
inline bool is_model_attribute(py::handle s) {
    static constexpr std::array<std::string_view, 18> words{
        "metadata",        "registry",         "model_computed_fields", "model_config",  "model_construct",
        "model_copy",      "model_dump",       "model_dump_json",       "model_extra",   "model_fields",
        "model_fields_set", "model_json_schema", "model_parametrized_name", "model_post_init", "model_rebuild",
        "model_validate",  "model_validate_json", "model_validate_strings"};
    if (!PyUnicode_IS_ASCII(s.ptr())) return false;
    std::string_view v = interop::utf8_of(s);
    for (auto w : words)
        if (w == v) return true;
    return false;
}

enum class NameRole { Table, Column };

// A database name as it can stand in source: names that already can are returned as they are;
// others get "_" for every character an identifier cannot hold, a letter before a leading digit
// (and, for attributes, before a leading "_", which the models would take as private), and "_"
// after a keyword (and, for attributes, after a name a table class reserves).
inline py::str safe_identifier(py::handle name, NameRole role) {
    if (!PyUnicode_Check(name.ptr()))
        interop::raise_type_error(std::string("a database name must be str, not ") + Py_TYPE(name.ptr())->tp_name);
    const bool column = role == NameRole::Column;
    bool underscore = PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == U'_';
    if (is_identifier(name) && !is_keyword(name) && !(column && (underscore || is_model_attribute(name))))
        return py::reinterpret_borrow<py::str>(name);
    Text in = text_of(name), out;
    for (char32_t c : in) {
        Text probe{U'a', c};
        out.push_back(is_identifier(to_str(probe)) ? c : U'_');
    }
    const char32_t lead = column ? U'f' : U't';
    if (out.empty()) {
        out.push_back(lead);
    } else if (!is_identifier(to_str(Text(1, out[0])))) {  // a digit or another non-starting character
        out.insert(out.begin(), {lead, U'_'});
    } else if (column && out[0] == U'_') {
        out.insert(out.begin(), lead);
    }
    py::str result = to_str(out);
    if (is_keyword(result) || (column && is_model_attribute(result))) result = py::str(result + py::str("_"));
    return result;
}

// ---- double-quoted literals ------------------------------------------------------------------

inline void hex_escape(Text& out, char32_t c, int digits, char32_t marker) {
    static const char* const hex = "0123456789abcdef";
    out.push_back(U'\\');
    out.push_back(marker);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(static_cast<char32_t>(hex[(c >> shift) & 0xF]));
}

// The text as the body of a double-quoted literal; in an f-string braces are doubled too.
// Plain text (no quote, backslash, control character or brace) comes back unchanged.
inline void append_escaped(Text& out, py::handle value, bool fstring = false) {
    Text in = PyUnicode_Check(value.ptr()) ? text_of(value) : text_of(py::str(value));
    for (char32_t c : in) {
        switch (c) {
            case U'\\': append(out, "\\\\"); break;
            case U'"': append(out, "\\\""); break;
            case U'\n': append(out, "\\n"); break;
            case U'\r': append(out, "\\r"); break;
            case U'\t': append(out, "\\t"); break;
            case U'{':
            case U'}':
                out.push_back(c);
                if (fstring) out.push_back(c);
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                    hex_escape(out, c, 2, U'x');
                } else if (c >= 0xD800 && c < 0xE000) {
                    hex_escape(out, c, 4, U'u');
                } else {
                    out.push_back(c);
                }
        }
    }
}

inline void append_quoted(Text& out, py::handle value) {
    out.push_back(U'"');
    append_escaped(out, value);
    out.push_back(U'"');
}

}  // namespace korvell::generate
