// The record of one route check: the request method and path pattern it answers for, and the role,
// action and object the check asks about. Path templates of the web framework become patterns here.
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kDoc = "路由鉴权规则：请求方法、路径模式，以及校验所用的角色、动作与对象。";

// "{id:int}" loses its converter, then every "{id}" becomes a group that takes one path segment. No
// start anchor: the rule still recognises its paths under any prefix the router is mounted with.
py::object convert_path_to_regex(const py::dict& g, py::handle converter, py::handle placeholder, py::handle path) {
    py::object bare = call_method(converter, "sub"_n, "{\\1}"_n, path);
    py::object grouped = call_method(placeholder, "sub"_n, "(?P<\\1>[^/]+)"_n, bare);
    return call_method(lookup(g, "re"_n), "compile"_n, concat({grouped, "$"_n}));
}

void body(Module& m) {
    py::dict g = m.globals();
    py::object str = import_module("builtins").attr("str");
    py::module_ re = import_module("re");
    m.add("re", re);
    m.add("dataclass", import_module("dataclasses").attr("dataclass"));
    m.add("Pattern", import_module("typing").attr("Pattern"));
    // The two rewriting patterns are fixed: compiled once for the process.
    py::object converter = re.attr("compile")("\\{(\\w+):[^}]+}");
    py::object placeholder = re.attr("compile")("\\{(\\w+)}");

    py::dict annotations;
    annotations["method"] = str;
    annotations["pattern"] = g["Pattern"];
    annotations["data_role"] = str;
    annotations["data_act"] = str;
    annotations["data_obj"] = str;
    py::object cls = m.klass("AuthDataRule")
                         .doc(kDoc)
                         .attr("__annotations__", annotations)
                         .staticmethod("convert_path_to_regex", {Param("path").ann(str)},
                                       [g, converter, placeholder](py::handle path) {
                                           return convert_path_to_regex(g, converter, placeholder, path);
                                       },
                                       {.returns = g["Pattern"]})
                         .build();
    m.add("AuthDataRule", g["dataclass"](cls));
}

}  // namespace

KORVELL_MODULE(brackwin, body)
