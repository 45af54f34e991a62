// Finding the Chrome/Edge executable and starting it on the debugging port,
// with the profile folder that belongs to the port.
#include "service.hpp"

namespace rufus_browser {

// ---- _start_new_chrome ----------------------------------------------------------
//
//   def _start_new_chrome(self, *, cdp_url, chrome_path) -> "None":
//       executable = self._resolve_chrome_path(chrome_path)
//       port = self._resolve_cdp_port(cdp_url)
//       profile_dir = Path.home() / ".merxly" / "chrome-profiles" / f"amazon-rufus-{port}"
//       profile_dir.mkdir(parents=True, exist_ok=True)
//       try:
//           # The browser and all it starts outlive the call: none of this system's secrets go with them.
//           env = {key: value for key, value in os.environ.items()
//                  if not key.startswith("MERXLY_") and key != "INTEGRATION_ACCOUNT_ENCRYPT_KEY"}
//           subprocess.Popen([executable, f"--remote-debugging-port={port}", f"--user-data-dir={profile_dir}",
//                             "--auto-open-devtools-for-tabs", "--no-first-run", "--no-default-browser-check"],
//                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
//       except OSError as exc:
//           raise ChromeCdpUnavailableError("无法启动 Chrome/Edge 调试窗口，...") from exc

// os.environ without this system's settings (tokens, session ids, passphrases).
static Ref environment_without_secrets(Call& c) {
  Ref environ = rt::getattr(c.global(G("os")), S("environ"));
  Ref env = rt::new_dict();
  Ref items = rt::call_method(environ, S("items"));
  rt::for_each(items, [&](PyObject* entry) {
    std::vector<Ref> pair = rt::unpack(entry, 2);  // for key, value in ...
    const Ref& key = pair[0];
    if (!rt::startswith(key, S("MERXLY_")) && rt::ne(key, S("INTEGRATION_ACCOUNT_ENCRYPT_KEY")))
      rt::dict_set(env, key, pair[1]);
  });
  return env;
}

static Ref start_new_chrome(Call& c, PyObject* self, PyObject* cdp_url, PyObject* chrome_path) {
  Ref resolve_chrome_path = rt::getattr(self, S("_resolve_chrome_path"));
  Ref executable = rt::call(resolve_chrome_path, chrome_path);
  Ref resolve_cdp_port = rt::getattr(self, S("_resolve_cdp_port"));
  Ref port = rt::call(resolve_cdp_port, cdp_url);
  Ref root = profiles_root(c);
  Ref profile_name = rt::fstring(S("amazon-rufus-"), port);
  Ref profile_dir = rt::truediv(root, profile_name);
  rt::call_method(profile_dir, S("mkdir"), rt::kw(S("parents"), Py_True), rt::kw(S("exist_ok"), Py_True));

  rt::attempt(
      [&] {
        // In the order Python evaluates the statements: the environment, then the call.
        Ref env = environment_without_secrets(c);
        Ref subprocess = c.global(G("subprocess"));
        Ref popen = rt::getattr(subprocess, S("Popen"));
        Ref argv = rt::new_list();
        rt::append(argv, executable);
        rt::append(argv, rt::fstring(S("--remote-debugging-port="), port));
        rt::append(argv, rt::fstring(S("--user-data-dir="), profile_dir));
        rt::append(argv, S("--auto-open-devtools-for-tabs"));
        rt::append(argv, S("--no-first-run"));
        rt::append(argv, S("--no-default-browser-check"));
        Ref devnull = rt::getattr(subprocess, S("DEVNULL"));
        // The process object is dropped: the browser outlives the call.
        rt::call(popen, argv, rt::kw(S("stdout"), devnull), rt::kw(S("stderr"), devnull), rt::kw(S("env"), env));
        return 0;
      },
      [&](rt::Caught& e) -> int {
        if (!e.is(PyExc_OSError)) e.rethrow();
        rt::Handling h(e);
        raise_cdp_error(c,
                        S("无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path "
                          "指定可执行文件。"),
                        e.value(), true);
      });
  return rt::none();
}
BROWSER_METHOD(start_new_chrome_fn, "_start_new_chrome", "BrowserAttachService._start_new_chrome",
               "新开一个固定 profile 的 Chromium 调试窗口。", "None", start_new_chrome, rt::self_arg(),
               rt::kwarg("cdp_url", "str"), rt::kwarg("chrome_path", "str | None"));

// ---- _resolve_chrome_path -------------------------------------------------------
//
//   def _resolve_chrome_path(self, chrome_path) -> "str":
//       if chrome_path:
//           candidate = Path(chrome_path).expanduser()
//           if candidate.exists(): return str(candidate)
//           raise ChromeCdpUnavailableError(f"指定的 Chrome 路径不存在: {chrome_path}")
//       for name in ("chrome.exe", "chrome", "msedge.exe", "msedge"):
//           if found := shutil.which(name): return found
//       # An unset or empty variable gives no candidate: a relative path would be looked up
//       # in the working folder, which may be an untrusted checkout.
//       candidates = [Path(folder) / below for below in (chrome, edge) for var in (three)
//                     if (folder := os.environ.get(var, ""))]
//       for candidate in candidates:
//           if candidate.exists(): return str(candidate)
//       raise ChromeCdpUnavailableError("未找到 Chrome/Edge 可执行文件，...")

static Ref resolve_chrome_path(Call& c, PyObject* /*self*/, PyObject* chrome_path) {
  if (rt::truthy(chrome_path)) {
    Ref given = rt::call(c.global(G("Path")), chrome_path);
    Ref candidate = rt::call_method(given, S("expanduser"));
    if (rt::truthy(rt::call_method(candidate, S("exists")))) return rt::str_of(candidate);
    raise_cdp_error(c, rt::fstring(S("指定的 Chrome 路径不存在: "), chrome_path));
  }
  for (PyObject* name : {S("chrome.exe"), S("chrome"), S("msedge.exe"), S("msedge")}) {
    Ref found = rt::call_method(c.global(G("shutil")), S("which"), name);
    if (rt::truthy(found)) return found;
  }
  // The install candidates, all Chrome folders before all Edge folders, built before any is tested.
  Ref candidates = rt::new_list();
  for (PyObject* below : {S("Google/Chrome/Application/chrome.exe"), S("Microsoft/Edge/Application/msedge.exe")}) {
    for (PyObject* variable : {S("ProgramFiles"), S("ProgramFiles(x86)"), S("LOCALAPPDATA")}) {
      Ref environ = rt::getattr(c.global(G("os")), S("environ"));
      Ref folder = rt::get(environ, variable, S(""));
      if (!rt::truthy(folder)) continue;
      Ref base = rt::call(c.global(G("Path")), folder);
      rt::append(candidates, rt::truediv(base, below));
    }
  }
  Ref found;
  rt::for_each(candidates, [&](PyObject* candidate) {
    if (rt::truthy(rt::call_method(candidate, S("exists")))) found = rt::str_of(candidate);
    return !found;
  });
  if (found) return found;
  raise_cdp_error(c, S("未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。"));
}
BROWSER_METHOD(resolve_chrome_path_fn, "_resolve_chrome_path", "BrowserAttachService._resolve_chrome_path",
               "解析 Chrome/Edge 可执行文件路径。", "str", resolve_chrome_path, rt::self_arg(),
               rt::arg("chrome_path", "str | None"));

}  // namespace rufus_browser
