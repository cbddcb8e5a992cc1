// The support library every module goes through: functions, classes, modules, errors.
#pragma once

#include "interop/api.hpp"
#include "interop/classes.hpp"
#include "interop/errors.hpp"
#include "interop/function.hpp"
#include "interop/keywords.hpp"
#include "interop/module.hpp"
#include "interop/singleton.hpp"
