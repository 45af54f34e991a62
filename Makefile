# The two commands of the README both do the whole set-up first.
.PHONY: setup demo test test-asan bench clean

setup:
	@bash scripts/setup.sh

demo: setup
	@.venv/bin/python examples/demo.py

test: setup
	@.venv/bin/python -X dev -m pytest $(PYTEST_ARGS)

# The same suite against modules built with AddressSanitizer and UBSan.
test-asan: setup
	@bash scripts/test-asan.sh $(PYTEST_ARGS)

bench: setup
	@.venv/bin/python bench/run.py

clean:
	rm -rf build .venv
