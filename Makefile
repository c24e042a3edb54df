# make        build the eight programs into build/bin/
# make test   build with AddressSanitizer and UBSan and run the whole suite
# make demo   run the demo on the built programs
# make install PREFIX=/usr/local
# make package  a Debian package in build-package/
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps test demo install package clean

all: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
	cmake --build build -j$(JOBS)

deps:
	@sh tools/deps.sh

test: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
	cmake --build build-test -j$(JOBS)
	cd build-test && ctest --output-on-failure -j$(JOBS) --timeout 300

demo: all
	@sh tools/demo.sh

install: all
	cmake --install build --prefix $(PREFIX)

package: deps
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DDEBIAN_PACKAGE=ON \
	      -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build build-package -j$(JOBS)
	cd build-package && cpack
	@ls build-package/*.deb

clean:
	rm -rf build build-test build-package
