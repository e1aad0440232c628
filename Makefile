# Thin wrappers; the scripts under scripts/ do the work.
.PHONY: run test bench instructions fuzz tsan build
run:
	scripts/run.sh
test:
	scripts/test.sh
bench:
	scripts/bench.sh
instructions:
	scripts/instructions.sh
fuzz:
	scripts/fuzz.sh
tsan:
	scripts/tsan.sh
build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build -j2
