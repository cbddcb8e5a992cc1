// The package logger: one wrapper around the standard logger "Welkara", configured on first use.
#include "interop/interop.hpp"

namespace {

using namespace interop;

// Each line reads like "Welkara:INFO   : started": the level name is padded to seven characters so
// that messages line up.
const char* const kFormat = "%(name)s:%(levelname)-7s: %(message)s";

void init(py::dict g, py::handle self) {
    py::object logger = g["_logging"_n].attr("getLogger"_n)("Welkara");
    self.attr("logger"_n) = logger;
    // With propagation off, records do not also reach the root logger's handlers, so each line is
    // printed once, by this logger's own handler.
    logger.attr("propagate"_n) = false;
    // Markers stay plain, and no handler is attached, until _setup_logging runs on the first
    // logging call.
    self.attr("_initialized"_n) = false;
    self.attr("_use_emoji"_n) = false;
}

// Level and marker style from the configuration; any fault there falls back to INFO.
py::object configured_level(py::dict g, py::handle self) {
    py::object level;
    // Every exception in the block is caught. For example, a logging_level of "verbose" becomes
    // "VERBOSE", which is not a LoggingLevel member, so the enum lookup fails and INFO is used.
    Caught e = catching([&] {
        py::object environment = g["AppConfig"_n].attr("environment"_n);
        self.attr("_use_emoji"_n) = py::object(environment.attr("model"_n)).equal(py::str("dev"));
        py::object name = environment.attr("logging_level"_n).attr("upper"_n)();
        // For example, "warning" becomes "WARNING", and LoggingLevel["WARNING"].value is 30, the
        // standard WARNING number that setLevel accepts.
        level = g["LoggingLevel"_n][name].attr("value"_n);
    });
    if (!e) return level;
    self.attr("logger"_n).attr("warning"_n)(py::str("Logger config error, fallback to INFO: ") + py::str(e->value()));
    self.attr("_use_emoji"_n) = false;
    return g["_logging"_n].attr("INFO"_n);
}

void setup_logging(py::dict g, py::handle self) {
    // Once set up, calls return here without taking the lock.
    if (truthy(self.attr("_initialized"_n))) return;
    // Serialised so that two threads logging first at once cannot leave two handlers.
    LockGuard guard(g["_setup_lock"_n]);
    // The flag is checked again under the lock: a thread that waited finds the set-up already done
    // by the thread ahead of it.
    if (truthy(self.attr("_initialized"_n))) return;
    py::object std_logging = g["_logging"_n];
    py::object level = configured_level(g, self);
    py::object handler = std_logging.attr("StreamHandler"_n)();
    handler.attr("setLevel"_n)(std_logging.attr("DEBUG"_n));
    handler.attr("setFormatter"_n)(std_logging.attr("Formatter"_n)(kFormat));
    py::object logger = self.attr("logger"_n);
    // Clearing first ensures that a repeated set-up still leaves exactly one handler.
    logger.attr("handlers"_n).attr("clear"_n)();
    logger.attr("addHandler"_n)(handler);
    logger.attr("setLevel"_n)(level);
    self.attr("_suppress_third_party_logs"_n)(level);
    // This is set last: if any step above raises, the next logging call runs the set-up again.
    self.attr("_initialized"_n) = true;
}

void suppress_third_party_logs(py::dict g, py::handle level_value) {
    // Both libraries' loggers get this logger's level. At WARNING (30), for example, their INFO
    // records are dropped.
    for (const char* name : {"casbin", "chromadb"}) {
        g["_logging"_n].attr("getLogger"_n)(name).attr("setLevel"_n)(level_value);
    }
}

// is_error True gives the error marker, None gives the warning marker, and False (the default)
// returns the text unmarked. For example, "disk full" with None and no emoji becomes "[WARN] disk
// full".
py::object format_message(py::handle self, py::handle message, py::handle is_error) {
    py::object text = text_of(message);
    bool emoji = truthy(self.attr("_use_emoji"_n));
    if (truthy(is_error)) return emoji ? concat({"❌ "_n, text, " ❌"_n}) : concat({"[ERROR] "_n, text});
    if (is_error.is_none()) return emoji ? concat({"❗"_n, text, " ❗"_n}) : concat({"[WARN] "_n, text});
    return text;
}

// The standard logger's method with the (decorated) message; callers have run the set-up first.
void emit(py::handle self, py::handle method, py::handle message, py::handle args, py::handle kwargs) {
    py::object bound = self.attr("logger"_n).attr(method);
    // Without extra arguments, the message is passed alone and no tuple is built.
    if (PyTuple_GET_SIZE(args.ptr()) == 0 && PyDict_GET_SIZE(kwargs.ptr()) == 0) {
        call(bound, message);
        return;
    }
    // unpacked from a copy: Python code can reach the call's own keyword dict while the call runs
    py::object positional = checked(PySequence_Concat(py::make_tuple(message).ptr(), args.ptr()));
    call_unpacked(bound, positional, kwargs);
}

std::vector<Param> message_params(py::dict builtins) {
    // Every message method shares this signature, so %-style arguments and keywords such as
    // exc_info reach the standard logger.
    return {"self", Param("message").ann(builtins["object"_n]), "*args", "**kwargs"};
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::module_ std_logging = import_module("logging");
    m.add("_logging", std_logging);
    m.add("Enum", import_module("enum").attr("Enum"));
    m.add("Optional", import_module("typing").attr("Optional"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    // Every set-up call takes this reentrant lock through the module's globals.
    m.add("_setup_lock", import_module("threading").attr("RLock")());

    // The values are the standard library's numeric levels, so a member's value can go straight to
    // setLevel.
    py::object level = m.klass("LoggingLevel", py::make_tuple(g["Enum"]))
                           .doc("日志级别枚举")
                           .attr("DEBUG", py::int_(10))
                           .attr("INFO", py::int_(20))
                           .attr("WARNING", py::int_(30))
                           .attr("ERROR", py::int_(40))
                           .build();
    m.add("LoggingLevel", level);

    const py::object none = py::none();
    // The method names are interned once here; the captures hold them for the life of the functions.
    auto plain = [&](const char* name) {
        return [method = intern(name)](py::handle self, py::handle message, py::handle args, py::handle kwargs) {
            call_method(self, "_setup_logging"_n);
            emit(self, method, message, args, kwargs);
        };
    };
    // is_error is captured per method: None for warning, and True for error and critical.
    auto decorated = [&](const char* name, py::object is_error) {
        return [method = intern(name), is_error](py::handle self, py::handle message, py::handle args,
                                                  py::handle kwargs) {
            // Running the set-up first matters because _format_message reads the _use_emoji flag
            // that the set-up chooses.
            call_method(self, "_setup_logging"_n);  // decides the markers, so it runs before the decoration
            py::object text = call_method(self, "_format_message"_n, message, is_error);
            emit(self, method, text, args, kwargs);
        };
    };
    // line_length is read at each call, so reassigning it changes the width. The default of 60
    // prints 60 dashes.
    auto line = [&](const char* name) {
        return [method = intern(name)](py::handle self) {
            call_method(self, "_setup_logging"_n);
            py::object dashes = "-"_n * self.attr("line_length"_n);
            call_method(self.attr("logger"_n), method, dashes);
        };
    };
    MethodOptions returns_none{.returns = none};
    py::dict annotations;
    annotations["line_length"] = builtins["int"];

    py::object logger_class =
        m.klass("_Logger")
            .doc("自定义日志系统，不影响标准 logging 模块的其他日志")
            .attr("__annotations__", annotations)
            .attr("line_length", py::int_(60))
            .method("__init__", {"self"}, [g](py::handle self) { init(g, self); })
            .method("_setup_logging", {"self"}, [g](py::handle self) { setup_logging(g, self); },
                    {.doc = "初始化日志配置（幂等）"})
            .staticmethod("_suppress_third_party_logs", {Param("level_value").ann(builtins["int"])},
                          [g](py::handle level_value) { suppress_third_party_logs(g, level_value); },
                          {.doc = "抑制第三方库的详细日志"})
            .method("_format_message",
                    {"self", Param("message").ann(builtins["object"]),
                     Param("is_error").ann(g["Optional"][builtins["bool"]]).def(py::bool_(false))},
                    format_message, {.doc = "统一消息格式，按环境决定是否加 Emoji", .returns = builtins["str"]})
            .method("debug", message_params(builtins), plain("debug"), returns_none)
            .method("debug_line", {"self"}, line("debug"), returns_none)
            .method("info", message_params(builtins), plain("info"), returns_none)
            .method("info_line", {"self"}, line("info"), returns_none)
            .method("warning", message_params(builtins), decorated("warning", none), returns_none)
            .method("error", message_params(builtins), decorated("error", py::bool_(true)), returns_none)
            .method("critical", message_params(builtins), decorated("critical", py::bool_(true)), returns_none)
            .build();
    m.add("_Logger", logger_class);
    // One shared instance is exported as `logging`; corbish imports this name.
    m.add("logging", logger_class());
}

}  // namespace

KORVELL_MODULE(logging_, body)
