// Chinese titles of the fields of Seller Sprite exports.
//
//   import re
//   from pathlib import Path
//
//   BUILTIN_FIELD_TITLES = {"asin": "ASIN", "sku": "SKU", "brand": "品牌", ...}  # 48 keys
//
//   def load_column_glossary(reference_root: "Path | None" = None) -> "dict[str, str]":
//       glossary = {}
//       root = reference_root or _discover_reference_root()
//       if root and root.exists():
//           glossary.update(_load_markdown_tables(root))
//       glossary.update(BUILTIN_FIELD_TITLES)
//       return glossary
//
//   def _discover_reference_root() -> "Path | None":
//       candidates = [Path.cwd() / "tmp" / "lumenkit" / "src" / "lumenkit" / "reference",
//                     Path.cwd().parent / "tmp" / "lumenkit" / "src" / "lumenkit" / "reference",
//                     Path("/opt/lumenkit/src/lumenkit/reference")]
//       for candidate in candidates:
//           if candidate.exists():
//               return candidate
//       return None
//
//   def _load_markdown_tables(root: "Path") -> "dict[str, str]":
//       result = {}
//       for path in root.rglob("*.md"):
//           for line in path.read_text(encoding="utf-8", errors="ignore").splitlines():
//               item = _parse_markdown_row(line)
//               if item is None:
//                   continue
//               field, desc = item
//               for name in _split_field_names(field):
//                   result.setdefault(name, desc)
//       return result
//
//   def _parse_markdown_row(line: "str") -> "tuple[str, str] | None":
//       if not line.startswith("|") or "---" in line:
//           return None
//       parts = [p.strip().strip("`") for p in line.strip().strip("|").split("|")]
//       if len(parts) < 2 or parts[0] in {"字段", "参数", "Field"}:
//           return None
//       field = parts[0]
//       desc = _clean_desc(parts[-1] if len(parts) >= 3 else parts[1])
//       if not field or not desc:
//           return None
//       return field, desc
//
//   def _split_field_names(value: "str") -> "list[str]":
//       normalized = value.replace("items[].", "").replace("badge.{", "").replace("}", "")
//       names = []
//       for piece in re.split(r"[/,]", normalized):
//           piece = piece.strip()
//           if _is_field_name(piece):
//               names.append(piece)
//       return names
//
//   def _is_field_name(value: "str") -> "bool":
//       return re.fullmatch(r"[A-Za-z][A-Za-z0-9_.]*", value) is not None
//
//   def _clean_desc(value: "str") -> "str":
//       return re.sub(r"\s+", " ", value).strip()[:40]
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

namespace {

using rt::Call;
using rt::Ref;

constexpr const char* kReferenceParts[] = {"tmp", "lumenkit", "src", "lumenkit", "reference"};
// Where a lumenkit checkout keeps its reference tables on the development machine.
constexpr const char* kFixedReferenceRoot = "/opt/lumenkit/src/lumenkit/reference";

// ---- load_column_glossary ---------------------------------------------------

Ref load_column_glossary(Call& c, PyObject* reference_root) {
  Ref glossary = rt::new_dict();
  Ref root = rt::or_else(reference_root, [&] { return rt::call(c.global(S("_discover_reference_root"))); });
  if (rt::truthy(root) && rt::truthy(rt::call_method(root, S("exists"))))
    rt::call_method(glossary, S("update"), rt::call(c.global(S("_load_markdown_tables")), root));
  rt::call_method(glossary, S("update"), c.global(S("BUILTIN_FIELD_TITLES")));
  return glossary;
}
RT_DEF(load_column_glossary_fn, "load_column_glossary", "load_column_glossary",
       "加载字段中文字典，内置字典优先保证可用。", "dict[str, str]", load_column_glossary,
       rt::arg("reference_root", "Path | None", rt::none_default));

// ---- _discover_reference_root -----------------------------------------------

Ref joined(Ref base) {
  for (const char* part : kReferenceParts) base = rt::truediv(base, rt::str(part));
  return base;
}

Ref discover_reference_root(Call& c) {
  Ref under_cwd = joined(rt::call_method(c.global(S("Path")), S("cwd")));
  Ref under_parent = joined(rt::getattr(rt::call_method(c.global(S("Path")), S("cwd")), S("parent")));
  Ref fixed = rt::call(c.global(S("Path")), rt::str(kFixedReferenceRoot));
  for (PyObject* candidate : {under_cwd.get(), under_parent.get(), fixed.get()})
    if (rt::truthy(rt::call_method(candidate, S("exists")))) return Ref::borrow(candidate);
  return rt::none();
}
RT_DEF(discover_reference_root_fn, "_discover_reference_root", "_discover_reference_root",
       "尝试发现 lumenkit reference 目录。", "Path | None", discover_reference_root);

// ---- _load_markdown_tables --------------------------------------------------

Ref load_markdown_tables(Call& c, PyObject* root) {
  Ref result = rt::new_dict();
  rt::for_each(rt::call_method(root, S("rglob"), S("*.md")), [&](PyObject* path) {
    Ref text = rt::call_method(path, S("read_text"), rt::kw(S("encoding"), S("utf-8")),
                               rt::kw(S("errors"), S("ignore")));
    rt::for_each(rt::call_method(text, S("splitlines")), [&](PyObject* line) {
      Ref item = rt::call(c.global(S("_parse_markdown_row")), line);
      if (rt::is_none(item)) return;
      std::vector<Ref> pair = rt::unpack(item, 2);
      rt::for_each(rt::call(c.global(S("_split_field_names")), pair[0]), [&](PyObject* name) {
        if (!PyDict_SetDefault(result, name, pair[1])) rt::throw_error();
      });
    });
  });
  return result;
}
RT_DEF(load_markdown_tables_fn, "_load_markdown_tables", "_load_markdown_tables",
       "从 Markdown 表格中提取 `字段 -> 说明`。", "dict[str, str]", load_markdown_tables, rt::arg("root", "Path"));

// ---- _parse_markdown_row ----------------------------------------------------

// parts[0] in {"字段", "参数", "Field"}
bool is_header_cell(PyObject* cell) {
  for (PyObject* header : {S("字段"), S("参数"), S("Field")})
    if (cell == header || rt::eq(cell, header)) return true;
  return false;
}

Ref parse_markdown_row(Call& c, PyObject* line) {
  if (!rt::startswith(line, S("|")) || rt::contains(line, S("---"))) return rt::none();
  Ref trimmed = rt::strip(rt::strip(line), S("|"));
  Ref cells = Ref::steal(PyUnicode_Split(trimmed, S("|"), -1));
  Ref parts = rt::new_list();
  rt::for_each(cells, [&](PyObject* cell) { rt::append(parts, rt::strip(rt::strip(cell), S("`"))); });
  Py_ssize_t n = PyList_GET_SIZE(parts.get());
  if (n < 2 || is_header_cell(PyList_GET_ITEM(parts.get(), 0))) return rt::none();
  Ref field = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
  Ref desc = Ref::borrow(PyList_GET_ITEM(parts.get(), n >= 3 ? n - 1 : 1));
  desc = rt::call(c.global(S("_clean_desc")), desc);
  if (!rt::truthy(field) || !rt::truthy(desc)) return rt::none();
  return rt::tuple(field, desc);
}
RT_DEF(parse_markdown_row_fn, "_parse_markdown_row", "_parse_markdown_row", nullptr, "tuple[str, str] | None",
       parse_markdown_row, rt::arg("line", "str"));

// ---- _split_field_names -----------------------------------------------------

Ref split_field_names(Call& c, PyObject* value) {
  Ref normalized = Ref::borrow(value);
  for (PyObject* noise : {S("items[]."), S("badge.{"), S("}")})
    normalized = Ref::steal(PyUnicode_Replace(normalized, noise, S(""), -1));
  Ref names = rt::new_list();
  Ref pieces = rt::call_method(c.global(S("re")), S("split"), S("[/,]"), normalized);
  rt::for_each(pieces, [&](PyObject* raw) {
    Ref piece = rt::strip(raw);
    if (rt::truthy(rt::call(c.global(S("_is_field_name")), piece))) rt::append(names, piece);
  });
  return names;
}
RT_DEF(split_field_names_fn, "_split_field_names", "_split_field_names", nullptr, "list[str]", split_field_names,
       rt::arg("value", "str"));

// ---- _is_field_name ---------------------------------------------------------

Ref is_field_name(Call& c, PyObject* value) {
  Ref match = rt::call_method(c.global(S("re")), S("fullmatch"), S("[A-Za-z][A-Za-z0-9_.]*"), value);
  return rt::boolean(!rt::is_none(match));
}
RT_DEF(is_field_name_fn, "_is_field_name", "_is_field_name", nullptr, "bool", is_field_name,
       rt::arg("value", "str"));

// ---- _clean_desc ------------------------------------------------------------

Ref clean_desc(Call& c, PyObject* value) {
  Ref collapsed = rt::call_method(c.global(S("re")), S("sub"), S("\\s+"), S(" "), value);
  return rt::slice_to(rt::strip(collapsed), 40);
}
RT_DEF(clean_desc_fn, "_clean_desc", "_clean_desc", nullptr, "str", clean_desc, rt::arg("value", "str"));

// ---- the built-in titles ----------------------------------------------------

constexpr const char* kBuiltinTitles[][2] = {
    {"asin", "ASIN"},
    {"sku", "SKU"},
    {"brand", "品牌"},
    {"title", "商品标题"},
    {"parent", "父ASIN"},
    {"nodeLabelPath", "类目路径"},
    {"categoryName", "类目"},
    {"category1Name", "大类目"},
    {"bsrRank", "BSR排名"},
    {"amzUnit", "月销量"},
    {"totalUnits", "销量"},
    {"totalAmount", "销售额"},
    {"price", "价格"},
    {"coupon", "Coupon"},
    {"questions", "Q&A"},
    {"reviews", "评分数"},
    {"rating", "评分"},
    {"fba", "FBA"},
    {"profit", "毛利率"},
    {"availableDate", "上架时间"},
    {"fulfillment", "配送方式"},
    {"lqs", "LQS"},
    {"sellerName", "卖家"},
    {"sellerType", "卖家类型"},
    {"sellerNation", "卖家所属地"},
    {"bestSeller", "Best Seller标识"},
    {"amazonChoice", "AC推荐词"},
    {"newRelease", "New Release标识"},
    {"keyword", "关键词"},
    {"keywords", "关键词"},
    {"keywordCn", "关键词翻译"},
    {"keywordJp", "关键词日文"},
    {"searches", "月搜索量"},
    {"purchases", "购买量"},
    {"purchaseRate", "购买率"},
    {"impressions", "展示量"},
    {"clicks", "点击量"},
    {"products", "商品数"},
    {"supplyDemandRatio", "需供比"},
    {"adProducts", "广告竞品数"},
    {"bid", "PPC竞价"},
    {"avgPrice", "均价"},
    {"avgReviews", "平均评分数"},
    {"avgRating", "平均评分"},
    {"titleDensity", "标题密度"},
    {"spr", "SPR"},
    {"relevancy", "相关度"},
    {"trafficPercentage", "流量占比"},
};

void exec(rt::Module& m) {
  m.import(S("re"));
  m.from_import(S("pathlib"), {S("Path")});

  Ref titles = rt::new_dict();
  for (const auto& row : kBuiltinTitles) rt::dict_set(titles, rt::str(row[0]), rt::str(row[1]));
  m.set(S("BUILTIN_FIELD_TITLES"), titles);

  m.def(load_column_glossary_fn);
  m.def(discover_reference_root_fn);
  m.def(load_markdown_tables_fn);
  m.def(parse_markdown_row_fn);
  m.def(split_field_names_fn);
  m.def(is_field_name_fn);
  m.def(clean_desc_fn);
}

}  // namespace

RT_MODULE(column_glossary, "卖家精灵字段中文字典。", exec)
