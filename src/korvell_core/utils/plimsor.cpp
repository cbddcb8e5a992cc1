// Project root discovery, paths under the root, removal, and mapping <-> JSON conversions.
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kNoRootNotice = "没找到项目目录，设置项目目录为当前目录";

// The JSON encoder's failures all become one TypeError naming the mapping and the target type.
[[noreturn]] void raise_not_convertible(const py::error_already_set& e, py::handle source, const char* target) {
    // The message quotes the source mapping as str() renders it, followed by the name of the
    // target type.
    py::str message = py::str("无法将 dict：") + py::str(source) + py::str(" 转为 ") + py::str(target);
    // The TypeError is raised while the encoder's error is being handled, so that error is kept in
    // the context of the new one.
    raise_in_handler(py::handle(PyExc_TypeError)(message), e);
}

py::object dict_to_bytes(py::dict g, py::handle source) {
    py::object result;
    // catching takes any exception, so a TypeError for a value json cannot encode and a ValueError
    // for a circular reference become the same TypeError.
    Caught e = catching([&] {
        py::object text = call_method(lookup(g, "json"_n), "dumps"_n, source);
        result = call_method(text, "encode"_n, "utf-8"_n);
    });
    if (e) raise_not_convertible(*e, source, "bytes");
    return result;
}

py::object dict_to_str(py::dict g, py::handle source) {
    py::object result;
    Caught e = catching([&] { result = call_method(lookup(g, "json"_n), "dumps"_n, source); });
    if (e) raise_not_convertible(*e, source, "str");
    return result;
}

py::object str_to_dict(py::dict g, py::handle source) {
    py::object result;
    // Only ValueError is caught, json.JSONDecodeError among them; a TypeError for a source that is
    // not text passes through unchanged.
    Caught e = catching_only([&] { result = call_method(lookup(g, "json"_n), "loads"_n, source); }, PyExc_ValueError);
    if (e) {
        py::str message = py::str("无法将 str '") + py::str(source) + py::str("' 转换为 dict");
        raise_in_handler(py::handle(PyExc_ValueError)(message), *e);
    }
    return result;
}

// Path is looked up in the globals at each call, so a rebinding of it is used.
py::object resolved_cwd(py::dict g) { return g["Path"_n].attr("cwd"_n)().attr("resolve"_n)(); }

py::object get_root_path(py::dict g, py::handle) {
    py::object current_dir = resolved_cwd(g);
    // At each level the markers are tried in this order, and the first directory holding any of
    // them wins: from /a/b/c with only /a/.git, the result is /a unless /a/b or /a/b/c holds one
    // too.
    const char* const root_markers[] = {"README.md", "requirements.txt", "setup.py", ".git", "pyproject.toml"};
    while (true) {
        for (const char* marker : root_markers) {
            if (truthy((current_dir / py::str(marker)).attr("exists"_n)())) return current_dir;
        }
        py::object parent = current_dir.attr("parent"_n);
        // The filesystem root is its own parent, which ends the walk upward.
        if (current_dir.equal(parent)) break;
        current_dir = parent;
    }
    // With no marker anywhere up to the root, a notice is printed and the working directory itself
    // becomes the root.
    import_module("builtins").attr("print"_n)(kNoRootNotice);
    return resolved_cwd(g);
}

py::object get_path(py::dict g, py::handle cls, py::handle path_in) {
    // Any falsy path, None or "" alike, becomes "", and Path("") is ".", which the startswith test
    // below resolves to the working directory.
    py::object path = truthy(path_in) ? py::reinterpret_borrow<py::object>(path_in) : py::str("");
    if (PyUnicode_Check(path.ptr())) path = g["Path"_n](path);
    py::tuple parts = path.attr("parts"_n);
    // Only a leading "~" part is expanded; the result is returned without resolving.
    if (!parts.empty() && py::object(parts[0]).equal(py::str("~"))) return path.attr("expanduser"_n)();
    if (truthy(path.attr("is_absolute"_n)())) return path;
    // The test reads the normalised text, where a leading "./" is already gone: "../x" and ".env"
    // resolve against the working directory, while "./x" becomes "x" and lands under the project
    // root.
    if (truthy(py::str(path).attr("startswith"_n)("."))) return path.attr("resolve"_n)();
    // The root comes through cls.get_root_path, the cached class method, so a subclass's root is
    // used here.
    return (cls.attr("get_root_path"_n)() / path).attr("resolve"_n)();
}

auto directory_under_root(const char* name) {
    // Each of these directories is resolved under the cached root and is returned whether or not
    // it exists.
    return [name](py::handle cls) { return (cls.attr("get_root_path"_n)() / py::str(name)).attr("resolve"_n)(); };
}

void remove_path(py::dict g, py::handle file_or_path) {
    if (file_or_path.is_none()) return;
    py::object path = py::reinterpret_borrow<py::object>(file_or_path);
    if (PyUnicode_Check(path.ptr())) {
        // Path("") is the working directory: an empty text must never remove it.
        if (PyUnicode_GET_LENGTH(path.ptr()) == 0) return;
        path = g["Path"_n](path);
    }
    // A path that does not exist is no error: nothing is removed.
    if (!truthy(path.attr("exists"_n)())) return;
    if (truthy(path.attr("is_file"_n)())) {
        // missing_ok covers a file that disappears between the checks above and the unlink.
        call_method_kw<"missing_ok">(path, "unlink"_n, py::handle(Py_True));
    } else if (truthy(path.attr("is_dir"_n)())) {
        // A whole directory tree goes; anything that is neither a file nor a directory is left in
        // place.
        g["shutil"_n].attr("rmtree"_n)(path);
    }
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    m.add("json", import_module("json"));
    m.add("shutil", import_module("shutil"));
    m.add("cache", import_module("functools").attr("cache"));
    m.add("Path", import_module("pathlib").attr("Path"));
    m.add("Union", import_module("typing").attr("Union"));

    py::object str = builtins["str"], dict = builtins["dict"], bytes = builtins["bytes"], path = g["Path"];
    py::object union_ = g["Union"];
    auto source = [](py::handle type) { return Param("source").ann(type); };
    auto enforced = [](py::handle type) { return MethodOptions{.returns = py::reinterpret_borrow<py::object>(type), .return_check = Check::Auto}; };
    const MethodOptions returns_path{.returns = path};

    ClassBuilder builder = m.klass("CoreUtil");
    // classmethod over functools.cache: the memo is keyed by the class it is called on.
    py::object root_path = function(builder.spec("get_root_path", {"cls"}, returns_path),
                                    [g](py::handle cls) { return get_root_path(g, cls); });
    py::object cls =
        builder
            .staticmethod("dict_to_bytes", {source(dict)}, [g](py::handle s) { return dict_to_bytes(g, s); }, enforced(bytes))
            .staticmethod("dict_to_str", {source(dict)}, [g](py::handle s) { return dict_to_str(g, s); }, enforced(str))
            .classmethod("bytes_to_dict", {"cls", source(bytes)},
                         [](py::handle cls, py::handle s) {
                             // The decode runs before str_to_dict, so a UnicodeDecodeError reaches
                             // the caller unwrapped; going through cls lets a subclass's
                             // str_to_dict apply.
                             return call_method(cls, "str_to_dict"_n, call_method(s, "decode"_n, "utf-8"_n));
                         })
            .staticmethod("str_to_dict", {source(str)}, [g](py::handle s) { return str_to_dict(g, s); }, enforced(dict))
            .attr("get_root_path", builtins["classmethod"](g["cache"](root_path)))
            .classmethod("get_path", {"cls", Param("path").ann(union_[py::make_tuple(str, path)])},
                         [g](py::handle cls, py::handle p) { return get_path(g, cls, p); }, returns_path)
            .classmethod("get_config_path", {"cls"}, directory_under_root("config"), returns_path)
            .classmethod("get_web_path", {"cls"}, directory_under_root("web"), returns_path)
            .classmethod("get_admin_path", {"cls"}, directory_under_root("admin"), returns_path)
            .staticmethod("remove_path", {Param("file_or_path").ann(union_[py::make_tuple(str, path, py::none())])},
                          [g](py::handle p) { remove_path(g, p); }, {.returns = py::none()})
            .build();
    m.add("CoreUtil", cls);
}

}  // namespace

KORVELL_MODULE(plimsor, body)
