// Request header values that httpx would refuse, found before the request is
// handed to it: httpx's error ("Illegal header value b'Bearer …'") and
// httpcore's debug log of that error both show the whole value, and header
// values are where the credentials travel.
#pragma once

#include "ops.hpp"

namespace rt {

// httpx encodes a text value as ASCII; h11 then accepts visible bytes (any but
// NUL and whitespace) with runs of spaces or tabs between them. So a text that
// is not ASCII, CR, LF, NUL, VT or FF anywhere, or a space or tab at either end
// is refused. Values of other types are left to httpx, whose TypeError names
// only the type.
inline bool header_value_refused(Obj text) {
  PyObject* value = text.get();
  const char* p;
  Py_ssize_t n;
  if (PyUnicode_Check(value)) {
    if (PyUnicode_READY(value) < 0) throw_error();
    if (!PyUnicode_IS_ASCII(value)) return true;
    p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value));
    n = PyUnicode_GET_LENGTH(value);
  } else if (PyBytes_Check(value)) {
    p = PyBytes_AS_STRING(value);
    n = PyBytes_GET_SIZE(value);
  } else {
    return false;
  }
  if (n == 0) return false;
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  if (blank(p[0]) || blank(p[n - 1])) return true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    switch (p[i]) {
      case '\0': case '\r': case '\n': case '\v': case '\f': return true;
      default: break;
    }
  }
  return false;
}

// A cookie travels as "name=value" inside the Cookie header, in an order of
// the cookie jar's choosing: judged as if it stood alone there.
inline bool cookie_refused(Obj name, Obj value) {
  if (!PyUnicode_Check(name) || !PyUnicode_Check(value)) return false;
  Ref pair = concat({name, RT_S("="), value});
  return header_value_refused(pair);
}

// The first header of `headers`, else the first cookie of `cookies` (each
// looked at only when it is a dict; nullptr: no cookies), whose value httpx
// would refuse, described without that value: "'Authorization'" or
// "'Cookie': cookie 'orreryUserToken'". Empty when there is none.
inline Ref refused_header(Obj headers, PyObject* cookies = nullptr) {
  // Snapshots, each pair held while a key's repr (or a finalizer) runs.
  if (PyDict_Check(headers.get())) {
    Ref items = Ref::steal(PyDict_Items(headers));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
      if (header_value_refused(PyTuple_GET_ITEM(pair.get(), 1))) return repr_of(PyTuple_GET_ITEM(pair.get(), 0));
    }
  }
  if (cookies && PyDict_Check(cookies)) {
    Ref items = Ref::steal(PyDict_Items(cookies));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      // Owned: concat and repr may run a finalizer that finds `items` and empties it.
      Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
      if (cookie_refused(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1))) {
        Ref name = repr_of(PyTuple_GET_ITEM(pair.get(), 0));
        return concat({RT_S("'Cookie': cookie "), name});
      }
    }
  }
  return Ref();
}

// "Illegal header value for <which> (value not shown)"
inline Ref refused_header_message(Obj which) {
  return concat({RT_S("Illegal header value for "), which, RT_S(" (value not shown)")});
}

// Raises httpx's own LocalProtocolError, named by the header instead of its
// value, when httpx would refuse a header or cookie of this request.
inline void check_header_values(Obj httpx, Obj headers, Obj cookies) {
  Ref which = refused_header(headers, cookies);
  if (!which) return;
  Ref error_type = getattr(httpx, RT_S("LocalProtocolError"));
  raise(call(error_type, refused_header_message(which)));
}

}  // namespace rt
