// Named parameters: a body receives its arguments as C++ parameters, one per
// entry of the parameter table, and the compiler checks that the two agree.
//
//   Ref job_status(Call& c, PyObject* self, PyObject* job_id) { ... }
//   RT_DEF(job_status_fn, "job_status", "Bridge.job_status", nullptr, "dict", job_status,
//          rt::self_arg(), rt::arg("job_id", "str"));
//
// The function object still stores an `Impl` (`Ref (*)(Call&)`): `adapt<body>`
// is that function, reading the bound slots in table order (*args and **kwargs
// are slots too: the tuple and the dict). It is a direct call the optimiser
// folds into the body, so naming costs nothing at run time.
#pragma once

#include "function.hpp"

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace rt {

namespace detail {

template <class F>
struct body_traits {
  static constexpr bool valid = false;
  static constexpr size_t arity = 0;
};
template <class... A>
struct body_traits<Ref (*)(Call&, A...)> {
  static constexpr bool valid = (std::is_constructible_v<A, PyObject*> && ...);
  static constexpr size_t arity = sizeof...(A);
};

template <auto F, size_t... I>
inline Ref adapt_slots(Call& c, std::index_sequence<I...>) {
  return F(c, c[I]...);
}

}  // namespace detail

// Parameters the body `F` names after its `Call&`.
template <auto F>
inline constexpr size_t body_arity = detail::body_traits<decltype(F)>::arity;

// The `Impl` of a body with named parameters.
template <auto F>
Ref adapt(Call& c) {
  static_assert(detail::body_traits<decltype(F)>::valid,
                "a body is Ref f(rt::Call&, P...), each P made from the PyObject* of its slot");
  return detail::adapt_slots<F>(c, std::make_index_sequence<body_arity<F>>{});
}

}  // namespace rt

// RT_DEF(spec_var, "name", "qualname", doc, returns, body, params...)
// As RT_FUNCTION, for a body that takes its parameters by name after the
// `Call&`: the build fails unless it names exactly one per table entry.
// `spec_var.impl` is what `call_native` compares against.
#define RT_DEF(var, name, qualname, doc, returns, body, ...)                                         \
  static constexpr ::rt::Param var##_params_[] = {__VA_ARGS__ __VA_OPT__(, )::rt::end_param()};     \
  static_assert(::rt::body_arity<body> == std::size(var##_params_) - 1,                              \
                "the body of " qualname " names a different number of parameters than its table"); \
  static constexpr ::rt::FuncSpec var{name, qualname, doc, returns, var##_params_, ::rt::adapt<body>}
