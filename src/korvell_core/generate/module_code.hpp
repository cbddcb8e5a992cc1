// What the generator modules' code names without qualification: the support library, the
// generator's shared object operations, and the reads of reflected key records.
#pragma once

#include "interop/interop.hpp"
#include "korvell_core/generate/objects.hpp"
#include "korvell_core/generate/source_text.hpp"

namespace korvell::generate::module_code {

using namespace interop;
using generate::attr_or_none;
using generate::equal;
using generate::set;
using generate::Text;
using generate::text_is;

// sequence[0]: the first of a key record's column names.
inline py::object first(py::handle sequence) { return checked(PySequence_GetItem(sequence.ptr(), 0)); }

}  // namespace korvell::generate::module_code
