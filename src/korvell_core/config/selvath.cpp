// The one settings object of the process, loaded from the configuration file at first import.
#include "interop/interop.hpp"

namespace {

using namespace interop;

py::object load_config(py::dict g, py::handle cls) {
    py::object instance = cls.attr("_config_instance");
    if (!instance.is_none()) return instance;
    try {
        py::object data = g["ConfigLoader"].attr("open")();
        if (!contains(data, py::str("Welkara"))) {  // `in`, as Python tests it
            PyErr_SetString(PyExc_ValueError, "Config file missing 'Welkara' section");
            throw py::error_already_set();
        }
        py::object section = data["Welkara"];
        py::dict entries(section);  // dict(section) for any other mapping; null fails with a TypeError
        if (!PyArg_ValidateKeywordArguments(entries.ptr())) throw_python_error();  // as ** does
        cls.attr("_config_instance") = call_unpacked(g["AppConfigSetting"], py::tuple(), entries);
        cls.attr("_validate_config")(cls.attr("_config_instance"));
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) {
            g["logging"].attr("error")(py::str("Failed to load config: ") + py::str(e.value()));
        }
        throw;
    }
    return cls.attr("_config_instance");
}

void validate_config(py::dict g, py::handle config) {
    if (truthy(config.attr("environment").attr("is_prod")) &&
        py::object(config.attr("webapp").attr("host")).equal(py::str("0.0.0.0"))) {
        g["logging"].attr("warning")("Production environment is using default host 0.0.0.0");
    }
}

void body(Module& m) {
    py::dict g = m.globals();
    m.add("logging", import_module("logging"));
    m.add("ConfigLoader", import_module("korvell_core.config.loader").attr("ConfigLoader"));
    m.add("AppConfigSetting", import_module("korvell_core.config.schemas.selvath").attr("AppConfigSetting"));
    py::object loader =
        m.klass("AppConfigLoader")
            .attr("_config_instance", py::none())
            .classmethod("load_config", {"cls"}, [g](py::handle cls) { return load_config(g, cls); },
                         {.returns = g["AppConfigSetting"]})
            .classmethod("_validate_config", {"cls", Param("config").ann(g["AppConfigSetting"])},
                         [g](py::handle, py::handle config) { validate_config(g, config); },
                         {.returns = py::none()})
            .build();
    m.add("AppConfigLoader", loader);
    m.add("AppConfig", loader.attr("load_config")());
}

}  // namespace

KORVELL_MODULE(selvath, body)
