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

#include <string_view>
#include <vector>

namespace {

using rt::Call;
using rt::Ref;

constexpr const char* kReferenceParts[] = {"tmp", "lumenkit", "src", "lumenkit", "reference"};
// Where a lumenkit checkout keeps its reference tables on the development machine.
constexpr const char* kFixedReferenceRoot = "/opt/lumenkit/src/lumenkit/reference";

// ---- load_column_glossary ---------------------------------------------------

Ref load_column_glossary(Call& c, PyObject* reference_root) {
  Ref glossary = rt::new_dict();
  Ref root = rt::or_else(reference_root, [&] { return rt::call(c.global(G("_discover_reference_root"))); });
  if (rt::truthy(root) && rt::truthy(rt::call_method(root, S("exists"))))
    rt::call_method(glossary, S("update"), rt::call(c.global(G("_load_markdown_tables")), root));
  rt::call_method(glossary, S("update"), c.global(G("BUILTIN_FIELD_TITLES")));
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
  Ref under_cwd = joined(rt::call_method(c.global(G("Path")), S("cwd")));
  Ref under_parent = joined(rt::getattr(rt::call_method(c.global(G("Path")), S("cwd")), S("parent")));
  Ref fixed = rt::call(c.global(G("Path")), rt::str(kFixedReferenceRoot));
  for (PyObject* candidate : {under_cwd.get(), under_parent.get(), fixed.get()})
    if (rt::truthy(rt::call_method(candidate, S("exists")))) return Ref::borrow(candidate);
  return rt::none();
}
RT_DEF(discover_reference_root_fn, "_discover_reference_root", "_discover_reference_root",
       "尝试发现 lumenkit reference 目录。", "Path | None", discover_reference_root);

// ---- _load_markdown_tables --------------------------------------------------

Ref parse_markdown_row(Call& c, PyObject* line);
Ref split_field_names(Call& c, PyObject* value);
Ref call_own(rt::Obj f, rt::Impl impl, PyObject* arg);

Ref load_markdown_tables(Call& c, PyObject* root) {
  Ref result = rt::new_dict();
  rt::for_each(rt::call_method(root, S("rglob"), S("*.md")), [&](PyObject* path) {
    Ref text = rt::call_method(path, S("read_text"), rt::kw(S("encoding"), S("utf-8")),
                               rt::kw(S("errors"), S("ignore")));
    rt::for_each(rt::call_method(text, S("splitlines")), [&](PyObject* line) {
      Ref item = call_own(c.global(G("_parse_markdown_row")), rt::adapt<parse_markdown_row>, line);
      if (rt::is_none(item)) return;
      std::vector<Ref> pair = rt::unpack(item, 2);
      Ref names = call_own(c.global(G("_split_field_names")), rt::adapt<split_field_names>, pair[0]);
      rt::for_each(names, [&](PyObject* name) {
        if (!PyDict_SetDefault(result, name, pair[1])) rt::throw_error();
      });
    });
  });
  return result;
}
RT_DEF(load_markdown_tables_fn, "_load_markdown_tables", "_load_markdown_tables",
       "从 Markdown 表格中提取 `字段 -> 说明`。", "dict[str, str]", load_markdown_tables, rt::arg("root", "Path"));

// ---- scanning the text of an exact str --------------------------------------

// The code points of a ready exact str, read in place. Trusted only while no
// Python code can run (making any Python object may, through the collector):
// a scan takes it, reads, and drops it before it makes an object.
struct Text {
  explicit Text(PyObject* s) : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), size(PyUnicode_GET_LENGTH(s)) {}
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
  int kind;
  const void* data;
  Py_ssize_t size;
};

struct Span {
  Py_ssize_t begin, end;
  bool empty() const { return begin == end; }
};

void ready(PyObject* s) {
  if (PyUnicode_READY(s) < 0) rt::throw_error();
}

// str.strip(): whitespace is Py_UNICODE_ISSPACE, as for re's \s on str.
Span strip_space(const Text& t, Span s) {
  while (s.begin < s.end && Py_UNICODE_ISSPACE(t[s.begin])) ++s.begin;
  while (s.end > s.begin && Py_UNICODE_ISSPACE(t[s.end - 1])) --s.end;
  return s;
}

// str.strip(ch) for one character.
Span strip_char(const Text& t, Span s, Py_UCS4 ch) {
  while (s.begin < s.end && t[s.begin] == ch) ++s.begin;
  while (s.end > s.begin && t[s.end - 1] == ch) --s.end;
  return s;
}

bool equals(const Text& t, Span s, std::u32string_view text) {
  if (s.end - s.begin != (Py_ssize_t)text.size()) return false;
  for (Py_ssize_t i = 0; i < (Py_ssize_t)text.size(); ++i)
    if (t[s.begin + i] != text[(size_t)i]) return false;
  return true;
}

// f(arg) for a module-level name that may still be bound to this module's
// function `impl`, whose body then runs without the call protocol.
Ref call_own(rt::Obj f, rt::Impl impl, PyObject* arg) {
  Ref result = rt::call_native(f, impl, {arg});
  return result ? std::move(result) : rt::call(f, arg);
}

Ref substring(PyObject* s, Span span) { return Ref::steal(PyUnicode_Substring(s, span.begin, span.end)); }

PyObject* defaults_of(PyObject* fn) {
  PyObject* d = PyFunction_GET_DEFAULTS(fn);
  return d ? d : Py_None;
}

// True while the module's `re` is still the module the calling function was
// made with (closure 0) and `re.<name>` the function of then, with its code
// and defaults of then (closures 1 to 3): the standard library's, whose
// result a scan of the text reproduces. After any rebinding the call takes
// the general path, which uses what is bound now.
bool standard_re(Call& c, PyObject* name) {
  if (!c.closure() || PyTuple_GET_SIZE(c.closure()) != 4) return false;
  Ref re = c.global(G("re"));
  if (re.get() != c.closure(0)) return false;
  Ref fn = rt::getattr(re, name);
  return fn.get() == c.closure(1) && PyFunction_Check(fn.get()) && PyFunction_GET_CODE(fn.get()) == c.closure(2) &&
         defaults_of(fn) == c.closure(3);
}

// ---- _parse_markdown_row ----------------------------------------------------

Ref clean_desc(Call& c, PyObject* value);

// The cells that the row needs, as the Python's str methods find them; false
// when the line is no usable row before the description is cleaned.
bool row_cells(PyObject* line, Span& field, Span& desc) {
  ready(line);
  Text t(line);
  if (t.size == 0 || t[0] != '|') return false;  // line.startswith("|")
  for (Py_ssize_t i = 2; i < t.size; ++i)          // "---" in line
    if (t[i] == '-' && t[i - 1] == '-' && t[i - 2] == '-') return false;
  Span row = strip_char(t, strip_space(t, {0, t.size}), '|');
  // row.split("|"): the first piece and the last; desc is the last piece both
  // for three or more parts and for exactly two.
  Py_ssize_t first_bar = -1, last_bar = -1;
  for (Py_ssize_t i = row.begin; i < row.end; ++i)
    if (t[i] == '|') {
      if (first_bar < 0) first_bar = i;
      last_bar = i;
    }
  if (first_bar < 0) return false;  // fewer than 2 parts
  auto cell = [&](Span s) { return strip_char(t, strip_space(t, s), '`'); };
  field = cell({row.begin, first_bar});
  desc = cell({last_bar + 1, row.end});
  return !(equals(t, field, U"字段") || equals(t, field, U"参数") || equals(t, field, U"Field"));
}

Ref parse_markdown_row(Call& c, PyObject* line) {
  Span field_span, desc_span;
  if (!row_cells(rt::exact_text(line, "line"), field_span, desc_span)) return rt::none();
  Ref field = substring(line, field_span);
  Ref cell = substring(line, desc_span);
  Ref desc = call_own(c.global(G("_clean_desc")), rt::adapt<clean_desc>, cell);
  if (field_span.empty() || !rt::truthy(desc)) return rt::none();
  return rt::tuple(field, desc);
}
RT_DEF(parse_markdown_row_fn, "_parse_markdown_row", "_parse_markdown_row", nullptr, "tuple[str, str] | None",
       parse_markdown_row, rt::arg("line", "str"));

// ---- _split_field_names -----------------------------------------------------

Ref is_field_name(Call& c, PyObject* value);

// re.split(r"[/,]", text), each piece stripped: their spans.
std::vector<Span> stripped_pieces(PyObject* text) {
  ready(text);
  std::vector<Span> spans;
  Text t(text);
  Py_ssize_t begin = 0;
  for (Py_ssize_t i = 0; i <= t.size; ++i)
    if (i == t.size || t[i] == '/' || t[i] == ',') {
      spans.push_back(strip_space(t, {begin, i}));
      begin = i + 1;
    }
  return spans;
}

Ref split_field_names(Call& c, PyObject* value) {
  Ref normalized = Ref::borrow(value);
  for (PyObject* noise : {S("items[]."), S("badge.{"), S("}")})
    normalized = Ref::steal(PyUnicode_Replace(normalized, noise, S(""), -1));
  Ref names = rt::new_list();
  auto keep_name = [&](rt::Obj piece) {
    if (rt::truthy(call_own(c.global(G("_is_field_name")), rt::adapt<is_field_name>, piece)))
      rt::append(names, piece);
  };
  if (standard_re(c, S("split"))) {
    for (Span span : stripped_pieces(normalized)) keep_name(substring(normalized, span));
    return names;
  }
  Ref pieces = rt::call_method(c.global(G("re")), S("split"), S("[/,]"), normalized);
  rt::for_each(pieces, [&](PyObject* raw) { keep_name(rt::strip(raw)); });
  return names;
}
RT_DEF(split_field_names_fn, "_split_field_names", "_split_field_names", nullptr, "list[str]", split_field_names,
       rt::arg("value", "str"));

// ---- _is_field_name ---------------------------------------------------------

bool ascii_letter(Py_UCS4 ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// re.fullmatch(r"[A-Za-z][A-Za-z0-9_.]*", value) is not None
bool field_name_text(PyObject* value) {
  ready(value);
  Text t(value);
  if (t.size == 0 || !ascii_letter(t[0])) return false;
  for (Py_ssize_t i = 1; i < t.size; ++i) {
    Py_UCS4 ch = t[i];
    if (!ascii_letter(ch) && !(ch >= '0' && ch <= '9') && ch != '_' && ch != '.') return false;
  }
  return true;
}

Ref is_field_name(Call& c, PyObject* value) {
  // The scans read an exact str in place; anything else (a reassigned default) goes to re.
  if (PyUnicode_CheckExact(value) && standard_re(c, S("fullmatch"))) return rt::boolean(field_name_text(value));
  Ref match = rt::call_method(c.global(G("re")), S("fullmatch"), S("[A-Za-z][A-Za-z0-9_.]*"), value);
  return rt::boolean(!rt::is_none(match));
}
RT_DEF(is_field_name_fn, "_is_field_name", "_is_field_name", nullptr, "bool", is_field_name,
       rt::arg("value", "str"));

// ---- _clean_desc ------------------------------------------------------------

constexpr Py_ssize_t kDescLimit = 40;

// re.sub(r"\s+", " ", value).strip()[:40] by one scan: the words of `value`
// joined by single spaces, cut to 40 code points.
Ref collapsed_prefix(PyObject* value) {
  constexpr Py_ssize_t limit = kDescLimit;
  ready(value);
  Py_UCS4 out[kDescLimit];
  Py_ssize_t n = 0;
  bool spaces_only = true;  // no whitespace but " " in `value`
  Py_ssize_t size;
  {
    Text t(value);
    size = t.size;
    bool gap = false;
    for (Py_ssize_t i = 0; i < t.size && n < limit; ++i) {
      Py_UCS4 ch = t[i];
      if (Py_UNICODE_ISSPACE(ch)) {
        gap = n > 0;
        spaces_only = spaces_only && ch == ' ';
        continue;
      }
      if (gap) {
        out[n++] = ' ';
        gap = false;
        if (n == limit) break;
      }
      out[n++] = ch;
    }
  }
  if (n == size && spaces_only) return Ref::borrow(value);  // nothing collapsed, stripped or cut
  return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out, n));
}

Ref clean_desc(Call& c, PyObject* value) {
  if (PyUnicode_CheckExact(value) && standard_re(c, S("sub"))) return collapsed_prefix(value);
  Ref collapsed = rt::call_method(c.global(G("re")), S("sub"), S("\\s+"), S(" "), value);
  return rt::slice_to(rt::strip(collapsed), kDescLimit);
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

// What standard_re compares against: `re`, re.<name>, its code and defaults.
Ref standard_re_closure(rt::Module& m, PyObject* name) {
  Ref re = m.get(S("re"));
  Ref fn = rt::getattr(re, name);
  if (!PyFunction_Check(fn.get())) return rt::tuple(re, Py_None, Py_None, Py_None);
  return rt::tuple(re, fn, PyFunction_GET_CODE(fn.get()), defaults_of(fn));
}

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
  Ref split_closure = standard_re_closure(m, S("split"));
  m.set(S("_split_field_names"), m.function(split_field_names_fn, split_closure));
  Ref fullmatch_closure = standard_re_closure(m, S("fullmatch"));
  m.set(S("_is_field_name"), m.function(is_field_name_fn, fullmatch_closure));
  Ref sub_closure = standard_re_closure(m, S("sub"));
  m.set(S("_clean_desc"), m.function(clean_desc_fn, sub_closure));
}

}  // namespace

RT_MODULE(column_glossary, "卖家精灵字段中文字典。", exec)
