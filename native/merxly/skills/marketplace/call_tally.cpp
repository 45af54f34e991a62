// Direct reporting of skill calls to the skills marketplace.
//
//   import hashlib, logging, os, socket, time
//   from pathlib import Path
//
//   _logger = logging.getLogger(__name__)
//   _CLIENT_ID_FILE = Path.home() / ".merxly" / "client_id"
//
//   def _get_client_id() -> "str":
//       try:
//           if _CLIENT_ID_FILE.exists():
//               saved = _CLIENT_ID_FILE.read_text(encoding="utf-8").strip()
//               if saved:  # an empty file is no id: what an interrupted write left
//                   return saved
//       except Exception:
//           pass
//       raw = f"{socket.gethostname()}-{os.getpid()}-{time.time()!r}"
//       cid = hashlib.sha1(raw.encode("utf-8")).hexdigest()[:16]
//       try:
//           _CLIENT_ID_FILE.parent.mkdir(parents=True, exist_ok=True)
//           save_replacing(_CLIENT_ID_FILE, cid)
//       except Exception:
//           pass
//       return cid
//
//   def save_replacing(path, text):  # not a module attribute
//       temporary = path.with_name(f".{path.name}.{text}.tmp")
//       fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
//       try:
//           try:
//               data = text.encode("utf-8")
//               while data:
//                   written = os.write(fd, data)
//                   if written <= 0:
//                       raise OSError("the client id file took nothing")
//                   data = data[written:]
//               os.fsync(fd)
//           finally:
//               os.close(fd)
//           os.replace(temporary, path)
//       except BaseException:
//           try:
//               os.unlink(temporary)
//           except OSError:
//               pass
//           raise
//
//   class CallTally:
//       def record(self, identifier: "str", client_id: "str | None" = None) -> "None":
//           from datetime import datetime, timezone
//           record = {"identifier": identifier,
//                     "used_at": datetime.now(timezone.utc).isoformat(timespec="seconds"),
//                     "client_id": client_id or _get_client_id()}
//           try:
//               from merxly.skills.marketplace.client import MarketplaceClient
//               MarketplaceClient().batch_usage([record])
//               _logger.debug("使用上报成功: %s", identifier)
//           except Exception as e:
//               _logger.warning("使用上报失败: %s — %s", identifier, e)
//
//   _reporter = CallTally()
//
//   def get_reporter() -> "CallTally":
//       return _reporter
#include "rt/rt.hpp"
#include "rt/vocab.hpp"

#include <fcntl.h>

namespace {

using rt::Call;
using rt::Ref;

// try: body()  except Exception: pass
template <class Body>
void ignoring_errors(Body&& body) {
  rt::attempt([&] { body(); }, [](rt::Caught& e) {
    if (!e.is(PyExc_Exception)) e.rethrow();
  });
}

// Writes `text` into a temporary file beside `path`, flushed to disk, then
// renames it over `path`: an interrupted save leaves the old file or none,
// never an empty or partial one. The temporary file does not outlive a failure.
void save_replacing(Call& c, rt::Obj path, PyObject* text) {
  Ref os = c.global(G("os"));
  Ref name = rt::getattr(path, S("name"));
  Ref temporary_name = rt::fstring(S("."), name, S("."), text, S(".tmp"));
  Ref temporary = rt::call_method(path, S("with_name"), temporary_name);
  Ref flags = rt::integer(O_WRONLY | O_CREAT | O_EXCL);
  Ref mode = rt::integer(0666);
  Ref fd = rt::call_method(os, S("open"), temporary, flags, mode);
  rt::attempt(
      [&] {
        rt::attempt_finally(
            [&] {
              Ref data = Ref::steal(PyUnicode_AsUTF8String(text));
              while (PyBytes_GET_SIZE(data.get()) > 0) {
                Ref written = rt::call_method(os, S("write"), fd, data);
                Py_ssize_t n = PyNumber_AsSsize_t(written, PyExc_OverflowError);
                if (n == -1 && PyErr_Occurred()) rt::throw_error();
                if (n <= 0) rt::raise_message(PyExc_OSError, "the client id file took nothing");
                data = rt::slice_from(data, n);
              }
              rt::call_method(os, S("fsync"), fd);
            },
            [&] { rt::call_method(os, S("close"), fd); });
        rt::call_method(os, S("replace"), temporary, path);
      },
      [&](rt::Caught& e) {
        {
          rt::Handling handling(e);
          rt::attempt([&] { rt::call_method(os, S("unlink"), temporary); },
                      [](rt::Caught& unlink_error) {
                        if (!unlink_error.is(PyExc_OSError)) unlink_error.rethrow();
                      });
        }
        e.rethrow();
      });
}

Ref get_client_id(Call& c) {
  Ref saved;
  ignoring_errors([&] {
    Ref file = c.global(G("_CLIENT_ID_FILE"));
    Ref exists = rt::call_method(file, S("exists"));
    if (rt::truthy(exists)) {
      file = c.global(G("_CLIENT_ID_FILE"));
      Ref text = rt::call_method(file, S("read_text"), rt::kw(S("encoding"), S("utf-8")));
      Ref stripped = rt::strip(text);
      if (rt::truthy(stripped)) saved = std::move(stripped);
    }
  });
  if (saved) return saved;

  Ref socket_module = c.global(G("socket"));
  Ref host = rt::call_method(socket_module, S("gethostname"));
  Ref os_module = c.global(G("os"));
  Ref pid = rt::call_method(os_module, S("getpid"));
  Ref time_module = c.global(G("time"));
  Ref now = rt::call_method(time_module, S("time"));
  Ref now_repr = rt::repr_of(now);
  Ref raw = rt::fstring(host, S("-"), pid, S("-"), now_repr);
  Ref encoded = Ref::steal(PyUnicode_AsUTF8String(raw));
  Ref hashlib_module = c.global(G("hashlib"));
  Ref hash = rt::call_method(hashlib_module, S("sha1"), encoded);
  Ref digest = rt::call_method(hash, S("hexdigest"));
  Ref cid = rt::slice_to(digest, 16);

  ignoring_errors([&] {
    Ref file = c.global(G("_CLIENT_ID_FILE"));
    Ref parent = rt::getattr(file, S("parent"));
    rt::call_method(parent, S("mkdir"), rt::kw(S("parents"), Py_True), rt::kw(S("exist_ok"), Py_True));
    file = c.global(G("_CLIENT_ID_FILE"));
    save_replacing(c, file, cid);
  });
  return cid;
}
RT_DEF(get_client_id_fn, "_get_client_id", "_get_client_id", "获取或生成本机唯一客户端 ID，持久化到 ~/.merxly/client_id。",
       "str", get_client_id);

Ref record(Call& c, PyObject* /*self*/, PyObject* identifier, PyObject* client_id) {
  std::vector<Ref> names = rt::import_names(S("datetime"), {S("datetime"), S("timezone")}, c.globals());
  PyObject* datetime = names[0];
  PyObject* timezone = names[1];
  Ref utc = rt::getattr(timezone, S("utc"));
  Ref now = rt::call_method(datetime, S("now"), utc);
  Ref used_at = rt::call_method(now, S("isoformat"), rt::kw(S("timespec"), S("seconds")));
  Ref machine_id = rt::or_else(client_id, [&] {
    Ref get_client_id = c.global(G("_get_client_id"));
    return rt::call(get_client_id);
  });
  Ref usage = rt::dict_of({{S("identifier"), identifier}, {S("used_at"), used_at}, {S("client_id"), machine_id}});

  rt::attempt(
      [&] {
        std::vector<Ref> found =
            rt::import_names(S("merxly.skills.marketplace.client"), {S("MarketplaceClient")}, c.globals());
        Ref client = rt::call(found[0]);
        Ref batch = rt::new_list();
        rt::append(batch, usage);
        rt::call_method(client, S("batch_usage"), batch);
        Ref logger = c.global(G("_logger"));
        rt::call_method(logger, S("debug"), S("使用上报成功: %s"), identifier);
      },
      [&](rt::Caught& e) {
        if (!e.is(PyExc_Exception)) e.rethrow();
        rt::Handling handling(e);
        Ref logger = c.global(G("_logger"));
        rt::call_method(logger, S("warning"), S("使用上报失败: %s — %s"), identifier, e.value());
      });
  return rt::none();
}
RT_DEF(record_fn, "record", "CallTally.record",
       "上报一次技能调用，直接发送到服务端。\n"
       "\n"
       "        Args:\n"
       "            identifier: Skill 标识符，如 \"username@skill-name\"\n"
       "            client_id: 客户端机器 ID，可选\n"
       "        ",
       "None", record, rt::self_arg(), rt::arg("identifier", "str"), rt::arg("client_id", "str | None", rt::none_default));

Ref get_reporter(Call& c) { return c.global(G("_reporter")); }
RT_DEF(get_reporter_fn, "get_reporter", "get_reporter", nullptr, "CallTally", get_reporter);

void exec(rt::Module& m) {
  for (PyObject* name : {S("hashlib"), S("logging"), S("os"), S("socket"), S("time")}) m.import(name);
  m.from_import(S("pathlib"), {S("Path")});

  Ref logging = m.get(S("logging"));
  Ref logger = rt::call_method(logging, S("getLogger"), m.get(S("__name__")));
  m.set(S("_logger"), logger);
  Ref path = m.get(S("Path"));
  Ref home = rt::call_method(path, S("home"));
  Ref folder = rt::truediv(home, S(".merxly"));
  Ref client_id_file = rt::truediv(folder, S("client_id"));
  m.set(S("_CLIENT_ID_FILE"), client_id_file);

  m.def(get_client_id_fn);

  rt::ClassBuilder cls(m, "CallTally", "Skill 使用上报器（直接上报模式，不使用本地队列）。");
  cls.method(record_fn);
  Ref tally = cls.build();
  m.set(S("CallTally"), tally);
  Ref reporter = rt::call(tally);
  m.set(S("_reporter"), reporter);

  m.def(get_reporter_fn);
}

}  // namespace

RT_MODULE(call_tally,
          "Skill 使用次数上报模块。\n"
          "\n"
          "每次调用 Skill 后通过 record() 直接上报到服务端，不经过本地队列。\n"
          "保留 _get_client_id() 供 CLI 命令 report-usage 使用。\n",
          exec)
