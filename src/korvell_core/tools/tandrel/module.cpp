// The module body: the imports and names it holds, the QueryBuilder class, and the column checks
// the record schemas share with it.
#include "tandrel.hpp"

namespace tandrel {

// ---- module -------------------------------------------------------------------------------------

py::object descriptor(py::handle cls, const char* name) {
    // Reads the class dict directly rather than using attribute access, so a classmethod or
    // staticmethod comes back as its wrapper object, not bound to the class.
    return cls.attr("__dict__"_n)[name];
}

void body(Module& m) {
    import_datetime_conditions();
    import_datetime_shaping();
    // Every name added with m.add lands in this dict, which lookup reads at call time, as it does
    // for raise_request_validation_error, so reassigning such a global after import changes what
    // the functions use.
    py::dict g = m.globals();
    // str and int are taken from builtins to serve as parameter annotations.
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"];
    py::module_ typing = import_module("typing");
    py::module_ sqlmodel = import_module("sqlmodel");
    py::module_ sqlalchemy = import_module("sqlalchemy");
    py::module_ records = import_module("korvell_core.schemas.query_request");
    py::module_ bramock = import_module("korvell_core.tools.bramock");
    py::module_ type_vars = import_module("korvell_core.type.var");
    m.add("logging", import_module("logging"));
    m.add("importlib", import_module("importlib"));
    m.add("Optional", typing.attr("Optional"));
    m.add("Type", typing.attr("Type"));
    m.add("SQLModel", sqlmodel.attr("SQLModel"));
    m.add("and_", sqlmodel.attr("and_"));
    m.add("or_", sqlmodel.attr("or_"));
    m.add("AutoString", sqlmodel.attr("AutoString"));
    m.add("BigInteger", sqlalchemy.attr("BigInteger"));
    m.add("TenantManager", import_module("korvell_core.tools.skellan").attr("TenantManager"));
    m.add("raise_request_validation_error",
          import_module("korvell_core.exception.ferrisk").attr("raise_request_validation_error"));
    m.add("get_class_fields_with_sa_type", bramock.attr("get_class_fields_with_sa_type"));
    m.add("convert_datetime_iso_to_standard", bramock.attr("convert_datetime_iso_to_standard"));
    // The four record classes are republished under their own names, where check_conditions looks
    // them up and the methods use them as annotations.
    for (const char* name : {"Condition", "QuerySimpleCondition", "QueryLogicOperation", "QueryRequest"})
        m.add(name, records.attr(name));
    m.add("SQLModelDB", type_vars.attr("SQLModelDB"));
    m.add("SQLModelResponse", type_vars.attr("SQLModelResponse"));

    // The state is shared: each method lambda below holds its own copy of this pointer, so the
    // state lives as long as any of them.
    auto state = std::make_shared<State>();
    State& s = *state;
    s.g = g;
    // Raised by the builder, the data service's field checks and the tree shaping for a request the
    // client got wrong; still a ValueError, so callers that catch one keep working.
    s.refusal = m.klass("_Refusal", py::make_tuple(py::handle(PyExc_ValueError)))
                    .doc("A query request the client got wrong, in the query builder's words.")
                    .build();
    // Published as a module global as well as being kept in the state.
    m.add("_Refusal", s.refusal);
    py::module_ re = import_module("re");
    // Accepts one word optionally followed by AS and an alias word, ignoring case: "name AS n"
    // gives groups ("name", "n"), "name" gives ("name", None), and "a.b" does not match.
    s.field_expr = re.attr("compile")(R"(^(\w+)(?:\s+as\s+(\w+))?$)", re.attr("IGNORECASE"));
    // Cached once so that a later call can tell whether the module global has since been replaced.
    s.convert_iso = bramock.attr("convert_datetime_iso_to_standard");
    s.timezone = import_module("datetime").attr("timezone");
    py::module_ decimal = import_module("decimal");
    s.decimal_type = decimal.attr("Decimal");
    s.invalid_operation = decimal.attr("InvalidOperation");
    // The SQLAlchemy classes are cached in the state, so checks such as column_int_bits test
    // isinstance against them without any module lookup.
    s.true_ = sqlalchemy.attr("true");
    s.false_ = sqlalchemy.attr("false");
    s.small_integer = sqlalchemy.attr("SmallInteger");
    s.big_integer = sqlalchemy.attr("BigInteger");
    s.integer = sqlalchemy.attr("Integer");
    s.date_time = sqlalchemy.attr("DateTime");
    s.date = sqlalchemy.attr("Date");
    s.time_of_day = sqlalchemy.attr("Time");
    s.bind_parameter = sqlalchemy.attr("BindParameter");
    s.string = sqlalchemy.attr("String");
    s.enumeration = sqlalchemy.attr("Enum");
    s.json = sqlalchemy.attr("JSON");
    s.array = sqlalchemy.attr("ARRAY");
    s.type_decorator = sqlalchemy.attr("TypeDecorator");
    s.type_coerce = sqlalchemy.attr("type_coerce");
    s.boolean = sqlalchemy.attr("Boolean");
    // Built after the fields above are set, because it receives the state.
    s.moment = make_moment_class(m, s);
    m.add("_Moment", s.moment);

    // Annotation objects are built once here and shared by the method parameters below.
    py::object Type = g["Type"], Optional = g["Optional"];
    py::object sqlmodel_class = Type[g["SQLModel"]];
    py::object query_request = g["QueryRequest"], condition = g["Condition"];
    py::object optional_text = Optional[str];
    // The lambdas capture this by copy, which copies the shared_ptr itself, not the reference.
    const StatePtr& st = state;

    // Each method is a thin lambda that passes its Python arguments to the matching C++ function
    // along with the state; Param.ann sets an annotation, def sets a default, and "*" makes the
    // parameters after it keyword-only.
    py::object cls =
        m.klass("QueryBuilder")
            .classmethod("build_list",
                         {"cls", "request_fields", "items", Param("model_class").ann(Type[g["SQLModelDB"]]),
                          Param("response_class").ann(Type[g["SQLModelResponse"]]).def(py::none())},
                         [st](py::handle cls, py::handle request_fields, py::handle items, py::handle model_class,
                              py::handle response_class) {
                             // response_class is None when the caller leaves it out.
                             return build_list(*st, cls, request_fields, items, model_class, response_class);
                         })
            .classmethod("_get_result_fields", {"cls", "request_fields", "result_fields"},
                         [st](py::handle cls, py::handle request_fields, py::handle result_fields) {
                             return get_result_fields(*st, cls, request_fields, result_fields);
                         })
            .classmethod("_format_datetime", {"cls", "value"},
                         [st](py::handle, py::handle value) {
                             // True only while the module global is still the original bramock
                             // function; if it has been replaced, format_datetime learns this
                             // through direct_iso.
                             bool direct_iso = lookup(st->g, "convert_datetime_iso_to_standard"_n).is(st->convert_iso);
                             return format_datetime(*st, value, direct_iso);
                         })
            .staticmethod("get_order_by", {Param("query").ann(query_request), Param("model_class").ann(sqlmodel_class)},
                          [st](py::handle query, py::handle model_class) { return get_order_by(*st, query, model_class); })
            .classmethod("get_fields",
                         {"cls", Param("query").ann(query_request), Param("model_class").ann(sqlmodel_class)},
                         [st](py::handle cls, py::handle query, py::handle model_class) {
                             return get_fields(*st, cls, query, model_class);
                         })
            .staticmethod("_get_fields_and_alias", {Param("expr").ann(str)},
                          [st](py::handle expr) { return parse_field_expression(*st, expr); })
            .classmethod("get_where",
                         {"cls", Param("condition").ann(condition), Param("model_class").ann(sqlmodel_class)},
                         [st](py::handle cls, py::handle condition, py::handle model_class) {
                             return get_where(*st, cls, condition, model_class);
                         })
            .staticmethod("_get_where", {Param("condition").ann(condition), Param("model_class").ann(sqlmodel_class)},
                          [st](py::handle condition, py::handle model_class) {
                              // The underscore variant forwards to get_where_node, not to the same
                              // function as get_where above.
                              return get_where_node(*st, condition, model_class);
                          })
            .classmethod("_build_simple_condition",
                         {"cls", Param("condition").ann(g["QuerySimpleCondition"]),
                          Param("model_class").ann(sqlmodel_class)},
                         [st](py::handle cls, py::handle condition, py::handle model_class) {
                             return build_simple_condition(*st, cls, condition, model_class);
                         })
            .staticmethod("get_condition_python_value", {"field", "field_type", "field_value"},
                          [st](py::handle field, py::handle field_type, py::handle field_value) {
                              return get_condition_python_value(*st, field, field_type, field_value);
                          })
            .staticmethod("_build_logic_operation",
                          {Param("operation").ann(g["QueryLogicOperation"]), Param("model_class").ann(sqlmodel_class)},
                          [st](py::handle operation, py::handle model_class) {
                              return build_logic_operation(*st, operation, model_class);
                          })
            .classmethod("_build_tree_convert_dict",
                         {"cls", "items", "*", Param("field_children").ann(optional_text),
                          Param("tag").ann(optional_text), "model_class"},
                         [st](py::handle cls, py::handle items, py::handle field_children, py::handle tag,
                              py::handle model_class) {
                             // field_children, tag and model_class can only be passed by keyword.
                             return build_tree_convert_dict(*st, cls, items, field_children, tag, model_class);
                         })
            .classmethod("_get_response_class_from_items_0", {"cls", "item"},
                         [st](py::handle, py::handle item) { return get_response_class_from_items_0(*st, item); })
            .classmethod("_build_tree_by_pid", {"cls", "dict_items", "field_id", "field_pid", "tag", "fields"},
                         [st](py::handle cls, py::handle dict_items, py::handle field_id, py::handle field_pid,
                              py::handle tag, py::handle fields) {
                             return build_tree_by_pid(*st, cls, dict_items, field_id, field_pid, tag, fields);
                         })
            .classmethod("method_name", {"cls", "fields", "item", "tag"},
                         [st](py::handle cls, py::handle fields, py::handle item, py::handle tag) {
                             // select_fields' result is discarded, so the Python call returns
                             // None.
                             select_fields(*st, cls, fields, item, tag);
                         })
            .classmethod("build_tree",
                         {"cls", "items", "*", Param("query").ann(query_request), "model_class", "response_class"},
                         [st](py::handle cls, py::handle items, py::handle query, py::handle model_class,
                              py::handle response_class) {
                             return build_tree(*st, cls, items, query, model_class, response_class);
                         })
            .classmethod("_reset_select_fields_with_tag", {"cls", "items", "tag", "fields"},
                         [](py::handle cls, py::handle items, py::handle tag, py::handle fields) {
                             // The only method that takes no state.
                             return reset_select_fields_with_tag(cls, items, tag, fields);
                         })
            .classmethod("_result_select_fields", {"cls", "item", "item_keys", "fields", "result_item"},
                         [st](py::handle cls, py::handle item, py::handle item_keys, py::handle fields,
                              py::handle result_item) {
                             return result_select_fields(*st, cls, item, item_keys, fields, result_item);
                         })
            .classmethod("check_query_request", {"cls", "query"},
                         [st](py::handle, py::handle query) { check_query_request(*st, query); })
            .build();
    // Raw descriptors are taken from the built class and stored in the state, so the state holds
    // the exact objects defined on it.
    s.d_format_datetime = descriptor(cls, "_format_datetime");
    s.d_get_fields_and_alias = descriptor(cls, "_get_fields_and_alias");
    s.d_get_result_fields = descriptor(cls, "_get_result_fields");
    s.d_get_where = descriptor(cls, "_get_where");
    s.d_build_simple_condition = descriptor(cls, "_build_simple_condition");
    s.d_get_condition_python_value = descriptor(cls, "get_condition_python_value");
    s.d_build_logic_operation = descriptor(cls, "_build_logic_operation");
    s.d_build_tree_convert_dict = descriptor(cls, "_build_tree_convert_dict");
    s.d_build_tree_by_pid = descriptor(cls, "_build_tree_by_pid");
    s.d_method_name = descriptor(cls, "method_name");
    // Published only after its descriptors are stored in the state.
    m.add("QueryBuilder", cls);
    // The limits are exposed as module globals with the same constants the C++ checks use.
    m.add("MAX_GROUP_DEPTH", py::int_(kMaxGroupDepth));
    m.add("MAX_CONDITIONS", py::int_(kMaxConditions));
    m.add("MAX_FIELDS", py::int_(kMaxFields));
    m.add("MAX_SORT_KEYS", py::int_(kMaxSortKeys));
    m.add("MAX_IN_VALUES", py::int_(kMaxInValues));
    m.add("MAX_LIKE_LENGTH", py::int_(kMaxLikeLength));

    // What a column holds, for the record schemas to check bodies by the query builder's own rules;
    // private here, published by korvell_core.tools.column_rules.
    m.def("_column_int_bits", {"column_type"}, [st](py::handle column_type) {
        // Gives 64, 16 or 32 for BigInteger, SmallInteger or Integer column types and None for any
        // other type.
        std::optional<int> bits = column_int_bits(*st, column_type);
        return bits ? py::object(py::int_(*bits)) : py::object(py::none());
    });
    m.def("_fits_int_bits", {"value", Param("bits").ann(builtins["int"])}, [](py::handle value, py::handle bits) {
        int overflow = 0;
        // Width is checked first because int_bounds shifts by bits - 1: 0 would shift by -1 and
        // anything over 64 would shift past the type; 8, for instance, gives a range of -128 to
        // 127.
        long width = PyLong_AsLongAndOverflow(bits.ptr(), &overflow);
        if (overflow || width < 1 || width > 64) raise_value_error(py::str("bits must be from 1 to 64"));
        return fits_int_bits(value, static_cast<int>(width));
    });
    // Any value that isn't a str gives False.
    m.def("_holds_nul", {"value"}, [](py::handle value) { return holds_nul(value); });
}

}  // namespace tandrel

KORVELL_MODULE(tandrel, tandrel::body)
