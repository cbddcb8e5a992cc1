// Local storage directories under the project root, one per enabled configuration entry.
#include "interop/interop.hpp"

namespace {

using namespace interop;

// Maps each enabled disk-storage entry of `AppConfig` to a directory under the project root and
// creates those directories. `_load` builds the name-to-directory map in `_pools`, and `get_path`
// reads it, so `_load` has to run before any lookup. `get_path` returns either the pool directory
// itself or a child of it that must stay inside that directory, and it creates the child. On
// destruction, `close` is called, any ordinary error from it is logged, and `_pools` is set back
// to None. `_instance` and `_lock` sit on the class and are shared by every instance.
void load(py::dict g, py::handle self) {
    py::dict pools;
    // The map goes onto the instance before the loop fills it, and each load starts from an empty
    // map, so entries from an earlier load do not linger.
    self.attr("_pools"_n) = pools;
    py::object root = g["CoreUtil"_n].attr("get_root_path"_n)();
    py::object logging = g["logging"_n];
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)("加载: .yaml - storage - disk");
    logging.attr("debug_line"_n)();
    for (py::handle entry : py::object(g["AppConfig"_n].attr("storage"_n).attr("disk"_n))) {
        // A disabled entry is never put in the map, so `get_path` for its name ends in the
        // KeyError below.
        if (!truthy(entry.attr("enabled"_n))) {
            logging.attr("warning"_n)(py::str("disk 禁用 name: ") + py::str(entry.attr("name"_n)) +
                                    py::str(" 如需启用，请设置 enabled: true"));
            continue;
        }
        py::object name = entry.attr("name"_n);
        py::object directory = root / entry.attr("path"_n);
        // `parents` builds missing parent directories, and `exist_ok` lets a repeated load pass
        // over directories that already exist.
        call_method_kw<"parents", "exist_ok">(directory, "mkdir"_n, py::handle(Py_True), py::handle(Py_True));
        logging.attr("debug"_n)(py::str("disk 载入 name: ") + py::str(name) + py::str(" -> ") + py::str(directory));
        pools[name] = directory;  // the last enabled entry of a name wins
    }
}

// Child paths come from requests: one that is absolute or climbs out of the storage directory
// (once resolved, links included) is refused before anything is created.
py::object contained_child(py::handle directory, py::handle child_path) {
    py::object child = directory / child_path;
    // Both sides are resolved before they are compared, so ".." and symlinks are followed. For
    // example, with directory /data/a, child "../b" resolves to /data/b, which is not under
    // /data/a, so it is refused.
    if (!truthy(call_method(call_method(child, "resolve"_n), "is_relative_to"_n, call_method(directory, "resolve"_n)))) {
        // formatted by Python: a path may hold what UTF-8 cannot (a surrogate-escaped byte)
        raise_value_error(py::str("child_path '{}' leaves the storage directory").format(child_path));
    }
    return child;
}

py::object get_path(py::handle self, py::handle name, py::handle child_path) {
    py::object directory;
    // Only a KeyError is turned into this message naming the pool; any other failure passes on
    // unchanged.
    if (Caught e = catching_only([&] { directory = self.attr("_pools"_n)[name]; }, PyExc_KeyError)) {
        py::str message = py::str("磁盘存储配置 '") + py::str(name) + py::str("' 未启用或不存在，请检查 selvath.yaml");
        raise_in_handler(py::handle(PyExc_KeyError)(message), *e);
    }
    // An empty child path returns the pool directory itself, which `_load` already created.
    if (PyUnicode_GET_LENGTH(child_path.ptr()) == 0) return directory;
    py::object child = contained_child(directory, child_path);
    // The child is created as a directory, with any missing parents.
    call_method_kw<"parents", "exist_ok">(child, "mkdir"_n, py::handle(Py_True), py::handle(Py_True));
    return child;
}

void finalize(py::dict g, py::handle self) {
    // `_pools` is set to None even when `close` raises an error that the handler below does not
    // catch.
    Finally drop_pools([&] { self.attr("_pools"_n) = py::none(); });
    except_ordinary([&] { self.attr("close"_n)(); },
                    [&](py::handle error) { g["logging"_n].attr("warning"_n)(py::str("DiskEngine.__del__ 清理异常: ") + py::str(error)); });
}

void body(Module& m) {
    py::dict g = m.globals();
    py::object str = import_module("builtins").attr("str");
    m.add("threading", import_module("threading"));
    m.add("Path", import_module("pathlib").attr("Path"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    m.add("CoreUtil", import_module("korvell_core.utils.plimsor").attr("CoreUtil"));
    py::object cls =
        m.klass("DiskEngine")
            .attr("_instance", py::none())
            .attr("_lock", g["threading"].attr("Lock")())
            .new_({"cls"}, [](py::handle cls) { return singleton_instance(cls); })
            .method("_load", {"self"}, [g](py::handle self) { load(g, self); })
            .method("get_path", {"self", Param("name").ann(str), Param("child_path").ann(str).def(py::str(""))},
                    [](py::handle self, py::handle name, py::handle child_path) {
                        return get_path(self, name, child_path);
                    },
                    {.returns = g["Path"]})
            .method("close", {"self"}, [](py::handle) {})
            .method("__del__", {"self"}, [g](py::handle self) { finalize(g, self); })
            .build();
    m.add("DiskEngine", cls);
}

}  // namespace

KORVELL_MODULE(amblor, body)
