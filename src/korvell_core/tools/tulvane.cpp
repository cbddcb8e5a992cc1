// Finds, anywhere inside a package, the classes derived from a given class or the objects that are
// instances of one. Importing every module is part of the point: a controller module's top level
// creates its routers and declares their routes when it is first imported.
#include "interop/interop.hpp"
#include "interop/lookups.hpp"

namespace {

using namespace interop;

const char* const kDoc = "通用类扫描器：递归扫描包，找出满足条件的类";
const char* const kFindClassesDoc =
    "扫描指定包，找出所有继承自 base_class 且满足 predicate 条件的类\n"
    ":param package_name: 要扫描的包名（如 \"myapp.models\"）\n"
    ":param base_class: 基类（默认 object，即所有类）\n"
    ":param predicate: 额外筛选条件（函数，接收类对象，返回 bool）\n"
    ":return: {完整类名: 类对象} 的字典";
const char* const kFindInstancesDoc =
    "扫描包中所有模块，找出所有类型的实例对象\n"
    "可选 predicate 用于进一步筛选实例（如根据 .prefix 属性）\n"
    "返回: {变量名（完整路径）: 实例对象}";
const char* const kScanModuleDoc = "扫描单个模块中的类";
const char* const kScanInstancesDoc = "扫描模块中所有全局变量，找出是 base_class 实例的对象";

// format(value) with an empty format spec, which is the text an f-string field without a spec
// produces; dotted_key relies on it to turn any object into a str.
py::object formatted(py::handle value) {
    return checked(PyObject_Format(value.ptr(), nullptr));
}

// "<left>.<right>", each part formatted as in an f-string.
py::object dotted_key(py::handle left, py::handle right) {
    // Both parts are already str from formatted, so %U is given only text even when `__module__`
    // or a member name is some other object.
    return checked(PyUnicode_FromFormat("%U.%U", formatted(left).ptr(), formatted(right).ptr()));
}

// The first object found under a key stays.
void add_once(py::handle result, py::handle key, py::handle value) {
    // PyDict_SetDefault returns the stored value (borrowed), or NULL only on error, so a key
    // already present keeps its earlier value and the later one is dropped.
    if (!PyDict_SetDefault(result.ptr(), key.ptr(), value.ptr())) throw_python_error();
}

// With no predicate everything is admitted; otherwise the predicate's result counts by its truth
// value, and an exception it raises leaves this call.
bool admitted(py::handle predicate, py::handle candidate) {
    return predicate.is_none() || truthy(call(predicate, candidate));
}

// The (name, value) pairs inspect.getmembers gives, sorted by name.
template <class Visit>
void each_member(py::handle members, Visit visit) {
    // getmembers yields its pairs sorted by name, so members are visited in alphabetical order; a
    // pair of any other length raises ValueError instead of being unpacked wrongly.
    for (py::handle pair : members) {
        py::tuple item = py::reinterpret_borrow<py::object>(pair);
        if (item.size() != 2) throw py::value_error("a member is not a (name, value) pair");
        visit(item[0], item[1]);
    }
}

// `logging` is looked up in the module globals on each call, so a rebound logger is used at once.
void log_error(py::dict g, py::handle text) { call_method(lookup(g, "logging"_n), "error"_n, text); }

void scan_module(py::dict g, py::handle module, py::handle base_class, py::handle predicate, py::handle result) {
    py::object inspect = lookup(g, "inspect"_n);
    // Only classes come back here, because inspect.isclass is passed as the getmembers filter.
    py::object members = call_method(inspect, "getmembers"_n, module, inspect.attr("isclass"_n));
    each_member(members, [&](py::handle, py::handle cls) {
        // PyObject_IsSubclass honours `__subclasscheck__`; with the default base_class of object
        // every class qualifies, and the base itself is dropped on the next line.
        bool sub = checked_status(PyObject_IsSubclass(cls.ptr(), base_class.ptr())) != 0;
        if (!sub || cls.is(base_class) || !admitted(predicate, cls)) return;
        // The key is where the class is defined, not where it was found: a class imported into
        // several scanned modules is stored once, under its home module's name, even when that
        // module lies outside the package.
        add_once(result, dotted_key(cls.attr("__module__"_n), cls.attr("__name__"_n)), cls);
    });
}

void scan_module_for_instances(py::dict g, py::handle module, py::handle base_class, py::handle predicate,
                               py::handle result) {
    // No filter here: every global of the module is a candidate.
    py::object members = call_method(lookup(g, "inspect"_n), "getmembers"_n, module);
    py::object module_name = module.attr("__name__"_n);
    // Classes are themselves instances of type and of object, so testing against type keeps
    // classes out when base_class is object.
    py::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
    each_member(members, [&](py::handle name, py::handle value) {
        if (!is_instance(value, base_class) || is_instance(value, type) || !admitted(predicate, value)) return;
        // The key is the scanned module's name plus the variable name, so one object bound in two
        // modules is stored under both names.
        add_once(result, dotted_key(module_name, name), value);
    });
}

// Cached for the module's life: a function this module made, which nothing rebinds.
struct State {
    // Passed to pkgutil.walk_packages, which calls it with the name of a subpackage whose import
    // failed while descending.
    py::object onerror;  // logs a subpackage the walker could not import to descend into
};

// The package's module, or nothing when it cannot be found (logged).
py::object import_package(py::dict g, py::handle package_name) {
    py::object package;
    // Only ModuleNotFoundError is caught; any other failure importing the package, such as an
    // error raised by its `__init__`, propagates to the caller.
    Caught e = catching_only([&] { package = call_method(lookup(g, "importlib"_n), "import_module"_n, package_name); },
                             PyExc_ModuleNotFoundError);
    if (e) log_error(g, py::str("无法导入包 ") + py::str(package_name) + py::str(": ") + py::str(e->value()));
    // On failure this is an empty object, which scan_package tests to return an empty result.
    return package;
}

// Imports the package and every module below it, scanning each one with `scanner` (a class
// operation, reached through the class). The package's own module is scanned last, and only when
// `own_module` is set, except for a plain module, which is all there is to scan.
py::dict scan_package(py::dict g, const State& scan, py::handle cls, py::handle package_name, py::handle base_class,
                      py::handle predicate, py::handle scanner, bool own_module) {
    py::dict result;
    py::object package = import_package(g, package_name);
    if (!package) return result;
    // Only a package has `__path__`; a plain module is scanned alone whatever own_module says, and
    // without the per-module error logging used below.
    py::object package_path = optional_attr(package, "__path__"_n);
    if (!package_path) {
        call_method(cls, scanner, package, base_class, predicate, result);
        return result;
    }
    // The prefix makes walk_packages yield full dotted names, which import_module needs.
    py::object prefix = py::str(package.attr("__name__"_n)) + py::str(".");
    // walk_packages imports each subpackage itself in order to descend into it; those failures go
    // to onerror instead of raising.
    py::object walker = call_method_kw<"path", "prefix", "onerror">(lookup(g, "pkgutil"_n), "walk_packages"_n,
                                                                      package_path, prefix, scan.onerror);
    py::object entries = checked(PyObject_GetIter(walker.ptr()));
    // PyIter_Next returns NULL both at the end and on error; the error case is told apart after
    // the loop.
    while (PyObject* next = PyIter_Next(entries.ptr())) {
        py::tuple entry = py::reinterpret_steal<py::object>(next);
        // Each entry is unpacked by position as (finder, name, ispkg); the name, entry[1], is the
        // only value used.
        if (entry.size() != 3) throw py::value_error("the package walker gave an entry of other than three values");
        py::object module_name = entry[1];
        // A module that fails to import or to scan is logged and skipped; what earlier modules
        // added stays in the result and the walk goes on.
        except_ordinary(
            [&] {
                py::object module = call_method(lookup(g, "importlib"_n), "import_module"_n, module_name);
                call_method(cls, scanner, module, base_class, predicate, result);
            },
            [&](py::handle error) {
                log_error(g, py::str("导入模块 ") + py::str(module_name) + py::str(" 失败: ") + py::str(error));
            });
    }
    if (PyErr_Occurred()) throw_python_error();
    // find_classes leaves own_module unset, so the package's own `__init__` is scanned only by
    // find_classes_instances, and only after all its submodules.
    if (own_module) call_method(cls, scanner, package, base_class, predicate, result);
    return result;
}

// One kind of search: class operation `find` runs it over a package, `scan` over one module.
struct Search {
    const char* find;
    const char* find_doc;
    const char* scan;
    // The interned name call_method uses to reach the scan operation through cls, so a subclass's
    // replacement of `_scan_module` is the one called.
    py::handle scan_name;  // `scan`, interned
    const char* scan_doc;
    void (*scan_module)(py::dict g, py::handle module, py::handle base_class, py::handle predicate, py::handle result);
    bool own_module;
};

// Adds one pair of class methods: the public finder, and the per-module scanner it calls back into
// through the class.
void add_search(ClassBuilder& k, const py::dict& g, const State& scan, const Search& s, std::vector<Param> finder,
                std::vector<Param> scanner, const py::object& map) {
    // The closure holds copies of g and scan, so the onerror function and the module globals stay
    // alive as long as the method does.
    k.classmethod(s.find, std::move(finder),
                  [g, scan, scanner = s.scan_name, own_module = s.own_module](
                      py::handle cls, py::handle package_name, py::handle base_class, py::handle predicate) {
                      return scan_package(g, scan, cls, package_name, base_class, predicate, scanner, own_module);
                  },
                  {.doc = s.find_doc, .returns = map})
        .classmethod(s.scan, std::move(scanner),
                     [g, scan_module = s.scan_module](py::handle, py::handle module, py::handle base_class,
                                                      py::handle predicate, py::handle result) {
                         // The class argument is ignored: the per-module scan is a plain function
                         // over the given result dict.
                         scan_module(g, module, base_class, predicate, result);
                     },
                     {.doc = s.scan_doc, .returns = py::none()});
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::module_ typing = import_module("typing");
    m.add("importlib", import_module("importlib"));
    m.add("inspect", import_module("inspect"));
    m.add("pkgutil", import_module("pkgutil"));
    m.add("ModuleType", import_module("types").attr("ModuleType"));
    for (const char* name : {"Dict", "Type", "Callable", "Optional", "Any"}) m.add(name, typing.attr(name));
    // The module-level `logging` is the project's logger object, not the standard library module.
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));

    py::object str = builtins["str"], object = builtins["object"], boolean = builtins["bool"];
    py::object type_ = g["Type"], any = g["Any"];
    // Dict[str, Type] for find_classes and Dict[str, Any] for instances: the return annotations of
    // the finder and the type of the scanner's result parameter.
    py::object class_map = g["Dict"][py::make_tuple(str, type_)];
    py::object instance_map = g["Dict"][py::make_tuple(str, any)];
    // Optional[Callable[[argument], bool]]: classes receive a type, instance searches receive any
    // object.
    auto predicate_of = [&](py::handle argument) {
        return g["Optional"][g["Callable"][py::make_tuple(py::make_tuple(argument), boolean)]];
    };
    auto finder = [&](py::handle argument) {
        return std::vector<Param>{"cls", Param("package_name").ann(str), Param("base_class").ann(type_).def(object),
                                  Param("predicate").ann(predicate_of(argument)).def(py::none())};
    };
    auto scanner = [&](py::handle argument, py::handle map) {
        Param result("result");
        // Check::Dict makes the binding reject a result that is not a dict before the scan writes
        // into it.
        result.ann(map).check = Check::Dict;
        return std::vector<Param>{"cls", Param("module").ann(g["ModuleType"]), Param("base_class").ann(type_),
                                  Param("predicate").ann(predicate_of(argument)), result};
    };

    // One State shared by both searches: both finders are given the same onerror function.
    State scan;
    scan.onerror = function(m.spec("onerror", {"name"}, {}), [g](py::handle name) {
        // The logged text is the failing subpackage name, formatted as in an f-string.
        log_error(g, py::str("导入错误: ") + formatted(name));
    });

    ClassBuilder scanner_class = m.klass("ClassScanner");
    scanner_class.doc(kDoc);
    // find_classes scans submodules only, while find_classes_instances below also scans the
    // package's own module last.
    add_search(scanner_class, g, scan,
               {"find_classes", kFindClassesDoc, "_scan_module", "_scan_module"_n, kScanModuleDoc, scan_module, false},
               finder(type_), scanner(type_, class_map), class_map);
    add_search(scanner_class, g, scan,
               {"find_classes_instances", kFindInstancesDoc, "_scan_module_for_instances", "_scan_module_for_instances"_n,
                kScanInstancesDoc, scan_module_for_instances, true},
               finder(any), scanner(any, instance_map), instance_map);
    m.add("ClassScanner", scanner_class.build());
}

}  // namespace

KORVELL_MODULE(tulvane, body)
