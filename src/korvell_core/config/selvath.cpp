// The one settings object of the process, loaded from the configuration file at first import.
#include "interop/interop.hpp"
#include "interop/mappings.hpp"

namespace {

using namespace interop;

// Keeps one settings object per class in the class attribute `_config_instance`, which starts as
// None, and hands it out from `load_config`. The first call opens the configuration through
// `ConfigLoader` and requires a "Welkara" section. It unpacks that section as keyword arguments
// into `AppConfigSetting` and passes the result to `_validate_config`. Later calls return the
// stored object without reading the file again. Loading runs once, at import, and its result is
// exposed as `AppConfig`.
py::object load_config(py::dict g, py::handle cls) {
    py::object instance = cls.attr("_config_instance"_n);
    if (!instance.is_none()) return instance;
    Caught e = catching([&] {
        py::object data = call_method(lookup(g, "ConfigLoader"_n), "open"_n);
        if (!contains(data, "Welkara"_n)) {  // `in`, as Python tests it
            raise_value_error(py::str("Config file missing 'Welkara' section"));
        }
        // dict(section) for any other mapping; a null section fails with a TypeError.
        py::dict entries(data[py::handle("Welkara"_n)]);
        cls.attr("_config_instance"_n) = call_unpacked(lookup(g, "AppConfigSetting"_n), py::tuple(), entries);
        call_method(cls, "_validate_config"_n, cls.attr("_config_instance"_n));
    });
    // A failure anywhere in loading is logged and then rethrown as the same error, so the importer
    // still sees the original exception.
    if (e) {
        call_method(lookup(g, "logging"_n), "error"_n, py::str("Failed to load config: ") + py::str(e->value()));
        throw *e;
    }
    return cls.attr("_config_instance"_n);
}

void validate_config(py::dict g, py::handle config) {
    if (truthy(config.attr("environment"_n).attr("is_prod"_n)) &&
        equal(config.attr("webapp"_n).attr("host"_n), py::str("0.0.0.0"))) {
        call_method(lookup(g, "logging"_n), "warning"_n, py::str("Production environment is using default host 0.0.0.0"));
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
    // Loading runs at import, so a missing file or section makes importing this module fail.
    m.add("AppConfig", loader.attr("load_config")());
}

}  // namespace

KORVELL_MODULE(selvath, body)
