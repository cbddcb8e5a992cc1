// Validation errors as the client sees them: one {field, message} record per error, the message
// taken from ERROR_MESSAGES, a table applications may change at run time.
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kInvalid = "值无效";
const char* const kMalformed = "输入格式不正确";

const std::pair<const char*, const char*> kErrorMessages[] = {
    {"string_too_short", "长度不能少于 {min_length} 个字符"},
    {"string_too_long", "长度不能超过 {max_length} 个字符"},
    {"string_pattern_mismatch", "格式不符合要求"},
    {"string_type", "必须是字符串类型"},
    {"greater_than", "值必须大于 {gt}"},
    {"greater_than_equal", "值不能小于 {ge}"},
    {"less_than", "值必须小于 {lt}"},
    {"less_than_equal", "值不能大于 {le}"},
    {"int_type", "必须是整数"},
    {"float_type", "必须是数字"},
    {"missing", "该字段为必填项"},
    {"missing_argument", "缺少必需参数"},
    {"bool_type", "必须是布尔值"},
    {"enum", "值不在允许范围内: {expected}"},
    {"value_error", "值无效"},
    {"value_error.email", "邮箱格式不正确"},
    {"url_parsing", "URL 格式不正确"},
    {"literal_error", "值必须是: {expected}"},
    {"union_tag_invalid", "类型标签无效"},
    {"union_tag_not_found", "未找到类型标签"},
};

// text.format(**mapping), with the error `**` gives for what is no mapping.
py::object format_with(py::handle text, py::handle mapping) {
    // A dict passes at once; any other object passes if it has `keys`, as `**` would accept it. A
    // ctx of None raises this TypeError, and message_for does not catch it, so it reaches the
    // caller.
    if (!PyDict_Check(mapping.ptr()) && !py::hasattr(mapping, "keys"_n)) {
        PyErr_Format(PyExc_TypeError, "str.format() argument after ** must be a mapping, not %.200s",
                     Py_TYPE(mapping.ptr())->tp_name);
        throw py::error_already_set();
    }
    return call_unpacked(text.attr("format"_n), py::tuple(), mapping);
}

// The request formatter keeps the last location part as it is (an int for a list index).
py::object request_field(py::handle loc) {
    std::size_t n = py::len(loc);
    // Two or more parts give the last part unchanged. For example ("body", "items", 0) gives the
    // int 0, and ("query", "page") gives "page".
    if (n >= 2) return loc[py::int_(-1)];
    // A single part is turned into text, so ("body",) gives "body".
    if (n == 1) return text_of(loc[py::int_(0)]);
    return py::reinterpret_borrow<py::object>("unknown"_n);
}

py::object pydantic_field(py::handle loc) {
    // Every part is turned into text and joined, so ("user", 0, "email") gives "user -> 0 ->
    // email".
    if (py::len(loc) == 0) return py::reinterpret_borrow<py::object>("unknown"_n);
    py::list parts;
    for (py::handle part : loc) parts.append(text_of(part));
    return call_method(" -> "_n, "join"_n, parts);
}

// The template filled from the record's context; "值无效" gives way to the library's own message.
py::object message_for(py::dict g, py::handle error, py::handle error_type, bool catch_value_error) {
    // A record without ctx formats against an empty dict. A template with a placeholder then
    // raises KeyError and is answered with kMalformed.
    py::object ctx = error.contains("ctx"_n) ? py::object(error["ctx"_n]) : py::dict();
    // ERROR_MESSAGES is looked up at call time, so an application that rebinds the name or edits
    // the dict changes every later message. An unknown type falls back to the invalid text.
    py::object text = call_method(lookup(g, "ERROR_MESSAGES"_n), "get"_n, error_type, "值无效"_n);
    py::object message;
    auto fill = [&] {
        message = format_with(text, ctx);
        // The fallback text, like the "value_error" template, is replaced by the library's own
        // msg.
        if (message.equal("值无效"_n)) message = error["msg"_n];
    };
    // KeyError means a placeholder is missing from ctx, and IndexError means a positional field
    // like {0}. ValueError, from a bad format spec, is caught only on the pydantic path; on the
    // request path it propagates.
    Caught malformed = catching(fill, [&](const py::error_already_set& e) {
        return e.matches(PyExc_KeyError) || e.matches(PyExc_IndexError) ||
               (catch_value_error && e.matches(PyExc_ValueError));
    });
    if (malformed) return py::str(kMalformed);
    return message;
}

using FieldRule = py::object (*)(py::handle);

py::list format_errors(py::dict g, py::handle exc, FieldRule field_of, bool catch_value_error) {
    py::list result;
    // Each record of exc.errors() gives one output record, in the same order.
    for (py::handle error : call_method(exc, "errors"_n)) {
        py::object field = field_of(error["loc"_n]);
        py::object error_type = error["type"_n];
        py::dict record;
        record["field"_n] = field;
        record["message"_n] = message_for(g, error, error_type, catch_value_error);
        result.append(record);
    }
    return result;
}

void body(Module& m) {
    py::dict g = m.globals();
    py::module_ typing = import_module("typing");
    m.add("RequestValidationError", import_module("fastapi.exceptions").attr("RequestValidationError"));
    m.add("ValidationError", import_module("pydantic").attr("ValidationError"));
    for (const char* name : {"List", "Dict", "Any"}) m.add(name, typing.attr(name));

    py::dict messages;
    // A fresh dict is built on each import, so edits made through ERROR_MESSAGES never touch
    // kErrorMessages.
    for (const auto& [type, text] : kErrorMessages) messages[type] = text;
    m.add("ERROR_MESSAGES", messages);

    // The return annotation, List[Dict[str, Any]].
    py::object error_list = g["List"][g["Dict"][py::make_tuple(import_module("builtins").attr("str"), g["Any"])]];
    // The two entry points differ only in the field rule and in whether a ValueError while
    // formatting becomes kMalformed.
    m.def("format_request_validation_error", {Param("exc").ann(g["RequestValidationError"])},
          [g](py::handle exc) { return format_errors(g, exc, request_field, false); }, {.returns = error_list});
    m.def("format_pydantic_validation_error", {Param("exc").ann(g["ValidationError"])},
          [g](py::handle exc) { return format_errors(g, exc, pydantic_field, true); }, {.returns = error_list});
}

}  // namespace

KORVELL_MODULE(dunvane, body)
