import dataclasses
import inspect
import json
import types

import pytest

import merxly.shopify.services.form_catalog as fc
from merxly.shopify.domain.exceptions import ShopifyParamsError

ROWS = [
    ("price_update", "shopifyModifyPrice", "修改价格", "Shopify-修改价格1"),
    ("inventory_set", "shopifyModifyInventory", "修改库存", "Shopify-修改库存"),
    ("set_active", "shopifySetActive", "设置活跃", 'shopify-设置"活跃"'),
    ("set_draft", "shopifySetDraft", "设置草稿", 'shopify-设置"草稿"'),
    ("delete", "shopifyDelete", "删除", "shopify-删除"),
]


@pytest.fixture
def template_ids(monkeypatch):
    """Rebinds the module's template-id lookup; returns the ids and the call log."""
    ids, calls = {}, []

    def lookup(name):
        calls.append(name)
        return ids.get(name, 0)

    monkeypatch.setattr(fc, "get_shopify_template_id", lookup)
    return ids, calls


def test_module_namespace_in_order():
    names = [n for n in vars(fc) if not n.startswith("__")]
    assert names == ["dataclass", "get_shopify_template_id", "ShopifyParamsError",
                     "ShopifyOperationConfig", "OPERATION_REGISTRY", "get_operation_config"]
    assert fc.__doc__ == "Orrery workorder operation registry for Shopify."
    assert fc.dataclass is dataclasses.dataclass
    assert fc.ShopifyParamsError is ShopifyParamsError


def test_metadata_matches_declarations():
    f = fc.get_operation_config
    assert str(inspect.signature(f)) == "(operation: 'str') -> 'ShopifyOperationConfig'"
    assert f.__annotations__ == {"operation": "str", "return": "ShopifyOperationConfig"}
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "get_operation_config", "get_operation_config", fc.__name__)
    assert f.__doc__ == "Return operation metadata, failing before a workorder is submitted."
    assert f.__defaults__ is None and f.__kwdefaults__ is None

    cls = fc.ShopifyOperationConfig
    assert (cls.__module__, cls.__qualname__, cls.__bases__) == (fc.__name__, "ShopifyOperationConfig", (object,))
    assert cls.__doc__ == "Orrery template metadata for a Shopify operation."
    assert cls.__annotations__ == dict.fromkeys(["name", "operate_method", "image", "label", "form_ref"], "str")
    assert str(inspect.signature(cls)) == (
        "(name: 'str', operate_method: 'str', image: 'str', label: 'str', form_ref: 'str') -> None")
    params = cls.__dataclass_params__
    assert (params.frozen, params.eq, params.order, params.unsafe_hash) == (True, True, False, False)
    assert [k for k in vars(cls) if k in ("template_id", "to_legacy_dict")] == ["template_id", "to_legacy_dict"]

    prop = vars(cls)["template_id"]
    assert isinstance(prop, property) and prop.fset is None
    assert prop.fget.__annotations__ == {"return": "int"}
    assert prop.fget.__qualname__ == "ShopifyOperationConfig.template_id"
    legacy = cls.to_legacy_dict
    assert str(inspect.signature(legacy)) == "(self) -> 'dict'"
    assert legacy.__qualname__ == "ShopifyOperationConfig.to_legacy_dict"
    assert legacy.__module__ == fc.__name__


def test_help_shows_the_signature():
    text = inspect.getdoc(fc.get_operation_config)
    assert text == "Return operation metadata, failing before a workorder is submitted."
    import pydoc
    rendered = pydoc.render_doc(fc.ShopifyOperationConfig, renderer=pydoc.plaintext)
    assert "to_legacy_dict(self) -> 'dict'" in rendered
    assert "template_id" in rendered


@pytest.mark.parametrize("key, method, label, form_ref", ROWS)
def test_registry_rows(key, method, label, form_ref):
    row = fc.OPERATION_REGISTRY[key]
    assert type(row) is fc.ShopifyOperationConfig
    assert (row.name, row.operate_method, row.image, row.label, row.form_ref) == (
        key, method, method + ".png", label, form_ref)


def test_registry_is_a_plain_dict_in_order():
    assert type(fc.OPERATION_REGISTRY) is dict
    assert list(fc.OPERATION_REGISTRY) == [r[0] for r in ROWS]
    set_active = fc.OPERATION_REGISTRY["set_active"].form_ref
    assert len(set_active) == 14 and len(set_active.encode()) == 22
    assert set_active == "shopify-设置\u0022活跃\u0022"


def test_lookup_returns_the_registry_object_reading_the_template_once(template_ids):
    ids, calls = template_ids
    ids["price_update"] = 12
    assert fc.get_operation_config("price_update") is fc.OPERATION_REGISTRY["price_update"]
    assert calls == ["price_update"]
    assert fc.get_operation_config(operation="price_update") is fc.OPERATION_REGISTRY["price_update"]


@pytest.mark.parametrize("value", [12, 3.0, True])
def test_positive_template_passes(template_ids, value):
    template_ids[0]["set_active"] = value
    assert fc.get_operation_config("set_active") is fc.OPERATION_REGISTRY["set_active"]


def test_template_ids_come_from_the_package_settings(monkeypatch, tmp_path):
    settings = tmp_path / "config.json"
    settings.write_text(json.dumps({"shopify_template_ids": {"set_draft": 31, "delete": 9}}))
    monkeypatch.setenv("MERXLY_CONFIG_FILE", str(settings))
    for key in fc.OPERATION_REGISTRY:
        monkeypatch.delenv("MERXLY_SHOPIFY_TEMPLATE_" + key.upper(), raising=False)
    monkeypatch.setenv("MERXLY_SHOPIFY_TEMPLATE_DELETE", "44")  # the environment comes first
    assert fc.OPERATION_REGISTRY["delete"].template_id == 44
    assert fc.get_operation_config("set_draft").template_id == 31
    with pytest.raises(ShopifyParamsError, match="^Shopify 工单操作 price_update 缺少有效模板 ID$"):
        fc.get_operation_config("price_update")
    # A setting that is no whole number is named in the error, not truncated or parsed loosely.
    monkeypatch.setenv("MERXLY_SHOPIFY_TEMPLATE_DELETE", "4x")
    with pytest.raises(ValueError, match="^MERXLY_SHOPIFY_TEMPLATE_DELETE: .* not '4x'$"):
        fc.get_operation_config("delete")
    settings.write_text(json.dumps({"shopify_template_ids": {"set_draft": 3.5}}))
    with pytest.raises(ValueError, match=r"shopify_template_ids\.set_draft.* not 3\.5$"):
        fc.OPERATION_REGISTRY["set_draft"].template_id


@pytest.mark.parametrize("value", [0, -1, 0.5, False])
def test_missing_template_is_refused(template_ids, value):
    template_ids[0]["price_update"] = value
    with pytest.raises(ShopifyParamsError) as info:
        fc.get_operation_config("price_update")
    assert str(info.value) == "Shopify 工单操作 price_update 缺少有效模板 ID"
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("operation", ["Price_update", " price_update", "", "unknown"])
def test_unknown_operation_is_refused_without_reading_templates(template_ids, operation):
    with pytest.raises(ShopifyParamsError) as info:
        fc.get_operation_config(operation)
    assert str(info.value) == "未知 Shopify 工单操作类型: " + operation
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert template_ids[1] == []


@pytest.mark.parametrize("value, expected", [(12, 12), (3.0, 3), (7.9, 7), (True, 1), (None, None)])
def test_template_id_conversion(monkeypatch, value, expected):
    monkeypatch.setattr(fc, "get_shopify_template_id", lambda name: value)
    got = fc.OPERATION_REGISTRY["delete"].template_id
    assert got == expected and type(got) is type(expected)


def test_template_id_rejects_text_and_lookup_rejects_none(monkeypatch):
    monkeypatch.setattr(fc, "get_shopify_template_id", lambda name: "12")
    with pytest.raises(TypeError):
        fc.OPERATION_REGISTRY["delete"].template_id
    with pytest.raises(TypeError):
        fc.get_operation_config("delete")
    monkeypatch.setattr(fc, "get_shopify_template_id", lambda name: None)
    with pytest.raises(TypeError, match="'<=' not supported"):
        fc.get_operation_config("delete")


def test_template_id_is_read_at_every_access(template_ids):
    ids, calls = template_ids
    row = fc.OPERATION_REGISTRY["set_draft"]
    ids["set_draft"] = 1
    assert row.template_id == 1
    ids["set_draft"] = 2
    assert row.template_id == 2
    assert calls == ["set_draft", "set_draft"]


def test_configuration_errors_propagate(monkeypatch):
    class Broken(Exception):
        pass

    def lookup(name):
        raise Broken(name)

    monkeypatch.setattr(fc, "get_shopify_template_id", lookup)
    with pytest.raises(Broken, match="inventory_set"):
        fc.get_operation_config("inventory_set")


def test_rebound_module_names_take_effect(monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(fc, "ShopifyParamsError", Other)
    with pytest.raises(Other):
        fc.get_operation_config("nope")
    row = fc.ShopifyOperationConfig("x", "m", "m.png", "l", "f")
    monkeypatch.setattr(fc, "OPERATION_REGISTRY", {"x": row})
    monkeypatch.setattr(fc, "get_shopify_template_id", lambda name: 5)
    assert fc.get_operation_config("x") is row
    with pytest.raises(Other):
        fc.get_operation_config("delete")


def test_to_legacy_dict():
    d = fc.OPERATION_REGISTRY["delete"].to_legacy_dict()
    assert list(d.items()) == [("operate_method", "shopifyDelete"), ("image", "shopifyDelete.png"),
                               ("label", "删除"), ("form_ref", "shopify-删除")]
    assert d is not fc.OPERATION_REGISTRY["delete"].to_legacy_dict()


FIELDS = {"name": "delete", "operate_method": "m", "image": "i.png", "label": "l", "form_ref": "f"}


def _legacy_twin(self):
    return {"operate_method": self.operate_method, "image": self.image,
            "label": self.label, "form_ref": self.form_ref}


def _row(cls=None, drop=(), extra=()):
    """A row of `cls` (a subclass of the config) whose instance dict is FIELDS less `drop`, plus `extra`."""
    row = object.__new__(cls or fc.ShopifyOperationConfig)
    vars(row).update({k: v for k, v in FIELDS.items() if k not in drop})
    vars(row).update(dict(extra))
    return row


def _sub(**attrs):
    return type("Sub", (fc.ShopifyOperationConfig,), attrs)


class _Reads:
    """Records each attribute read, for the order the fields are read in."""
    def __init__(self):
        object.__getattribute__(self, "__dict__").update(FIELDS, log=[])

    def __getattribute__(self, name):
        object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)


def _moves_form_ref(self):
    vars(self)["form_ref"] = "moved"
    return "from property"


class _KeyEqualToLabel:
    def __hash__(self):
        return hash("label")

    def __eq__(self, other):
        return other == "label"


@pytest.mark.parametrize("make", [
    pytest.param(lambda: _row(), id="plain"),
    pytest.param(lambda: _row(_sub(label=property(lambda s: "from property"))), id="data-descriptor"),
    pytest.param(lambda: _row(_sub(image="class value")), id="class-attribute-shadowed"),
    pytest.param(lambda: _row(_sub(image=property(_moves_form_ref))), id="read-changes-later-field"),
    pytest.param(lambda: _row(_sub(__getattr__=lambda s, n: "hook:" + n), drop=["label"]), id="getattr-hook"),
    pytest.param(lambda: _row(extra={"x": 1, "label": "l2"}), id="extra-entries"),
    pytest.param(lambda: _row(extra={3: 3}), id="non-str-key"),
    pytest.param(lambda: _row(drop=["label"], extra={_KeyEqualToLabel(): "odd"}), id="odd-key-equal-to-name"),
    pytest.param(lambda: _row(drop=["label"], extra={type("S", (str,), {})("label"): "sub"}), id="str-subclass-key"),
    pytest.param(lambda: _row(drop=["image"]), id="missing-field"),
    pytest.param(lambda: type("Bare", (), {})(), id="other-type-without-fields"),
    pytest.param(lambda: types.SimpleNamespace(**FIELDS), id="other-type"),
])
def test_to_legacy_dict_reads_as_python_does(make):
    # The native method reads the instance dict directly where the generic
    # lookup would; everywhere else it must give what the Python gives.
    def outcome(legacy):
        try:
            return "ok", list(legacy(make()).items())
        except Exception as e:
            return type(e), str(e)

    assert outcome(fc.ShopifyOperationConfig.to_legacy_dict) == outcome(_legacy_twin)


def test_to_legacy_dict_reads_fields_in_order():
    native, python = _Reads(), _Reads()
    assert fc.ShopifyOperationConfig.to_legacy_dict(native) == _legacy_twin(python)
    log = object.__getattribute__
    assert log(native, "log") == log(python, "log") == ["operate_method", "image", "label", "form_ref"]


def test_rows_are_frozen_and_compare_by_value():
    row = fc.OPERATION_REGISTRY["delete"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        row.label = "x"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del row.name
    twin = fc.ShopifyOperationConfig(**dataclasses.asdict(row))
    assert twin == row and hash(twin) == hash(row) and twin is not row
    assert repr(row).startswith("ShopifyOperationConfig(name='delete', ")


@pytest.mark.parametrize("args, kwargs, message", [
    ((None,), {}, "Argument 'operation' has incorrect type (expected str, got NoneType)"),
    ((1,), {}, "Argument 'operation' has incorrect type (expected str, got int)"),
    ((type("S", (str,), {})("delete"),), {}, "Argument 'operation' has incorrect type (expected str, got S)"),
    ((), {}, "get_operation_config() missing 1 required positional argument: 'operation'"),
    (("a", "b"), {}, "get_operation_config() takes 1 positional argument but 2 were given"),
    (("a",), {"operation": "a"}, "get_operation_config() got multiple values for argument 'operation'"),
    ((), {"op": "a"}, "get_operation_config() got an unexpected keyword argument 'op'"),
])
def test_argument_errors(template_ids, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        fc.get_operation_config(*args, **kwargs)
    assert str(info.value) == message
    assert template_ids[1] == []


def test_method_argument_errors():
    row = fc.OPERATION_REGISTRY["delete"]
    with pytest.raises(TypeError, match=r"^ShopifyOperationConfig.to_legacy_dict\(\) takes 1 positional argument but 2 were given$"):
        row.to_legacy_dict(1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'self'"):
        fc.ShopifyOperationConfig.to_legacy_dict()
