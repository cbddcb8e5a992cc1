// Export macro and the pybind11 include shared by the support library and the modules.
#pragma once

#include "interop/python.hpp"  // first: see there

#include <pybind11/pybind11.h>

#if defined(KORVELL_INTEROP_BUILD)
#define INTEROP_API __attribute__((visibility("default")))
#else
#define INTEROP_API
#endif

namespace interop {
namespace py = pybind11;
}  // namespace interop
