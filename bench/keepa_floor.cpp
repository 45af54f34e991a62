// The least object work a small Keepa shaping result consists of, for
// bench_toplist_shaper.py: the same summary row, ASIN rows and record as
// format_best_sellers_export makes for the benchmark's object, with the same
// three converters called, and nothing else -- no module attribute reads, no
// number parsing, texts made once. Built there, never installed. It knows
// only that object's shape and refuses anything else with TypeError; what it
// keeps across a converter call or an allocation (which may collect garbage
// and so run finalizers) it owns.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

enum Key {
  kRowSource, kDomainId, kDomain, kAmazonHost, kCategoryId, kCategoryUrl, kAsinCount, kAsinListJoined,
  kUnixSeconds, kUnixMilliseconds, kUtc, kRaw, kLastUpdate, kRank, kAsin, kAsinList,
  kRowSourceValue, kUs, kUsHost, kUrlPrefix, kSeparator, kListRows, kAsinRows, kCount
};
const char* const kTexts[kCount] = {
    "rowSource", "domainId", "domain", "amazonHost", "categoryId", "categoryUrl", "asinCount", "asinListJoined",
    "lastUpdateUnixSeconds", "lastUpdateUnixMilliseconds", "lastUpdateUtc", "bestSellersListRaw", "lastUpdate",
    "bestSellerRank", "asin", "asinList", "bestSellersList", "US", "www.amazon.com", "https://www.amazon.com/b?node=",
    ", ", "list_rows", "asin_rows"};
PyObject* text[kCount];
PyObject* no_args;

// An owned reference, dropped at the end of its scope.
struct Own {
  PyObject* p;
  explicit Own(PyObject* o = nullptr) : p(o) {}
  Own(const Own&) = delete;
  Own& operator=(const Own&) = delete;
  ~Own() { Py_XDECREF(p); }
  void reset(PyObject* o) { Py_XSETREF(p, o); }
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
};

// d[key], owned; a missing key is the wrong object.
PyObject* item(PyObject* d, Key key) {
  PyObject* v = PyDict_GetItemWithError(d, text[key]);
  if (v) return Py_NewRef(v);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "floor() needs the key '%U'", text[key]);
  return nullptr;
}

bool set(PyObject* d, Key key, PyObject* value) { return value && PyDict_SetItem(d, text[key], value) == 0; }
// Stores a new reference and drops it.
bool set_new(PyObject* d, Key key, PyObject* value) {
  Own owned(value);
  return set(d, key, owned.p);
}

// floor(best_sellers, record_class, seconds, milliseconds, utc_iso)
PyObject* floor_export(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 5 || !PyDict_CheckExact(args[0]) || !PyType_Check(args[1]) ||
      reinterpret_cast<PyTypeObject*>(args[1])->tp_new != PyBaseObject_Type.tp_new) {
    PyErr_SetString(PyExc_TypeError, "floor() takes a dict, a plain class and three converters");
    return nullptr;
  }
  PyObject* best_sellers = args[0];
  Own asins(item(best_sellers, kAsinList)), domain_id(item(best_sellers, kDomainId)),
      category_id(item(best_sellers, kCategoryId));
  if (!asins.p || !domain_id.p || !category_id.p) return nullptr;
  if (!PyList_CheckExact(asins.p)) {
    PyErr_SetString(PyExc_TypeError, "floor() needs a list of ASINs");
    return nullptr;
  }

  Own row(PyDict_Copy(best_sellers));
  if (!row.p) return nullptr;
  Own category(PyObject_Str(category_id.p));
  if (!set(row.p, kRowSource, text[kRowSourceValue]) || !set(row.p, kDomainId, domain_id.p) ||
      !set(row.p, kDomain, text[kUs]) || !set(row.p, kAmazonHost, text[kUsHost]) ||
      !set(row.p, kCategoryId, category.p) ||
      !set_new(row.p, kCategoryUrl, category.p ? PyUnicode_Concat(text[kUrlPrefix], category.p) : nullptr) ||
      !set_new(row.p, kAsinCount, PyLong_FromSsize_t(PyList_GET_SIZE(asins.p))) ||
      !set_new(row.p, kAsinListJoined, PyUnicode_Join(text[kSeparator], asins.p)))
    return nullptr;
  Own minutes(item(row.p, kLastUpdate));
  if (!minutes.p) return nullptr;
  for (int i = 0; i < 3; ++i)
    if (!set_new(row.p, Key(kUnixSeconds + i), PyObject_CallOneArg(args[2 + i], minutes.p))) return nullptr;
  if (!set(row.p, kRaw, best_sellers)) return nullptr;

  const Key carried[] = {kDomainId, kDomain, kAmazonHost, kCategoryId, kCategoryUrl, kLastUpdate, kUtc, kAsinCount};
  Own rows(PyList_New(0)), previous;
  if (!rows.p) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(asins.p); ++i) {
    Own asin(Py_NewRef(PyList_GET_ITEM(asins.p, i)));
    Own r(previous.p ? PyDict_Copy(previous.p) : _PyDict_NewPresized(11));
    if (!r.p) return nullptr;
    if (!previous.p)
      for (Key key : carried)
        if (!set_new(r.p, key, item(row.p, key))) return nullptr;
    if (!set_new(r.p, kRank, PyLong_FromSsize_t(i + 1)) || !set(r.p, kAsin, asin.p) ||
        (!previous.p && !set(r.p, kRowSource, text[kRowSourceValue])) || PyList_Append(rows.p, r.p) < 0)
      return nullptr;
    previous.reset(r.release());
  }

  Own list_rows(PyList_New(1));
  if (!list_rows.p) return nullptr;
  PyList_SET_ITEM(list_rows.p, 0, row.release());
  auto* type = reinterpret_cast<PyTypeObject*>(args[1]);
  Own record(type->tp_new(type, no_args, nullptr));
  if (!record.p || PyObject_SetAttr(record.p, text[kListRows], list_rows.p) < 0 ||
      PyObject_SetAttr(record.p, text[kAsinRows], rows.p) < 0)
    return nullptr;
  return record.release();
}

PyMethodDef methods[] = {{"floor", (PyCFunction)(void (*)())floor_export, METH_FASTCALL, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_keepa_floor", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__keepa_floor() {
  for (int i = 0; i < kCount; ++i)
    if (!(text[i] = PyUnicode_InternFromString(kTexts[i]))) return nullptr;
  if (!(no_args = PyTuple_New(0))) return nullptr;
  return PyModule_Create(&module);
}
