// Seller Sprite actions of the CLI run as tools of the remote MCP server.
//
//   import asyncio
//   from typing import Any
//   from merxly.auth import AuthClient
//   from merxly.mcp_client import McpConfigClient, RemoteMcpClient
//
//   class SellerSpriteToolBridge:
//       def __init__(self, config_client=None, remote_client_factory=None,
//                    auth_client: "AuthClient | None" = None) -> "None":
//           self.config_client = config_client or McpConfigClient()
//           self.remote_client_factory = remote_client_factory or RemoteMcpClient
//           self.auth_client = auth_client or getattr(self.config_client, "auth_client", None) or AuthClient()
//
//       def scenarios(self) -> "dict[str, Any]":
//           return self._call_tool("seller_sprite_scenarios", {})
//
//       def run(self, *, scenario: "str", site: "str", period: "str", params: "dict[str, Any]",
//               page_size: "int", export_format: "str", output_dir: "str | None",
//               job_id: "str | None") -> "dict[str, Any]":
//           session_id = self.auth_client.get_session("ops")
//           return self._call_tool("seller_sprite_run", {
//               "scenario": scenario, "site": site, "period": period, "params": params,
//               "page_size": page_size, "export_format": export_format, "output_dir": output_dir,
//               "job_id": job_id, "session_id": session_id})
//
//       def quota_status(self) -> "dict[str, Any]":
//           return self._call_tool("seller_sprite_quota_status", {})
//
//       def job_status(self, job_id: "str") -> "dict[str, Any]":
//           return self._call_tool("seller_sprite_job_status", {"job_id": job_id})
//
//       def export(self, job_id: "str") -> "dict[str, Any]":
//           return self._call_tool("seller_sprite_export", {"job_id": job_id})
//
//       def _build_remote_client(self) -> "RemoteMcpClient":
//           payload = self.config_client.fetch_remote_config()
//           server = self.config_client.select_server(payload, transport="http", preferred_name="BI运营系统")
//           return self.remote_client_factory(server.url)
//
//       def _call_tool(self, tool_name: "str", arguments: "dict[str, Any]") -> "dict[str, Any]":
//           client = self._build_remote_client()
//           try:
//               return asyncio.run(client.call_tool(tool_name, arguments))
//           except PermissionError as exc:
//               if "401" not in str(exc):
//                   raise
//               client = self._build_remote_client()
//               return asyncio.run(client.call_tool(tool_name, arguments))
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

namespace {

using rt::Call;
using rt::Ref;

constexpr const char* kResult = "dict[str, Any]";

Ref init(Call& c, PyObject* self, PyObject* config_client, PyObject* remote_client_factory, PyObject* auth_client) {
  rt::setattr(self, S("config_client"),
              rt::or_else(config_client, [&] { return rt::call(c.global(G("McpConfigClient"))); }));
  rt::setattr(self, S("remote_client_factory"),
              rt::or_else(remote_client_factory, [&] { return c.global(G("RemoteMcpClient")); }));
  Ref auth = rt::or_else(auth_client, [&] {
    return rt::or_else(rt::getattr(rt::getattr(self, S("config_client")), S("auth_client"), Py_None),
                       [&] { return rt::call(c.global(G("AuthClient"))); });
  });
  rt::setattr(self, S("auth_client"), auth);
  return rt::none();
}
RT_DEF(init_fn, "__init__", "SellerSpriteToolBridge.__init__", nullptr, "None", init, rt::self_arg(),
       rt::arg("config_client", nullptr, rt::none_default), rt::arg("remote_client_factory", nullptr, rt::none_default),
       rt::arg("auth_client", "AuthClient | None", rt::none_default));

// self._call_tool(tool_name, arguments)
Ref call_tool(rt::Obj self, rt::Obj tool_name, rt::Obj arguments) {
  return rt::call_method(self, S("_call_tool"), tool_name, arguments);
}

Ref scenarios(Call&, PyObject* self) { return call_tool(self, S("seller_sprite_scenarios"), rt::new_dict()); }
RT_DEF(scenarios_fn, "scenarios", "SellerSpriteToolBridge.scenarios", nullptr, kResult, scenarios, rt::self_arg());

Ref run(Call&, PyObject* self, PyObject* scenario, PyObject* site, PyObject* period, PyObject* params,
        PyObject* page_size, PyObject* export_format, PyObject* output_dir, PyObject* job_id) {
  Ref session_id = rt::call_method(rt::getattr(self, S("auth_client")), S("get_session"), S("ops"));
  Ref arguments = rt::dict_of({{S("scenario"), scenario},
                               {S("site"), site},
                               {S("period"), period},
                               {S("params"), params},
                               {S("page_size"), page_size},
                               {S("export_format"), export_format},
                               {S("output_dir"), output_dir},
                               {S("job_id"), job_id},
                               {S("session_id"), session_id}});
  return call_tool(self, S("seller_sprite_run"), arguments);
}
RT_DEF(run_fn, "run", "SellerSpriteToolBridge.run", nullptr, kResult, run, rt::self_arg(), rt::kwarg("scenario", "str"),
       rt::kwarg("site", "str"), rt::kwarg("period", "str"), rt::kwarg("params", "dict[str, Any]"),
       rt::kwarg("page_size", "int"), rt::kwarg("export_format", "str"), rt::kwarg("output_dir", "str | None"),
       rt::kwarg("job_id", "str | None"));

Ref quota_status(Call&, PyObject* self) { return call_tool(self, S("seller_sprite_quota_status"), rt::new_dict()); }
RT_DEF(quota_status_fn, "quota_status", "SellerSpriteToolBridge.quota_status", nullptr, kResult, quota_status,
       rt::self_arg());

Ref job_status(Call&, PyObject* self, PyObject* job_id) {
  return call_tool(self, S("seller_sprite_job_status"), rt::dict_of({{S("job_id"), job_id}}));
}
RT_DEF(job_status_fn, "job_status", "SellerSpriteToolBridge.job_status", nullptr, kResult, job_status, rt::self_arg(),
       rt::arg("job_id", "str"));

Ref export_job(Call&, PyObject* self, PyObject* job_id) {
  return call_tool(self, S("seller_sprite_export"), rt::dict_of({{S("job_id"), job_id}}));
}
RT_DEF(export_fn, "export", "SellerSpriteToolBridge.export", nullptr, kResult, export_job, rt::self_arg(),
       rt::arg("job_id", "str"));

Ref build_remote_client(Call&, PyObject* self) {
  Ref payload = rt::call_method(rt::getattr(self, S("config_client")), S("fetch_remote_config"));
  Ref server = rt::call_method(rt::getattr(self, S("config_client")), S("select_server"), payload,
                               rt::kw(S("transport"), S("http")), rt::kw(S("preferred_name"), S("BI运营系统")));
  Ref factory = rt::getattr(self, S("remote_client_factory"));  // read before server.url, as Python does
  return rt::call(factory, rt::getattr(server, S("url")));
}
RT_DEF(build_remote_client_fn, "_build_remote_client", "SellerSpriteToolBridge._build_remote_client", nullptr,
       "RemoteMcpClient", build_remote_client, rt::self_arg());

// asyncio.run(client.call_tool(tool_name, arguments)): `asyncio.run` is looked up
// before call_tool makes the coroutine, so a missing runner leaves no coroutine behind.
Ref run_to_completion(Call& c, PyObject* client, PyObject* tool_name, PyObject* arguments) {
  Ref runner = rt::getattr(c.global(G("asyncio")), S("run"));
  Ref coroutine = rt::call_method(client, S("call_tool"), tool_name, arguments);
  return rt::call(runner, coroutine);
}

Ref call_tool_impl(Call& c, PyObject* self, PyObject* tool_name, PyObject* arguments) {
  Ref client = rt::call_method(self, S("_build_remote_client"));
  return rt::attempt([&] { return run_to_completion(c, client, tool_name, arguments); },
                     [&](rt::Caught& e) -> Ref {
                       if (!e.is(PyExc_PermissionError)) e.rethrow();
                       rt::Handling handling(e);
                       if (!rt::contains(rt::str_of(e.value()), S("401"))) e.rethrow();
                       client = rt::call_method(self, S("_build_remote_client"));
                       return run_to_completion(c, client, tool_name, arguments);
                     });
}
RT_DEF(call_tool_fn, "_call_tool", "SellerSpriteToolBridge._call_tool", nullptr, kResult, call_tool_impl,
       rt::self_arg(), rt::arg("tool_name", "str"), rt::arg("arguments", "dict[str, Any]"));

void exec(rt::Module& m) {
  m.import(S("asyncio"));
  m.from_import(S("typing"), {S("Any")});
  m.from_import(S("merxly.auth"), {S("AuthClient")});
  m.from_import(S("merxly.mcp_client"), {S("McpConfigClient"), S("RemoteMcpClient")});

  rt::ClassBuilder cls(m, "SellerSpriteToolBridge", "将正式 CLI 动作映射到远端卖家精灵 MCP 工具。");
  cls.method(init_fn)
      .method(scenarios_fn)
      .method(run_fn)
      .method(quota_status_fn)
      .method(job_status_fn)
      .method(export_fn)
      .method(build_remote_client_fn)
      .method(call_tool_fn);
  m.set(S("SellerSpriteToolBridge"), cls.build());
}

}  // namespace

RT_MODULE(tool_bridge, "卖家精灵正式 CLI 的远端 MCP 适配层。", exec)
