// Integration accounts of a platform, fetched from the ops system; user names
// and passwords arrive encrypted and are decrypted here.
//
//   import base64, hashlib, os
//   from dataclasses import dataclass
//   import httpx
//   from cryptography.hazmat.primitives import padding
//   from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
//   from merxly.auth import AuthClient
//   from merxly.auth.config import get_ops_system_url
//   from merxly.mcp.context import get_mcp_request_headers
//   from merxly.shared.exceptions import RemoteError
//   from merxly.shared.http import parse_remote_response
//
//   ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY = "INTEGRATION_ACCOUNT_ENCRYPT_KEY"
//   DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY = <installation setting, environment only at load>
//
//   class IntegrationAccountError(RemoteError): code = "INTEGRATION_ACCOUNT_ERROR"
//   class IntegrationAccountHttpError(IntegrationAccountError):
//       def __init__(self, status_code: "int", message: "str"):
//           super().__init__(message); self.status_code = status_code
//   class IntegrationAccountBusinessError(IntegrationAccountError):
//       def __init__(self, business_code: "int | str", message: "str"):
//           super().__init__(message); self.business_code = business_code
//   class IntegrationAccountBadJsonError(IntegrationAccountError): ...
//
//   @dataclass(frozen=True)
//   class IntegrationAccountRecord: name: "str"; username: "str"; password: "str" (kept out of repr)
//   @dataclass(frozen=True)
//   class IntegrationAccountBundle:
//       platform: "str"; default_account: "str | None"; accounts: "tuple[IntegrationAccountRecord, ...]"
//
//   class IntegrationAccountClient:
//       def __init__(self, auth_client=None, jwt=None, session_id=None, encrypt_key=None) -> "None":
//           self.auth_client = auth_client or AuthClient()
//           self.jwt = jwt
//           self.session_id = session_id
//           self.encrypt_key = (encrypt_key or os.getenv(ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY)
//                               or DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY
//                               or merxly.config.require_integration_account_default_key())
//           self.ops_system_url = get_ops_system_url().rstrip("/")
//
//       def _get_auth(self, alias: "str" = "ops") -> "tuple[dict[str, str], dict[str, str]]":
//           mcp_headers = get_mcp_request_headers()
//           if self.session_id:
//               token = self.jwt or self.auth_client.get_token_by_session(self.session_id, alias)
//               headers = {"Authorization": f"Bearer {token}"}; headers.update(mcp_headers)
//               return headers, {"orreryUserToken": self.session_id}
//           if self.jwt:
//               headers = {"Authorization": f"Bearer {self.jwt}"}; headers.update(mcp_headers)
//               return headers, {}
//           if _has_mcp_api_key(mcp_headers):
//               return mcp_headers, {}
//           headers, cookies = self.auth_client.build_request_auth(alias)
//           headers.update(mcp_headers)
//           return headers, cookies
//
//       def get_accounts(self, platform: "str") -> "IntegrationAccountBundle":
//           headers, cookies = self._get_auth("ops")
//           if (name := _refused_header(headers, cookies)) is not None:   # never shows the value
//               raise httpx.LocalProtocolError(f"Illegal header value for {name} (value not shown)")
//           response = httpx.get(f"{self.ops_system_url}/api/v1/linked-logins",
//                                params={"platform": platform}, headers=headers, cookies=cookies, timeout=20)
//           payload = parse_remote_response(response, http_error_cls=..., business_error_cls=...,
//                                           bad_json_error_cls=...)
//           data = payload.get("data")
//           if not isinstance(data, dict): raise IntegrationAccountBadJsonError("集成账号接口返回缺少 data 对象")
//           accounts = []
//           for item in data.get("accounts") or []:
//               if not isinstance(item, dict): continue
//               name, username, password = (str(item.get(k) or "").strip() for k in (...))
//               if not name or not username or not password: continue
//               accounts.append(IntegrationAccountRecord(
//                   name=name, username=decrypt_integration_account_value(username, self.encrypt_key),
//                   password=decrypt_integration_account_value(password, self.encrypt_key)))
//           default_account = str(data.get("default_account") or "").strip() or None
//           platform_name = str(data.get("platform") or platform).strip() or platform
//           return IntegrationAccountBundle(platform=platform_name, default_account=default_account,
//                                           accounts=tuple(accounts))
//
//   def decrypt_integration_account_value(encrypted_b64: "str", raw_key: "str") -> "str":
//       try: raw = base64.b64decode(encrypted_b64)
//       except Exception as exc: raise IntegrationAccountBadJsonError("...base64") from exc
//       if len(raw) < 17: raise IntegrationAccountBadJsonError("集成账号字段密文长度非法")
//       iv, ciphertext = raw[:16], raw[16:]
//       # A codec error keeps the whole passphrase (or password) in its `object`: it is
//       # replaced outside its handler, so that nothing of it is chained.
//       try: key_bytes = raw_key.encode("utf-8")
//       except UnicodeError: key_bytes = None
//       if key_bytes is None: raise IntegrationAccountBadJsonError("...解密失败...")
//       key = hashlib.sha256(key_bytes).digest()[:32]
//       decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
//       padded = decryptor.update(ciphertext) + decryptor.finalize()
//       try:
//           unpadder = padding.PKCS7(algorithms.AES.block_size).unpadder()
//           plain = unpadder.update(padded) + unpadder.finalize()
//       except ValueError as exc: raise IntegrationAccountBadJsonError("...解密失败...") from exc
//       try: text = plain.decode("utf-8")
//       except UnicodeError: text = None
//       if text is None: raise IntegrationAccountBadJsonError("...解密失败...")
//       return text
//
//   def _has_mcp_api_key(headers: "dict[str, str]") -> "bool":
//       return bool(headers.get("X-MCP-API-Key"))
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

namespace {

using rt::Call;
using rt::Ref;

[[noreturn]] void raise_bad_json(Call& c, rt::Obj message, PyObject* cause = nullptr) {
  Ref error_type = c.global(G("IntegrationAccountBadJsonError"));
  Ref error = rt::call(error_type, message);
  if (cause) rt::raise_from(error, cause);
  rt::raise(error);
}

// ---- the error family ---------------------------------------------------------

// def __init__(self, <code>, message):
//     super().__init__(message); self.<code attribute> = <code>
// The closure holds the class's __class__ cell and the attribute name.
Ref coded_error_init(Call& c, PyObject* self, PyObject* code, PyObject* message) {
  Ref parent = rt::super(c, self);
  rt::call_method(parent, S("__init__"), message);
  rt::setattr(self, c.closure(1), code);
  return rt::none();
}
RT_DEF(http_error_init_fn, "__init__", "IntegrationAccountHttpError.__init__", nullptr, nullptr, coded_error_init,
       rt::self_arg(), rt::arg("status_code", "int"), rt::arg("message", "str"));
RT_DEF(business_error_init_fn, "__init__", "IntegrationAccountBusinessError.__init__", nullptr, nullptr,
       coded_error_init, rt::self_arg(), rt::arg("business_code", "int | str"), rt::arg("message", "str"));

// ---- IntegrationAccountClient -------------------------------------------------

Ref client_init(Call& c, PyObject* self, PyObject* auth_client, PyObject* jwt, PyObject* session_id,
                PyObject* encrypt_key) {
  rt::setattr(self, S("auth_client"), rt::or_else(auth_client, [&] { return rt::call(c.global(G("AuthClient"))); }));
  rt::setattr(self, S("jwt"), jwt);
  rt::setattr(self, S("session_id"), session_id);

  Ref key = Ref::borrow(encrypt_key);
  if (!rt::truthy(key))
    key = rt::call_method(c.global(G("os")), S("getenv"), c.global(G("ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY")));
  if (!rt::truthy(key)) key = c.global(G("DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY"));
  if (!rt::truthy(key)) {
    // The installation setting may also live in the settings file, which is
    // not read while the module loads; without any passphrase, fail clearly.
    Ref require = rt::import_from(S("merxly.config"), S("require_integration_account_default_key"));
    key = rt::call(require);
  }
  rt::setattr(self, S("encrypt_key"), key);

  Ref url = rt::call(c.global(G("get_ops_system_url")));
  rt::setattr(self, S("ops_system_url"), rt::call_method(url, S("rstrip"), S("/")));
  return rt::none();
}
RT_DEF(client_init_fn, "__init__", "IntegrationAccountClient.__init__", nullptr, "None", client_init, rt::self_arg(),
       rt::arg("auth_client", "AuthClient | None", rt::none_default), rt::arg("jwt", "str | None", rt::none_default),
       rt::arg("session_id", "str | None", rt::none_default), rt::arg("encrypt_key", "str | None", rt::none_default));

// headers = {"Authorization": f"Bearer {token}"}; headers.update(mcp_headers)
Ref bearer_headers(rt::Obj token, rt::Obj mcp_headers) {
  Ref authorization = rt::fstring(S("Bearer "), token);
  Ref headers = rt::dict_of({{S("Authorization"), authorization}});
  rt::call_method(headers, S("update"), mcp_headers);
  return headers;
}

Ref get_auth(Call& c, PyObject* self, PyObject* alias) {
  Ref mcp_headers = rt::call(c.global(G("get_mcp_request_headers")));

  Ref session_id = rt::getattr(self, S("session_id"));
  if (rt::truthy(session_id)) {
    Ref token = rt::getattr(self, S("jwt"));
    if (!rt::truthy(token))
      token = rt::call_method(rt::getattr(self, S("auth_client")), S("get_token_by_session"), session_id, alias);
    Ref headers = bearer_headers(token, mcp_headers);
    Ref cookies = rt::dict_of({{S("orreryUserToken"), session_id}});
    return rt::tuple(headers, cookies);
  }

  Ref jwt = rt::getattr(self, S("jwt"));
  if (rt::truthy(jwt)) return rt::tuple(bearer_headers(jwt, mcp_headers), rt::new_dict());

  if (rt::truthy(rt::call(c.global(G("_has_mcp_api_key")), mcp_headers)))
    return rt::tuple(mcp_headers, rt::new_dict());

  Ref auth = rt::call_method(rt::getattr(self, S("auth_client")), S("build_request_auth"), alias);
  std::vector<Ref> pair = rt::unpack(auth, 2);
  rt::call_method(pair[0], S("update"), mcp_headers);
  return rt::tuple(pair[0], pair[1]);
}
RT_DEF(get_auth_fn, "_get_auth", "IntegrationAccountClient._get_auth", nullptr, "tuple[dict[str, str], dict[str, str]]",
       get_auth, rt::self_arg(), rt::arg("alias", "str", rt::dflt("ops")));

// str(mapping.get(key) or "").strip()
Ref stripped_text(rt::Obj mapping, rt::Obj key) {
  Ref value = rt::or_else(rt::get(mapping, key), [] { return Ref::borrow(S("")); });
  Ref text = rt::str_of(value);
  return rt::strip(text);
}

// decrypt_integration_account_value(text, self.encrypt_key)
Ref decrypt_field(Call& c, rt::Obj self, rt::Obj text) {
  Ref decrypt = c.global(G("decrypt_integration_account_value"));
  Ref key = rt::getattr(self, S("encrypt_key"));
  return rt::call(decrypt, text, key);
}

Ref get_accounts(Call& c, PyObject* self, PyObject* platform) {
  Ref auth = rt::call_method(self, S("_get_auth"), S("ops"));
  std::vector<Ref> pair = rt::unpack(auth, 2);

  Ref base = rt::getattr(self, S("ops_system_url"));
  Ref url = rt::fstring(base, S("/api/v1/linked-logins"));
  Ref params = rt::dict_of({{S("platform"), platform}});
  Ref timeout = rt::integer(20);
  // A token or session id that httpx would refuse (a pasted line break) is
  // named, never shown: httpx's error and its debug log carry the value.
  rt::check_header_values(c.global(G("httpx")), pair[0], pair[1]);
  Ref response = rt::call(rt::getattr(c.global(G("httpx")), S("get")), url, rt::kw(S("params"), params),
                          rt::kw(S("headers"), pair[0]), rt::kw(S("cookies"), pair[1]),
                          rt::kw(S("timeout"), timeout));

  Ref payload = rt::call(c.global(G("parse_remote_response")), response,
                         rt::kw(S("http_error_cls"), c.global(G("IntegrationAccountHttpError"))),
                         rt::kw(S("business_error_cls"), c.global(G("IntegrationAccountBusinessError"))),
                         rt::kw(S("bad_json_error_cls"), c.global(G("IntegrationAccountBadJsonError"))));

  Ref data = rt::get(payload, S("data"));
  // isinstance(x, dict): a proxy whose __class__ says dict passes, and is read through its get.
  if (!rt::isinstance(data, &PyDict_Type)) raise_bad_json(c, S("集成账号接口返回缺少 data 对象"));

  Ref accounts = rt::new_list();
  Ref items = rt::get(data, S("accounts"));
  if (rt::truthy(items)) {
    rt::for_each(items, [&](PyObject* item) {
      if (!rt::isinstance(item, &PyDict_Type)) return;
      Ref name = stripped_text(item, S("name"));
      Ref username = stripped_text(item, S("username"));
      Ref password = stripped_text(item, S("password"));
      if (!rt::truthy(name) || !rt::truthy(username) || !rt::truthy(password)) return;
      Ref plain_username = decrypt_field(c, self, username);
      Ref plain_password = decrypt_field(c, self, password);
      rt::append(accounts, rt::call(c.global(G("IntegrationAccountRecord")), rt::kw(S("name"), name),
                                    rt::kw(S("username"), plain_username), rt::kw(S("password"), plain_password)));
    });
  }

  Ref default_account = rt::or_else(stripped_text(data, S("default_account")), [] { return rt::none(); });

  Ref sent_platform = rt::or_else(rt::get(data, S("platform")), [&] { return Ref::borrow(platform); });
  Ref platform_text = rt::str_of(sent_platform);
  Ref platform_name = rt::or_else(rt::strip(platform_text), [&] { return Ref::borrow(platform); });

  Ref accounts_tuple = Ref::steal(PyList_AsTuple(accounts));
  Ref bundle_type = c.global(G("IntegrationAccountBundle"));
  return rt::call(bundle_type, rt::kw(S("platform"), platform_name),
                  rt::kw(S("default_account"), default_account), rt::kw(S("accounts"), accounts_tuple));
}
RT_DEF(get_accounts_fn, "get_accounts", "IntegrationAccountClient.get_accounts", "拉取指定平台账号并解密。",
       "IntegrationAccountBundle", get_accounts, rt::self_arg(), rt::arg("platform", "str"));

// ---- module functions -----------------------------------------------------------

// A codec error keeps the whole text it worked on (the passphrase, or the
// decrypted password) in its `object`: it is replaced, neither chained nor
// left as the context, by the error of a failed decryption.
[[noreturn]] void no_plaintext_in_error(Call& c, rt::Caught& e) {
  if (!e.is(PyExc_UnicodeError)) e.rethrow();
  raise_bad_json(c, S("集成账号字段解密失败，请检查密钥或密文"));
}

Ref decrypt_value(Call& c, PyObject* encrypted_b64, PyObject* raw_key) {
  Ref raw = rt::attempt([&] { return rt::call_method(c.global(G("base64")), S("b64decode"), encrypted_b64); },
                        [&](rt::Caught& e) -> Ref {
                          if (!e.is(PyExc_Exception)) e.rethrow();
                          rt::Handling h(e);
                          raise_bad_json(c, S("集成账号字段不是有效的 base64"), e.value());
                        });
  if (rt::len(raw) < 17) raise_bad_json(c, S("集成账号字段密文长度非法"));
  Ref iv = rt::slice_to(raw, 16);
  Ref ciphertext = rt::slice_from(raw, 16);

  Ref key_bytes = rt::attempt([&] { return rt::call_method(raw_key, S("encode"), S("utf-8")); },
                              [&](rt::Caught& e) -> Ref { no_plaintext_in_error(c, e); });
  Ref digest = rt::call_method(rt::call_method(c.global(G("hashlib")), S("sha256"), key_bytes), S("digest"));
  Ref key = rt::slice_to(digest, 32);

  // Cipher(algorithms.AES(key), modes.CBC(iv)), evaluated left to right
  Ref cipher_cls = c.global(G("Cipher"));
  Ref aes = rt::call_method(c.global(G("algorithms")), S("AES"), key);
  Ref cbc = rt::call_method(c.global(G("modes")), S("CBC"), iv);
  Ref cipher = rt::call(cipher_cls, aes, cbc);
  Ref decryptor = rt::call_method(cipher, S("decryptor"));
  Ref decrypted = rt::call_method(decryptor, S("update"), ciphertext);
  Ref finalized = rt::call_method(decryptor, S("finalize"));
  Ref padded = rt::add(decrypted, finalized);

  Ref plain = rt::attempt(
      [&] {
        Ref block_size = rt::getattr(rt::getattr(c.global(G("algorithms")), S("AES")), S("block_size"));
        Ref pkcs7 = rt::call_method(c.global(G("padding")), S("PKCS7"), block_size);
        Ref unpadder = rt::call_method(pkcs7, S("unpadder"));
        Ref body = rt::call_method(unpadder, S("update"), padded);
        Ref rest = rt::call_method(unpadder, S("finalize"));
        return rt::add(body, rest);
      },
      [&](rt::Caught& e) -> Ref {
        if (!e.is(PyExc_ValueError)) e.rethrow();
        rt::Handling h(e);
        raise_bad_json(c, S("集成账号字段解密失败，请检查密钥或密文"), e.value());
      });
  return rt::attempt([&] { return rt::call_method(plain, S("decode"), S("utf-8")); },
                     [&](rt::Caught& e) -> Ref { no_plaintext_in_error(c, e); });
}
RT_DEF(decrypt_value_fn, "decrypt_integration_account_value", "decrypt_integration_account_value", "解密集成账号字段。",
       "str", decrypt_value, rt::arg("encrypted_b64", "str"), rt::arg("raw_key", "str"));

Ref has_mcp_api_key(Call&, PyObject* headers) {
  Ref value = rt::get(headers, S("X-MCP-API-Key"));
  return rt::boolean(rt::truthy(value));
}
RT_DEF(has_mcp_api_key_fn, "_has_mcp_api_key", "_has_mcp_api_key", nullptr, "bool", has_mcp_api_key,
       rt::arg("headers", "dict[str, str]"));

// ---- module -------------------------------------------------------------------------

// class Name(base): """doc"""; code = "..."; [def __init__(self, <code_attr>, message)]
Ref error_class(rt::Module& m, const char* name, rt::Obj base, const char* doc, const char* code,
                const rt::FuncSpec* init = nullptr, PyObject* code_attr = nullptr) {
  Ref bases = rt::tuple(base);
  rt::ClassBuilder cls(m, name, doc, bases);
  Ref code_text = rt::str(code);
  cls.attr("code", code_text);
  Ref built;
  if (init) {
    rt::ClassCell cell;  // the __class__ that super() reads
    Ref closure = cell.closure(code_attr);
    Ref method = m.function(*init, closure);
    cls.attr("__init__", method);
    built = cell.build(cls);
  } else {
    built = cls.build();
  }
  Ref class_name = rt::str(name);
  m.set(class_name, built);
  return built;
}

void exec(rt::Module& m) {
  m.import(S("base64"));
  m.import(S("hashlib"));
  m.import(S("os"));
  m.from_import(S("dataclasses"), {S("dataclass")});
  m.import(S("httpx"));
  m.from_import(S("cryptography.hazmat.primitives"), {S("padding")});
  m.from_import(S("cryptography.hazmat.primitives.ciphers"), {S("Cipher"), S("algorithms"), S("modes")});
  m.from_import(S("merxly.auth"), {S("AuthClient")});
  m.from_import(S("merxly.auth.config"), {S("get_ops_system_url")});
  m.from_import(S("merxly.mcp.context"), {S("get_mcp_request_headers")});
  m.from_import(S("merxly.shared.exceptions"), {S("RemoteError")});
  m.from_import(S("merxly.shared.http"), {S("parse_remote_response")});

  m.set(S("ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY"), S("INTEGRATION_ACCOUNT_ENCRYPT_KEY"));
  // The default passphrase is a secret of the installation, never a literal
  // here; loading reads no file, so only its environment setting counts now.
  Ref default_key = rt::import_from(S("merxly.config"), S("get_integration_account_default_key"));
  Ref default_value = rt::call(default_key, rt::kw(S("read_file"), Py_False));
  m.set(S("DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY"), default_value);

  Ref base = error_class(m, "IntegrationAccountError", m.get(S("RemoteError")), "集成账号接口错误。",
                         "INTEGRATION_ACCOUNT_ERROR");
  error_class(m, "IntegrationAccountHttpError", base, "集成账号 HTTP 错误。", "INTEGRATION_ACCOUNT_HTTP_ERROR",
              &http_error_init_fn, S("status_code"));
  error_class(m, "IntegrationAccountBusinessError", base, "集成账号业务错误。", "INTEGRATION_ACCOUNT_BUSINESS_ERROR",
              &business_error_init_fn, S("business_code"));
  error_class(m, "IntegrationAccountBadJsonError", base, "集成账号响应结构错误。", "INTEGRATION_ACCOUNT_BAD_JSON");

  {
    rt::ClassBuilder cls(m, "IntegrationAccountRecord", "单个集成账号。");
    // A decrypted password stays out of the repr, and so out of logs and tracebacks.
    Ref field = rt::import_from(S("dataclasses"), S("field"));
    Ref hidden = rt::call(field, rt::kw(S("repr"), Py_False));
    cls.field("name", "str").field("username", "str").field("password", "str", hidden);
    Ref record = rt::dataclass(m, cls, rt::kw(S("frozen"), Py_True));
    m.set(S("IntegrationAccountRecord"), record);
  }
  {
    rt::ClassBuilder cls(m, "IntegrationAccountBundle", "平台账号集合。");
    cls.field("platform", "str").field("default_account", "str | None");
    cls.field("accounts", "tuple[IntegrationAccountRecord, ...]");
    Ref bundle = rt::dataclass(m, cls, rt::kw(S("frozen"), Py_True));
    m.set(S("IntegrationAccountBundle"), bundle);
  }
  {
    rt::ClassBuilder cls(m, "IntegrationAccountClient", "统一拉取并解密各平台集成账号。");
    cls.method(client_init_fn).method(get_auth_fn).method(get_accounts_fn);
    Ref client = cls.build();
    m.set(S("IntegrationAccountClient"), client);
  }
  m.def(decrypt_value_fn);
  m.def(has_mcp_api_key_fn);
}

}  // namespace

RT_MODULE(linked_logins, "集成账号远端获取与客户端解密。", exec)
