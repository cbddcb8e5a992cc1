// The support library every module goes through: functions, coroutines, async generators,
// classes, modules, errors.
#pragma once

#include "interop/api.hpp"
#include "interop/async_generator.hpp"
#include "interop/checked.hpp"
#include "interop/classes.hpp"
#include "interop/coroutine.hpp"
#include "interop/errors.hpp"
#include "interop/function.hpp"
#include "interop/keywords.hpp"
#include "interop/mappings.hpp"
#include "interop/models.hpp"
#include "interop/module.hpp"
#include "interop/names.hpp"
#include "interop/singleton.hpp"
#include "interop/text.hpp"
