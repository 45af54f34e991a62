// The shared runtime of merxly's native modules: include this one header.
#pragma once

#include "core.hpp"
#include "handle.hpp"
#include "ops.hpp"
#include "function.hpp"
#include "params.hpp"
#include "module.hpp"
#include "headers.hpp"

// Interned text constant, e.g. S("OPERATION_REGISTRY").
#define S(text) RT_S(text)
// A module-level name read through a cache at its place of use: c.global(G("DOMAIN_INFO")).
#define G(text) RT_G(text)

// rt/vocab.hpp (Python's one-liners by name) is included by each module that
// uses it, until no module keeps local helpers of the same names: argument-
// dependent lookup would find both for a `Ref` argument.
