// An extension module that defines nothing: the controllers of this package are declared elsewhere.
#include "interop/interop.hpp"

namespace {
void body(interop::Module&) {}
}  // namespace

KORVELL_MODULE(lumbrest, body)
