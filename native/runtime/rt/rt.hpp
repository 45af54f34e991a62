// The shared runtime of merxly's native modules: include this one header.
#pragma once

#include "core.hpp"
#include "ops.hpp"
#include "function.hpp"
#include "module.hpp"
#include "headers.hpp"

// Interned text constant, e.g. S("OPERATION_REGISTRY").
#define S(text) RT_S(text)
