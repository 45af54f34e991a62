"""Per-call cost of the registry lookup and of a bound method, native against
the same functions written in Python with the same signatures."""
from __future__ import annotations

import timeit
from dataclasses import dataclass

import merxly.shopify.services.form_catalog as fc


class ShopifyParamsError(Exception):
    pass


def get_shopify_template_id(name):
    return 7


@dataclass(frozen=True)
class PyConfig:
    name: str
    operate_method: str
    image: str
    label: str
    form_ref: str

    @property
    def template_id(self) -> int:
        return get_shopify_template_id(self.name)

    def to_legacy_dict(self) -> dict:
        return {"operate_method": self.operate_method, "image": self.image,
                "label": self.label, "form_ref": self.form_ref}


PY_REGISTRY = {k: PyConfig(**vars(v)) for k, v in fc.OPERATION_REGISTRY.items()}


def py_get_operation_config(operation: str) -> PyConfig:
    config = PY_REGISTRY.get(operation)
    if config is None:
        raise ShopifyParamsError(f"未知 Shopify 工单操作类型: {operation}")
    if config.template_id <= 0:
        raise ShopifyParamsError(f"Shopify 工单操作 {operation} 缺少有效模板 ID")
    return config


def per_call(native_stmt, py_stmt, namespace, number=200_000, repeat=9):
    """Per-call seconds of both, timed in alternation so that both see the same machine load."""
    native_times, py_times = [], []
    for _ in range(repeat):
        native_times.append(timeit.timeit(native_stmt, globals=namespace, number=number))
        py_times.append(timeit.timeit(py_stmt, globals=namespace, number=number))
    return min(native_times) / number, min(py_times) / number


def main() -> None:
    fc.get_shopify_template_id = get_shopify_template_id
    native_row = fc.OPERATION_REGISTRY["price_update"]
    py_row = PY_REGISTRY["price_update"]
    ns = {"native": fc.get_operation_config, "py": py_get_operation_config,
          "native_row": native_row, "py_row": py_row}
    cases = [
        ("get_operation_config('price_update')", "native('price_update')", "py('price_update')"),
        ("row.to_legacy_dict()", "native_row.to_legacy_dict()", "py_row.to_legacy_dict()"),
    ]
    for label, native_stmt, py_stmt in cases:
        n, p = per_call(native_stmt, py_stmt, ns)
        print(f"{label:40} native {n * 1e9:7.1f} ns  python {p * 1e9:7.1f} ns  python/native {p / n:.2f}x "
              f"(target >= 1x)")


if __name__ == "__main__":
    main()
