# Thin wrappers; the scripts under scripts/ do the work.
.PHONY: run test bench build
run:
	scripts/run.sh
test:
	scripts/test.sh
bench:
	scripts/bench.sh
build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build -j2
