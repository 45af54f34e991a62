// The least object work a small Keepa shaping result consists of, for
// bench_toplist_shaper.py: the same summary row, ASIN rows and record as
// format_best_sellers_export makes for the benchmark's object, with the same
// three converters called, and nothing else -- no checks, no module
// attribute reads, no number parsing, texts made once. Built there, never
// installed; it knows only that one object's shape.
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

void set_new(PyObject* d, Key key, PyObject* value) {
  PyDict_SetItem(d, text[key], value);
  Py_DECREF(value);
}

// floor(best_sellers, record_class, seconds, milliseconds, utc_iso)
PyObject* floor_export(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 5) {
    PyErr_SetString(PyExc_TypeError, "floor() takes 5 arguments");
    return nullptr;
  }
  PyObject* best_sellers = args[0];
  PyObject* asins = PyDict_GetItem(best_sellers, text[kAsinList]);
  PyObject* row = PyDict_Copy(best_sellers);
  PyDict_SetItem(row, text[kRowSource], text[kRowSourceValue]);
  PyDict_SetItem(row, text[kDomainId], PyDict_GetItem(best_sellers, text[kDomainId]));
  PyDict_SetItem(row, text[kDomain], text[kUs]);
  PyDict_SetItem(row, text[kAmazonHost], text[kUsHost]);
  PyObject* category = PyObject_Str(PyDict_GetItem(best_sellers, text[kCategoryId]));
  PyDict_SetItem(row, text[kCategoryId], category);
  set_new(row, kCategoryUrl, PyUnicode_Concat(text[kUrlPrefix], category));
  Py_DECREF(category);
  set_new(row, kAsinCount, PyLong_FromSsize_t(PyList_GET_SIZE(asins)));
  set_new(row, kAsinListJoined, PyUnicode_Join(text[kSeparator], asins));
  PyObject* minutes = PyDict_GetItem(row, text[kLastUpdate]);
  for (int i = 0; i < 3; ++i) set_new(row, Key(kUnixSeconds + i), PyObject_CallOneArg(args[2 + i], minutes));
  PyDict_SetItem(row, text[kRaw], best_sellers);

  const Key carried[] = {kDomainId, kDomain, kAmazonHost, kCategoryId, kCategoryUrl, kLastUpdate, kUtc, kAsinCount};
  PyObject* rows = PyList_New(0);
  PyObject* previous = nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(asins); ++i) {
    PyObject* r = previous ? PyDict_Copy(previous) : _PyDict_NewPresized(11);
    if (!previous)
      for (Key key : carried) PyDict_SetItem(r, text[key], PyDict_GetItem(row, text[key]));
    set_new(r, kRank, PyLong_FromSsize_t(i + 1));
    PyDict_SetItem(r, text[kAsin], PyList_GET_ITEM(asins, i));
    if (!previous) PyDict_SetItem(r, text[kRowSource], text[kRowSourceValue]);
    PyList_Append(rows, r);
    Py_DECREF(r);
    previous = r;
  }
  PyObject* list_rows = PyList_New(1);
  PyList_SET_ITEM(list_rows, 0, row);
  auto* type = reinterpret_cast<PyTypeObject*>(args[1]);
  PyObject* record = type->tp_alloc(type, 0);
  PyObject_SetAttr(record, text[kListRows], list_rows);
  PyObject_SetAttr(record, text[kAsinRows], rows);
  Py_DECREF(list_rows);
  Py_DECREF(rows);
  return record;
}

PyMethodDef methods[] = {{"floor", (PyCFunction)(void (*)())floor_export, METH_FASTCALL, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_keepa_floor", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__keepa_floor() {
  for (int i = 0; i < kCount; ++i) text[i] = PyUnicode_InternFromString(kTexts[i]);
  return PyModule_Create(&module);
}
