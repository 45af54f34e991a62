// Rufus questions asked without a browser: the captured seed request is
// replayed once per question and the streamed answers are parsed.
//
//   import json
//   from dataclasses import dataclass
//   from typing import Any
//   import httpx
//   from merxly.amazon_rufus.domain.exceptions import HeadlessRufusRequestError
//   from merxly.amazon_rufus.domain.models import AnswerData, SeedRequestRecord
//   from merxly.amazon_rufus.services.parser import RufusParserService
//   from merxly.amazon_rufus.services.replay import RufusReplayService
//
//   @dataclass(slots=True)
//   class HeadlessRufusClient:
//       parser: "RufusParserService | None" = None
//       replay: "RufusReplayService | None" = None
//
//       def __post_init__(self) -> "None":
//           if not self.parser: self.parser = RufusParserService()
//           if not self.replay: self.replay = RufusReplayService()
//
//       def query(self, *, streaming_url, seed, questions, cookie, headers,
//                 payload_template, timeout_seconds) -> "list[AnswerData]":
//           normalized_url = streaming_url.strip()
//           if "/rufus/cl/streaming" not in normalized_url: raise HeadlessRufusRequestError(...)
//           normalized_cookie = cookie.strip()
//           if not normalized_cookie: raise HeadlessRufusRequestError("cookie 不能为空")
//           answers, thread_id = [], None          # thread_id: str | None
//           request_headers = self._build_headers(headers or {}, normalized_cookie)
//           seed_body_text = (seed.request_body if payload_template is None
//                             else json.dumps(payload_template, ensure_ascii=False))
//           for question in questions:
//               payload = self.replay.build_payload(seed_body_text, question, thread_id,
//                                                   seed.asin, origin_url=seed.page_url)
//               raw_text = self._post_rufus(url=normalized_url, headers=request_headers,
//                                           payload=payload, timeout_seconds=timeout_seconds)
//               answer = self.parser.parse(raw_text)
//               if answer.thread_id: thread_id = answer.thread_id
//               answers.append(answer)
//           return answers
//
//       def _build_headers(self, base_headers, cookie) -> "dict[str, str]":
//           headers = {"accept": "*/*"}
//           headers.update({str(k): str(v) for k, v in base_headers.items()
//                           if str(k).lower() != "cookie"})
//           headers["Cookie"] = cookie
//           if not any(k.lower() == "content-type" for k in headers):
//               headers["content-type"] = "application/json"
//           headers.pop("content-length", None); headers.pop("Content-Length", None)
//           return headers
//
//       def _post_rufus(self, *, url, headers, payload, timeout_seconds) -> "str":
//           body = json.dumps(payload, ensure_ascii=False)
//           try:
//               with httpx.Client(timeout=httpx.Timeout(timeout_seconds)) as client:
//                   content = body.encode("utf-8")
//                   if (name := _refused_header(headers)) is not None:   # the value is never shown
//                       raise HeadlessRufusRequestError(
//                           f"Rufus 请求失败: Illegal header value for {name!r} (value not shown)")
//                   with client.stream("POST", url, headers=headers, content=content) as response:
//                       if not 200 <= response.status_code < 300:
//                           raise HeadlessRufusRequestError(f"Rufus 请求失败: {response.status_code}")
//                       raw_parts = [chunk for chunk in response.iter_text() if chunk]
//                       return "".join(raw_parts)
//           except httpx.HTTPError as exc:
//               raise HeadlessRufusRequestError(f"Rufus 请求失败: {exc}") from exc
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

namespace {

using rt::Call;
using rt::Ref;

// json.dumps(obj, ensure_ascii=False), json read from the module at each call.
Ref dumps_unescaped(Call& c, rt::Obj obj) {
  Ref json = c.global(G("json"));
  Ref dumps = rt::getattr(json, S("dumps"));
  return rt::call(dumps, obj, rt::kw(S("ensure_ascii"), Py_False));
}

[[noreturn]] void raise_request_error(Call& c, rt::Obj message) {
  Ref error_type = c.global(G("HeadlessRufusRequestError"));
  rt::raise(rt::call(error_type, message));
}

// ---- __post_init__ ----------------------------------------------------------

Ref post_init(Call& c, PyObject* self) {
  if (!rt::truthy(rt::getattr(self, S("parser"))))
    rt::setattr(self, S("parser"), rt::call(c.global(G("RufusParserService"))));
  if (!rt::truthy(rt::getattr(self, S("replay"))))
    rt::setattr(self, S("replay"), rt::call(c.global(G("RufusReplayService"))));
  return rt::none();
}
RT_DEF(post_init_fn, "__post_init__", "HeadlessRufusClient.__post_init__", "初始化默认依赖。", "None", post_init,
       rt::self_arg());

// ---- query ------------------------------------------------------------------

Ref query(Call& c, PyObject* self, PyObject* streaming_url, PyObject* seed, PyObject* questions, PyObject* cookie,
          PyObject* headers, PyObject* payload_template, PyObject* timeout_seconds) {
  Ref normalized_url = rt::strip(streaming_url);
  if (!rt::contains(normalized_url, S("/rufus/cl/streaming")))
    raise_request_error(c, S("streaming_url 必须包含 /rufus/cl/streaming"));
  Ref normalized_cookie = rt::strip(cookie);
  if (!rt::truthy(normalized_cookie)) raise_request_error(c, S("cookie 不能为空"));

  Ref answers = rt::new_list();
  Ref thread_id = rt::none();

  Ref build_headers = rt::getattr(self, S("_build_headers"));
  Ref base_headers = rt::or_else(headers, [] { return rt::new_dict(); });
  Ref request_headers = rt::call(build_headers, base_headers, normalized_cookie);

  Ref seed_body_text = rt::is_none(payload_template) ? rt::getattr(seed, S("request_body"))
                                                     : dumps_unescaped(c, payload_template);

  rt::for_each(questions, [&](PyObject* question) {
    Ref replay = rt::getattr(self, S("replay"));
    Ref build_payload = rt::getattr(replay, S("build_payload"));
    Ref asin = rt::getattr(seed, S("asin"));
    Ref origin_url = rt::getattr(seed, S("page_url"));
    Ref payload = rt::call(build_payload, seed_body_text, question, thread_id, asin,
                           rt::kw(S("origin_url"), origin_url));

    Ref post = rt::getattr(self, S("_post_rufus"));
    Ref raw_text = rt::call(post, rt::kw(S("url"), normalized_url), rt::kw(S("headers"), request_headers),
                            rt::kw(S("payload"), payload), rt::kw(S("timeout_seconds"), timeout_seconds));

    Ref parser = rt::getattr(self, S("parser"));
    Ref answer = rt::call_method(parser, S("parse"), raw_text);

    // thread_id is declared `str | None`: a true id of another type is refused.
    Ref answer_thread_id = rt::getattr(answer, S("thread_id"));
    if (rt::truthy(answer_thread_id)) {
      if (!PyUnicode_CheckExact(answer_thread_id.get()))
        rt::raise_format(PyExc_TypeError, "Expected str, got %.200s", rt::type_name(answer_thread_id));
      thread_id = std::move(answer_thread_id);
    }
    rt::append(answers, answer);
  });
  return answers;
}
RT_DEF(query_fn, "query", "HeadlessRufusClient.query", "按问题顺序请求 Rufus 并解析答案。", "list[AnswerData]", query,
       rt::self_arg(), rt::kwarg("streaming_url", "str"), rt::kwarg("seed", "SeedRequestRecord"),
       rt::kwarg("questions", "list[str]"), rt::kwarg("cookie", "str"), rt::kwarg("headers", "dict[str, str] | None"),
       rt::kwarg("payload_template", "dict[str, Any] | None"), rt::kwarg("timeout_seconds", "int"));

// ---- _build_headers ---------------------------------------------------------

// `key.lower() == name` (op Py_EQ) or `!=` (Py_NE), for a name in ASCII lower
// case. An exact ASCII str lowers byte by byte, so it is compared in place:
// the method call and the lowered copy were most of the cost of a call. Any
// other key, a non-ASCII one too ("\u212a" lowers to "k"), asks its lower().
bool lowered_compares(PyObject* key, PyObject* name, int op) {
  if (PyUnicode_CheckExact(key)) {
    if (PyUnicode_READY(key) < 0) rt::throw_error();
    if (PyUnicode_IS_ASCII(key)) {
      Py_ssize_t n = PyUnicode_GET_LENGTH(key);
      bool equal = n == PyUnicode_GET_LENGTH(name);
      const Py_UCS1* k = PyUnicode_1BYTE_DATA(key);
      const Py_UCS1* t = PyUnicode_1BYTE_DATA(name);
      for (Py_ssize_t i = 0; equal && i < n; ++i) equal = Py_TOLOWER(k[i]) == t[i];
      return op == Py_EQ ? equal : !equal;
    }
  }
  Ref lowered = rt::lower(key);
  return rt::compare_true(lowered, name, op);
}

Ref build_headers(Call&, PyObject* /*self*/, PyObject* base_headers, PyObject* cookie) {
  Ref headers = rt::dict_of({{S("accept"), S("*/*")}});
  // Through items(): the pairs are owned while str() runs caller code, and a
  // dict changed meanwhile is reported instead of read past.
  Ref items = rt::call_method(base_headers, S("items"));
  rt::for_each(items, [&](PyObject* pair) {
    // for k, v in ...: a dict's pair is a 2-tuple; what another mapping's
    // items() gives is unpacked as Python would.
    Ref k, v;
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
      k = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
      v = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
    } else {
      std::vector<Ref> kv = rt::unpack(pair, 2);
      k = std::move(kv[0]);
      v = std::move(kv[1]);
    }
    Ref key = rt::str_of(k);
    if (!lowered_compares(key, S("cookie"), Py_NE)) return;
    Ref value = rt::str_of(v);
    rt::dict_set(headers, key, value);
  });
  rt::dict_set(headers, S("Cookie"), cookie);

  bool has_content_type = false;
  rt::for_each(headers, [&](PyObject* key) -> bool {
    has_content_type = lowered_compares(key, S("content-type"), Py_EQ);
    return !has_content_type;
  });
  if (!has_content_type) rt::dict_set(headers, S("content-type"), S("application/json"));

  for (PyObject* name : {S("content-length"), S("Content-Length")})
    if (rt::dict_get(headers, name)) rt::check(PyDict_DelItem(headers, name));
  return headers;
}
RT_DEF(build_headers_fn, "_build_headers", "HeadlessRufusClient._build_headers", "构造 Rufus 请求头。",
       "dict[str, str]", build_headers, rt::self_arg(), rt::arg("base_headers", "dict[str, str]"),
       rt::arg("cookie", "str"));

// ---- _post_rufus ------------------------------------------------------------

Ref post_rufus(Call& c, PyObject* /*self*/, PyObject* url, PyObject* headers, PyObject* payload,
               PyObject* timeout_seconds) {
  Ref body = dumps_unescaped(c, payload);
  Ref result;
  rt::attempt(
      [&] {
        // httpx.Client(timeout=httpx.Timeout(timeout_seconds)), evaluated in that order.
        Ref client_type = rt::getattr(c.global(G("httpx")), S("Client"));
        Ref timeout = rt::call(rt::getattr(c.global(G("httpx")), S("Timeout")), timeout_seconds);
        Ref client_cm = rt::call(client_type, rt::kw(S("timeout"), timeout));
        rt::with(client_cm, [&](PyObject* client) {
          Ref stream = rt::getattr(client, S("stream"));
          Ref content = rt::call_method(body, S("encode"), S("utf-8"));
          // A value httpx would refuse is named, not shown: its error and
          // httpcore's debug log both carry the whole value, the cookie too.
          if (Ref which = rt::refused_header(headers))
            raise_request_error(c, rt::fstring(S("Rufus 请求失败: "), rt::refused_header_message(which)));
          Ref stream_cm = rt::call(stream, S("POST"), url, rt::kw(S("headers"), headers),
                                   rt::kw(S("content"), content));
          rt::with(stream_cm, [&](PyObject* response) {
            // Decided from the head alone: a refused answer's body is never read.
            Ref status = rt::getattr(response, S("status_code"));
            Ref low = rt::integer(200), high = rt::integer(300);
            if (rt::lt(status, low) || rt::ge(status, high))
              raise_request_error(c, rt::fstring(S("Rufus 请求失败: "), status));
            Ref raw_parts = rt::new_list();
            Ref chunks = rt::call_method(response, S("iter_text"));
            rt::for_each(chunks, [&](PyObject* chunk) {
              if (rt::truthy(chunk)) rt::append(raw_parts, chunk);
            });
            result = Ref::steal(PyUnicode_Join(S(""), raw_parts));
          });
        });
        return 0;
      },
      [&](rt::Caught& e) {
        // except httpx.HTTPError as exc:
        if (!rt::excepts(e, [&] { return rt::getattr(c.global(G("httpx")), S("HTTPError")); })) e.rethrow();
        rt::Handling h(e);
        Ref error_type = c.global(G("HeadlessRufusRequestError"));
        Ref error = rt::call(error_type, rt::fstring(S("Rufus 请求失败: "), e.value()));
        rt::raise_from(error, e.value());
        return 0;
      });
  // A context manager that swallowed the error leaves no text: None, as the
  // function would fall off its end.
  return result ? std::move(result) : rt::none();
}
RT_DEF(post_rufus_fn, "_post_rufus", "HeadlessRufusClient._post_rufus", "发起 Rufus streaming 请求并收集原始 SSE 文本。",
       "str", post_rufus, rt::self_arg(), rt::kwarg("url", "str"), rt::kwarg("headers", "dict[str, str]"),
       rt::kwarg("payload", "dict[str, Any]"), rt::kwarg("timeout_seconds", "int"));

// ---- module -----------------------------------------------------------------

void exec(rt::Module& m) {
  m.import(S("json"));
  m.from_import(S("dataclasses"), {S("dataclass")});
  m.from_import(S("typing"), {S("Any")});
  m.import(S("httpx"));
  m.from_import(S("merxly.amazon_rufus.domain.exceptions"), {S("HeadlessRufusRequestError")});
  m.from_import(S("merxly.amazon_rufus.domain.models"), {S("AnswerData"), S("SeedRequestRecord")});
  m.from_import(S("merxly.amazon_rufus.services.parser"), {S("RufusParserService")});
  m.from_import(S("merxly.amazon_rufus.services.replay"), {S("RufusReplayService")});

  rt::ClassBuilder cls(m, "HeadlessRufusClient", "使用 Cookie 和 payload_template 获取 Rufus SSE 答案。");
  cls.field("parser", "RufusParserService | None", Py_None);
  cls.field("replay", "RufusReplayService | None", Py_None);
  cls.method(post_init_fn).method(query_fn).method(build_headers_fn).method(post_rufus_fn);
  Ref client_class = rt::dataclass(m, cls, rt::kw(S("slots"), Py_True));
  m.set(S("HeadlessRufusClient"), client_class);
}

}  // namespace

RT_MODULE(answer_fetch, "Rufus headless streaming 请求客户端。", exec)
