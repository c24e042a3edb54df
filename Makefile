# Each target first installs what it needs and is missing (tools/deps.sh):
# make alone only a compiler, CMake and make.
#
# make        build the eight programs into build/bin/
# make test   build with AddressSanitizer and UBSan and run the whole suite,
#             then the tests on the simulated line in a 32-bit build (test32)
# make demo   run the demo on the built programs
# make install PREFIX=/usr/local
# make package  a Debian package in build-package/
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all test test32 demo install package clean

all:
	@sh tools/deps.sh build
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
	cmake --build build -j$(JOBS)

test:
	@sh tools/deps.sh test clang
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
	cmake --build build-test -j$(JOBS)
	cd build-test && ctest --output-on-failure -j$(JOBS) --timeout 300
	@$(MAKE) --no-print-directory test32

test32:
	@sh tools/deps.sh test clang
	cmake -S . -B build-test32 -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DHOST32=ON >/dev/null
	cmake --build build-test32 -j$(JOBS)
	cd build-test32 && ctest --output-on-failure -j$(JOBS) --timeout 300

demo: all
	@sh tools/demo.sh

install: all
	cmake --install build --prefix $(PREFIX)

package:
	@sh tools/deps.sh package
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DDEBIAN_PACKAGE=ON \
	      -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build build-package -j$(JOBS)
	cd build-package && cpack
	@ls build-package/*.deb

clean:
	rm -rf build build-test build-test32 build-package
