// Redis connection pools, one per enabled configuration entry, shared by every client of that name.
#include "interop/interop.hpp"
#include "interop/mappings.hpp"

namespace {

using namespace interop;

py::object text(py::handle value) { return py::str(value); }

void load(py::dict g, py::handle self) {
    py::dict pools;
    self.attr("_pools"_n) = pools;
    py::object logging = g["logging"_n];
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)("加载: .yaml - storage - redis");
    logging.attr("debug_line"_n)();
    for (py::handle entry : py::object(g["AppConfig"_n].attr("storage"_n).attr("redis"_n))) {
        if (!truthy(entry.attr("enabled"_n))) {
            logging.attr("warning"_n)(py::str("redis 禁用 name: ") + text(entry.attr("name"_n)) +
                                    py::str(" 如需启用，请设置 enabled: true"));
            continue;
        }
        // host, port and db are written after the kwargs, so they replace any keys of the same
        // name that kwargs gives.
        py::dict options = dict_of(entry.attr("kwargs"_n));
        options["host"_n] = entry.attr("host"_n);
        options["port"_n] = entry.attr("port"_n);
        options["db"_n] = entry.attr("db"_n);
        py::object name = entry.attr("name"_n);
        if (pools.contains(name)) continue;  // the first enabled entry of a name wins
        logging.attr("debug"_n)(py::str("redis 载入 name: ") + text(name) + py::str(" -> host=") +
                              text(entry.attr("host"_n)) + py::str(", port=") + text(entry.attr("port"_n)) +
                              py::str(", db=") + text(entry.attr("db"_n)));
        pools[name] = call_unpacked(g["redis"_n].attr("ConnectionPool"_n), py::tuple(), options);
    }
}

py::object get_connection(py::dict g, py::handle self, py::handle pool_name) {
    py::object pool;
    // Only a KeyError is caught, and it means the name has no pool: it was disabled, misspelled or
    // never configured. Any other error from the lookup passes through unchanged.
    if (Caught e = catching_only([&] { pool = self.attr("_pools"_n)[pool_name]; }, PyExc_KeyError)) {
        py::str message = py::str("Redis 配置 '") + py::str(pool_name) +
                          py::str("' 未启用或不存在，请检查 selvath.yaml 中 storage.redis 配置");
        raise_in_handler(py::handle(PyExc_KeyError)(message), *e);
    }
    // Every call makes a new client object, but all clients of one name share that name's pool.
    return call_kw<"connection_pool">(lookup(g, "redis"_n).attr("Redis"_n), pool);
}

void close(py::dict g, py::handle self) {
    for (py::handle pool : py::object(self.attr("_pools"_n).attr("values"_n)())) {
        // A failing disconnect is logged and the loop goes on, so one bad pool does not keep the
        // others open.
        except_ordinary([&] { pool.attr("disconnect"_n)(); }, [&](py::handle error) {
            g["logging"_n].attr("warning"_n)(py::str("关闭 Redis 连接池时发生异常: ") + py::str(error));
        });
    }
}

void finalize(py::dict g, py::handle self) {
    // Finally runs when the scope ends, so _pools becomes None after close, even if close raises
    // something that except_ordinary does not handle.
    Finally drop_pools([&] { self.attr("_pools"_n) = py::none(); });
    except_ordinary([&] { self.attr("close"_n)(); },
                    [&](py::handle error) { g["logging"_n].attr("warning"_n)(py::str("RedisEngine.__del__ 清理异常: ") + py::str(error)); });
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    m.add("threading", import_module("threading"));
    m.add("redis", import_module("redis"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    // Construction goes through singleton_instance, with the class attributes _instance and _lock
    // beside it.
    py::object cls =
        m.klass("RedisEngine")
            .attr("_instance", py::none())
            .attr("_lock", g["threading"].attr("Lock")())
            .new_({"cls"}, [](py::handle cls) { return singleton_instance(cls); })
            .method("_load", {"self"}, [g](py::handle self) { load(g, self); })
            .method("get_connection", {"self", Param("pool_name").ann(builtins["str"])},
                    [g](py::handle self, py::handle pool_name) { return get_connection(g, self, pool_name); },
                    {.returns = g["redis"].attr("Redis")})
            .method("close", {"self"}, [g](py::handle self) { close(g, self); })
            .method("__del__", {"self"}, [g](py::handle self) { finalize(g, self); })
            .build();
    m.add("RedisEngine", cls);
}

}  // namespace

KORVELL_MODULE(bortish, body)
