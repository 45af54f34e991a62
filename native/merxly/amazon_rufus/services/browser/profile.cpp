// Deleting the profile folder the service made for a debugging port, and
// nothing else.
#include "service.hpp"

namespace rufus_browser {

// ---- clear_owned_profile --------------------------------------------------------
//
//   def clear_owned_profile(self, *, cdp_url="http://127.0.0.1:9222") -> "bool":
//       expected_name = f"amazon-rufus-{self._resolve_cdp_port(cdp_url)}"
//       profiles_root = (Path.home() / ".merxly" / "chrome-profiles").resolve()
//       profile_dir = (profiles_root / expected_name).resolve()
//       try: profile_dir.relative_to(profiles_root)
//       except ValueError as exc: raise ChromeCdpUnavailableError("拒绝删除非 merxly Rufus Chrome profile") from exc
//       if profile_dir.name != expected_name: raise ChromeCdpUnavailableError("拒绝删除非 Rufus 调试 Chrome profile")
//       if not profile_dir.exists(): return False
//       if not profile_dir.is_dir(): raise ChromeCdpUnavailableError("merxly Rufus Chrome profile 不是目录，拒绝删除。")
//       try: shutil.rmtree(profile_dir)
//       except OSError as exc: raise ChromeCdpUnavailableError("无法删除 ...") from exc
//       return True

static Ref clear_owned_profile(Call& c, PyObject* self, PyObject* cdp_url) {
  Ref resolve_cdp_port = rt::getattr(self, S("_resolve_cdp_port"));
  Ref port = rt::call(resolve_cdp_port, cdp_url);
  Ref expected_name = rt::fstring(S("amazon-rufus-"), port);
  // Both sides resolved: links are judged by where they lead.
  Ref root = rt::call_method(profiles_root(c), S("resolve"));
  Ref composed = rt::truediv(root, expected_name);
  Ref profile_dir = rt::call_method(composed, S("resolve"));

  rt::attempt([&] { return rt::call_method(profile_dir, S("relative_to"), root); },
              [&](rt::Caught& e) -> Ref {
                if (!e.is(PyExc_ValueError)) e.rethrow();
                rt::Handling h(e);
                raise_cdp_error(c, S("拒绝删除非 merxly Rufus Chrome profile"), e.value(), true);
              });
  Ref name = rt::getattr(profile_dir, S("name"));
  if (rt::ne(name, expected_name)) raise_cdp_error(c, S("拒绝删除非 Rufus 调试 Chrome profile"));
  if (!rt::truthy(rt::call_method(profile_dir, S("exists")))) return rt::boolean(false);
  if (!rt::truthy(rt::call_method(profile_dir, S("is_dir"))))
    raise_cdp_error(c, S("merxly Rufus Chrome profile 不是目录，拒绝删除。"));

  rt::attempt([&] { return rt::call_method(c.global(G("shutil")), S("rmtree"), profile_dir); },
              [&](rt::Caught& e) -> Ref {
                if (!e.is(PyExc_OSError)) e.rethrow();
                rt::Handling h(e);
                raise_cdp_error(c, S("无法删除 merxly Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。"), e.value(),
                                true);
              });
  return rt::boolean(true);
}
BROWSER_METHOD(clear_owned_profile_fn, "clear_owned_profile", "BrowserAttachService.clear_owned_profile",
               "删除 merxly 自己创建的 Rufus 调试 Chrome profile。", "bool", clear_owned_profile, rt::self_arg(),
               rt::kwarg("cdp_url", "str", rt::dflt("http://127.0.0.1:9222")));

}  // namespace rufus_browser
