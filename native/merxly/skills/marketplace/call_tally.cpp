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
  Ref os = c.global(S("os"));
  Ref name = rt::getattr(path, S("name"));
  Ref temporary = rt::call_method(path, S("with_name"), Ref::steal(PyUnicode_FromFormat(".%S.%S.tmp", name.get(), text)));
  Ref fd = rt::call_method(os, S("open"), temporary, rt::integer(O_WRONLY | O_CREAT | O_EXCL), rt::integer(0666));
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
                data = Ref::steal(PySequence_GetSlice(data, n, PY_SSIZE_T_MAX));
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
    if (rt::truthy(rt::call_method(c.global(S("_CLIENT_ID_FILE")), S("exists")))) {
      Ref text = rt::call_method(c.global(S("_CLIENT_ID_FILE")), S("read_text"), rt::kw(S("encoding"), S("utf-8")));
      Ref stripped = rt::call_method(text, S("strip"));
      if (rt::truthy(stripped)) saved = std::move(stripped);
    }
  });
  if (saved) return saved;

  Ref host = rt::call_method(c.global(S("socket")), S("gethostname"));
  Ref pid = rt::call_method(c.global(S("os")), S("getpid"));
  Ref now = rt::call_method(c.global(S("time")), S("time"));
  Ref raw = rt::concat({Ref::steal(PyObject_Format(host, S(""))), S("-"), Ref::steal(PyObject_Format(pid, S(""))),
                        S("-"), rt::repr_of(now)});
  Ref encoded = Ref::steal(PyUnicode_AsUTF8String(raw));
  Ref digest = rt::call_method(rt::call_method(c.global(S("hashlib")), S("sha1"), encoded), S("hexdigest"));
  Ref cid = Ref::steal(PySequence_GetSlice(digest, 0, 16));

  ignoring_errors([&] {
    Ref parent = rt::getattr(c.global(S("_CLIENT_ID_FILE")), S("parent"));
    rt::call_method(parent, S("mkdir"), rt::kw(S("parents"), Py_True), rt::kw(S("exist_ok"), Py_True));
    save_replacing(c, c.global(S("_CLIENT_ID_FILE")), cid);
  });
  return cid;
}
RT_FUNCTION(get_client_id_fn, "_get_client_id", "_get_client_id",
            "获取或生成本机唯一客户端 ID，持久化到 ~/.merxly/client_id。", "str", get_client_id);

Ref record(Call& c) {
  PyObject* identifier = c[1];
  PyObject* client_id = c[2];

  std::vector<Ref> names = rt::import_names(S("datetime"), {S("datetime"), S("timezone")}, c.globals());
  PyObject* datetime = names[0];
  PyObject* timezone = names[1];
  Ref now = rt::call_method(datetime, S("now"), rt::getattr(timezone, S("utc")));
  Ref used_at = rt::call_method(now, S("isoformat"), rt::kw(S("timespec"), S("seconds")));
  Ref usage = rt::new_dict();
  rt::dict_set(usage, S("identifier"), identifier);
  rt::dict_set(usage, S("used_at"), used_at);
  rt::dict_set(usage, S("client_id"),
               rt::truthy(client_id) ? Ref::borrow(client_id) : rt::call(c.global(S("_get_client_id"))));

  rt::attempt(
      [&] {
        std::vector<Ref> found =
            rt::import_names(S("merxly.skills.marketplace.client"), {S("MarketplaceClient")}, c.globals());
        Ref client = rt::call(found[0]);
        Ref batch = rt::new_list();
        rt::append(batch, usage);
        rt::call_method(client, S("batch_usage"), batch);
        rt::call_method(c.global(S("_logger")), S("debug"), S("使用上报成功: %s"), identifier);
      },
      [&](rt::Caught& e) {
        if (!e.is(PyExc_Exception)) e.rethrow();
        rt::Handling handling(e);
        rt::call_method(c.global(S("_logger")), S("warning"), S("使用上报失败: %s — %s"), identifier, e.value());
      });
  return rt::none();
}
RT_FUNCTION(record_fn, "record", "CallTally.record",
            "上报一次技能调用，直接发送到服务端。\n"
            "\n"
            "        Args:\n"
            "            identifier: Skill 标识符，如 \"username@skill-name\"\n"
            "            client_id: 客户端机器 ID，可选\n"
            "        ",
            "None", record, rt::self_arg(), rt::arg("identifier", "str"),
            rt::arg("client_id", "str | None", rt::none_default));

Ref get_reporter(Call& c) { return c.global(S("_reporter")); }
RT_FUNCTION(get_reporter_fn, "get_reporter", "get_reporter", nullptr, "CallTally", get_reporter);

void exec(rt::Module& m) {
  for (PyObject* name : {S("hashlib"), S("logging"), S("os"), S("socket"), S("time")}) m.import(name);
  m.from_import(S("pathlib"), {S("Path")});

  m.set(S("_logger"), rt::call_method(m.get(S("logging")), S("getLogger"), m.get(S("__name__"))));
  Ref home = rt::call_method(m.get(S("Path")), S("home"));
  Ref folder = Ref::steal(PyNumber_TrueDivide(home, S(".merxly")));
  m.set(S("_CLIENT_ID_FILE"), Ref::steal(PyNumber_TrueDivide(folder, S("client_id"))));

  m.def(get_client_id_fn);

  rt::ClassBuilder cls(m, "CallTally", "Skill 使用上报器（直接上报模式，不使用本地队列）。");
  cls.method(record_fn);
  Ref tally = cls.build();
  m.set(S("CallTally"), tally);
  m.set(S("_reporter"), rt::call(tally));

  m.def(get_reporter_fn);
}

}  // namespace

RT_MODULE(call_tally,
          "Skill 使用次数上报模块。\n"
          "\n"
          "每次调用 Skill 后通过 record() 直接上报到服务端，不经过本地队列。\n"
          "保留 _get_client_id() 供 CLI 命令 report-usage 使用。\n",
          exec)
