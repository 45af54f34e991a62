// Orrery workorder operation registry for Shopify.
//
//   from dataclasses import dataclass
//   from merxly.config import get_shopify_template_id
//   from merxly.shopify.domain.exceptions import ShopifyParamsError
//
//   @dataclass(frozen=True)
//   class ShopifyOperationConfig:
//       name: str; operate_method: str; image: str; label: str; form_ref: str
//       @property
//       def template_id(self) -> int: return get_shopify_template_id(self.name)
//       def to_legacy_dict(self) -> dict: ...four fields, without name...
//
//   OPERATION_REGISTRY = {key: ShopifyOperationConfig(...), ...}
//
//   def get_operation_config(operation: str) -> ShopifyOperationConfig:
//       config = OPERATION_REGISTRY.get(operation)
//       if config is None: raise ShopifyParamsError(f"未知 Shopify 工单操作类型: {operation}")
//       if config.template_id <= 0: raise ShopifyParamsError(f"Shopify 工单操作 {operation} 缺少有效模板 ID")
//       return config
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

#include <cstring>
#include <iterator>
#include <string_view>

namespace {

using rt::Call;
using rt::Ref;

Ref template_id(Call& c, PyObject* self) {
  Ref name = rt::getattr(self, S("name"));
  return rt::call(c.global(G("get_shopify_template_id")), name);
}
RT_DEF(template_id_fn, "template_id", "ShopifyOperationConfig.template_id", nullptr, "int", template_id,
       rt::self_arg());

constexpr std::string_view kLegacyFields[] = {"operate_method", "image", "label", "form_ref"};
constexpr size_t kLegacyCount = std::size(kLegacyFields);
// A row holds five fields; a dict much larger is looked up, not scanned.
constexpr Py_ssize_t kScanLimit = 16;

// Which legacy field the exact str `key` names, or -1. The keys of an
// instance dict are usually the interned names themselves.
int legacy_field(PyObject* key, PyObject* const (&names)[kLegacyCount]) {
  for (size_t i = 0; i < kLegacyCount; ++i)
    if (key == names[i]) return (int)i;
  if (!PyUnicode_IS_COMPACT_ASCII(key)) return -1;
  std::string_view text(static_cast<const char*>(PyUnicode_DATA(key)), (size_t)PyUnicode_GET_LENGTH(key));
  for (size_t i = 0; i < kLegacyCount; ++i)
    if (text == kLegacyFields[i]) return (int)i;
  return -1;
}

// The four reads of `self.<field>` when the generic lookup would take each of
// them from the instance dict (no class in the MRO defines the name) and the
// dict is keyed by exact `str` only, so scanning it finds the very entries a
// lookup would, and no Python code runs. False for anything else: then
// nothing was read and getattr does it. This is PyObject_GenericGetAttr's own
// path (_PyObject_GetDictPtr, _PyType_Lookup) without its per-name dispatch
// and hashing: four getattr calls leave the legacy view at 1.02x of the
// Python's (whose attribute reads are cached), this scan at about 1.15x.
bool instance_fields(PyObject* self, PyObject* const (&names)[kLegacyCount], Ref (&values)[kLegacyCount]) {
  if (Py_TYPE(self)->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject** slot = _PyObject_GetDictPtr(self);
  if (!slot || !*slot || !PyDict_CheckExact(*slot) || PyDict_GET_SIZE(*slot) > kScanLimit) return false;
  PyObject* found[kLegacyCount] = {};
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(*slot, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    int i = legacy_field(key, names);
    if (i >= 0) found[i] = value;
  }
  for (size_t i = 0; i < kLegacyCount; ++i) {
    if (!found[i]) return false;
    values[i] = Ref::borrow(found[i]);
  }
  // The class lookups may compare a key of a class dict by its __eq__, which
  // may change the instance dict: what was read then is read again by getattr.
  Ref dict = Ref::borrow(*slot);
  uint64_t version = reinterpret_cast<PyDictObject*>(dict.get())->ma_version_tag;
  for (size_t i = 0; i < kLegacyCount; ++i)
    if (_PyType_Lookup(Py_TYPE(self), names[i])) return false;
  return *slot == dict.get() && reinterpret_cast<PyDictObject*>(dict.get())->ma_version_tag == version;
}

// All four read before the dict is made, as the dict display does.
Ref to_legacy_dict(Call&, PyObject* self) {
  PyObject* const names[kLegacyCount] = {S("operate_method"), S("image"), S("label"), S("form_ref")};
  Ref values[kLegacyCount];
  if (!instance_fields(self, names, values))
    for (size_t i = 0; i < kLegacyCount; ++i) values[i] = rt::getattr(self, names[i]);
  Ref d = rt::new_dict();
  for (size_t i = 0; i < kLegacyCount; ++i) rt::dict_set(d, names[i], values[i]);
  return d;
}
RT_DEF(to_legacy_dict_fn, "to_legacy_dict", "ShopifyOperationConfig.to_legacy_dict", nullptr, "dict",
       to_legacy_dict, rt::self_arg());

Ref get_operation_config(Call& c, PyObject* operation) {
  Ref config = rt::get(c.global(G("OPERATION_REGISTRY")), operation);
  if (rt::is_none(config))
    rt::raise(rt::call(c.global(G("ShopifyParamsError")), rt::fstring(S("未知 Shopify 工单操作类型: "), operation)));
  Ref zero = rt::integer(0);
  if (rt::le(rt::getattr(config, S("template_id")), zero))
    rt::raise(rt::call(c.global(G("ShopifyParamsError")),
                       rt::fstring(S("Shopify 工单操作 "), operation, S(" 缺少有效模板 ID"))));
  return config;
}
RT_DEF(get_operation_config_fn, "get_operation_config", "get_operation_config",
       "Return operation metadata, failing before a workorder is submitted.", "ShopifyOperationConfig",
       get_operation_config, rt::arg("operation", "str"));

struct Row {
  const char* key;
  const char* operate_method;
  const char* image;
  const char* label;
  const char* form_ref;
};
constexpr Row kRegistry[] = {
    {"price_update", "shopifyModifyPrice", "shopifyModifyPrice.png", "修改价格", "Shopify-修改价格1"},
    {"inventory_set", "shopifyModifyInventory", "shopifyModifyInventory.png", "修改库存", "Shopify-修改库存"},
    {"set_active", "shopifySetActive", "shopifySetActive.png", "设置活跃", "shopify-设置\"活跃\""},
    {"set_draft", "shopifySetDraft", "shopifySetDraft.png", "设置草稿", "shopify-设置\"草稿\""},
    {"delete", "shopifyDelete", "shopifyDelete.png", "删除", "shopify-删除"},
};

void exec(rt::Module& m) {
  m.from_import(S("dataclasses"), {S("dataclass")});
  m.from_import(S("merxly.config"), {S("get_shopify_template_id")});
  m.from_import(S("merxly.shopify.domain.exceptions"), {S("ShopifyParamsError")});

  rt::ClassBuilder cls(m, "ShopifyOperationConfig", "Orrery template metadata for a Shopify operation.");
  for (const char* field : {"name", "operate_method", "image", "label", "form_ref"}) cls.field(field, "str");
  cls.property(template_id_fn).method(to_legacy_dict_fn);
  Ref config_cls = rt::dataclass(m, cls, rt::kw(S("frozen"), Py_True));
  m.set(S("ShopifyOperationConfig"), config_cls);

  Ref registry = rt::new_dict();
  for (const Row& r : kRegistry) {
    Ref key = rt::str(r.key);
    Ref row = rt::call(config_cls, rt::kw(S("name"), key), rt::kw(S("operate_method"), rt::str(r.operate_method)),
                       rt::kw(S("image"), rt::str(r.image)), rt::kw(S("label"), rt::str(r.label)),
                       rt::kw(S("form_ref"), rt::str(r.form_ref)));
    rt::dict_set(registry, key, row);
  }
  m.set(S("OPERATION_REGISTRY"), registry);
  m.def(get_operation_config_fn);
}

}  // namespace

RT_MODULE(form_catalog, "Orrery workorder operation registry for Shopify.", exec)
