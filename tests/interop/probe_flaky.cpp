// A module whose body fails while KORVELL_PROBE_FLAKY is set: a failed import must not be cached.
#include <cstdlib>

#include "interop/interop.hpp"

namespace {

using namespace interop;

void body(Module& m) {
    if (const char* reason = std::getenv("KORVELL_PROBE_FLAKY")) throw py::value_error(reason);
    m.add("loaded", py::bool_(true));
}

}  // namespace

KORVELL_MODULE(_probe_flaky, body)
