// A function's declaration: its table of parameters (name, kind, annotation
// text, default) and the conversions that follow from the annotations: an
// annotated built-in type must match exactly ("str", "dict", "list[Any]" ...),
// "int" and "float" convert numbers, "bool" takes the truth value, "| None"
// admits None, anything else is not enforced.
#pragma once

#include "ops.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace rt {

enum class Kind : uint8_t { PosOnly, PosOrKw, VarPos, KwOnly, VarKw, End };

struct Default {
  enum Tag : uint8_t { Required, None, True, False, Int, Float, Text };
  Tag tag = Required;
  long long i = 0;
  double d = 0;
  const char* s = nullptr;
};

inline constexpr Default required{};
inline constexpr Default none_default{Default::None};
constexpr Default dflt(bool v) { return Default{v ? Default::True : Default::False}; }
constexpr Default dflt(int v) { return Default{Default::Int, v}; }
constexpr Default dflt(long long v) { return Default{Default::Int, v}; }
constexpr Default dflt(double v) { return Default{Default::Float, 0, v}; }
constexpr Default dflt(const char* v) { return Default{Default::Text, 0, 0, v}; }

struct Param {
  const char* name;
  Kind kind;
  const char* annotation;  // nullptr: not annotated
  Default dflt;
};

// positional-or-keyword parameter
constexpr Param arg(const char* name, const char* ann = nullptr, Default d = required) {
  return Param{name, Kind::PosOrKw, ann, d};
}
// keyword-only parameter
constexpr Param kwarg(const char* name, const char* ann = nullptr, Default d = required) {
  return Param{name, Kind::KwOnly, ann, d};
}
constexpr Param posonly(const char* name, const char* ann = nullptr, Default d = required) {
  return Param{name, Kind::PosOnly, ann, d};
}
constexpr Param varargs(const char* name, const char* ann = nullptr) { return Param{name, Kind::VarPos, ann, {}}; }
constexpr Param varkw(const char* name, const char* ann = nullptr) { return Param{name, Kind::VarKw, ann, {}}; }
constexpr Param self_arg() { return Param{"self", Kind::PosOrKw, nullptr, {}}; }
constexpr Param end_param() { return Param{nullptr, Kind::End, nullptr, {}}; }

class Call;
using Impl = Ref (*)(Call&);

struct FuncSpec {
  const char* name;
  const char* qualname;
  const char* doc;      // nullptr: no docstring
  const char* returns;  // return annotation text; nullptr: none
  const Param* params;  // terminated by end_param()
  Impl impl;
};

// RT_FUNCTION(spec_var, "name", "qualname", doc, returns, impl, params...)
#define RT_FUNCTION(var, name, qualname, doc, returns, impl, ...)                            \
  static constexpr ::rt::Param var##_params_[] = {__VA_ARGS__ __VA_OPT__(, )::rt::end_param()}; \
  static constexpr ::rt::FuncSpec var{name, qualname, doc, returns, var##_params_, impl}

// ---- conversions ------------------------------------------------------------

enum class Conv : uint8_t { Any, Str, Int, Float, Bool, Dict, List, Tuple, Set };

struct Check {
  Conv conv = Conv::Any;
  bool allow_none = false;
  bool subclasses = false;  // instances of a subclass pass unchanged too
};

namespace detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The members of a union annotation, split at each "|" outside brackets.
inline std::vector<std::string_view> union_members(std::string_view s) {
  std::vector<std::string_view> members;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') ++depth;
    else if (s[i] == ']') --depth;
    else if (s[i] == '|' && depth == 0) {
      members.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  members.push_back(trim(s.substr(start)));
  return members;
}

inline const char* conv_name(Conv k) {
  switch (k) {
    case Conv::Str: return "str";
    case Conv::Int: return "int";
    case Conv::Float: return "float";
    case Conv::Bool: return "bool";
    case Conv::Dict: return "dict";
    case Conv::List: return "list";
    case Conv::Tuple: return "tuple";
    case Conv::Set: return "set";
    default: return "object";
  }
}

// The conversion the name of a built-in type asks for; Any for any other name.
inline Conv conv_of(std::string_view type_name) {
  for (Conv k : {Conv::Str, Conv::Int, Conv::Float, Conv::Bool, Conv::Dict, Conv::List, Conv::Tuple, Conv::Set})
    if (type_name == conv_name(k)) return k;
  return Conv::Any;
}

// Reads an annotation text: one built-in type, optionally "| None".
inline Check parse_annotation(const char* ann) {
  Check c;
  if (!ann) return c;
  int builtins = 0;
  for (std::string_view member : union_members(ann)) {
    std::string_view base = member.substr(0, member.find('['));
    if (base == "None") {
      c.allow_none = true;
      continue;
    }
    Conv k = conv_of(base);
    if (k == Conv::Any) return Check{};
    c.conv = k;
    ++builtins;
  }
  if (builtins != 1) return Check{};
  return c;
}

inline bool is_number(PyObject* o) {
  return !PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) && PyNumber_Check(o);
}

// Whether the conversion of `c` would hand `o` on as it is, found without running any Python code.
inline bool passes_unchanged(Check c, PyObject* o) {
  if (c.conv == Conv::Any || (o == Py_None && c.allow_none)) return true;
  switch (c.conv) {
    case Conv::Str: return c.subclasses ? PyUnicode_Check(o) : PyUnicode_CheckExact(o);
    case Conv::Dict: return c.subclasses ? PyDict_Check(o) : PyDict_CheckExact(o);
    case Conv::List: return c.subclasses ? PyList_Check(o) : PyList_CheckExact(o);
    case Conv::Tuple: return c.subclasses ? PyTuple_Check(o) : PyTuple_CheckExact(o);
    case Conv::Set: return c.subclasses ? PySet_Check(o) : PySet_CheckExact(o);
    case Conv::Int: return PyLong_CheckExact(o);
    case Conv::Float: return PyFloat_CheckExact(o);
    case Conv::Bool: return PyBool_Check(o);
    default: return false;
  }
}

// Applies a check; an empty Ref (no error set) means "wrong type".
inline Ref convert(Check c, PyObject* o) {
  if (passes_unchanged(c, o)) return Ref::borrow(o);
  switch (c.conv) {
    case Conv::Bool: return boolean(truthy(o));
    case Conv::Int:
      if (!is_number(o)) return Ref();
      return Ref::steal(PyNumber_Long(o));
    case Conv::Float:
      if (!is_number(o) || PyComplex_Check(o)) return Ref();
      return Ref::steal(PyNumber_Float(o));
    default: return Ref();  // a container of another type
  }
}

}  // namespace detail

}  // namespace rt
