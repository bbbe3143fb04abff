# The README's two commands: `make run` and `make test`. Both install what is missing first:
# `make run` what building and running need (deps), `make test` the test tools besides.
BUILD ?= build
# ON makes every compiler warning an error, as CI builds (.ci/run).
WERROR ?= OFF
# What building and running need; the test tools come on top for `make test`.
RUN_DEBS := g++ cmake ninja-build pkg-config nlohmann-json3-dev libfmt-dev libicu-dev libssl-dev \
        libcurl4-openssl-dev libcpp-httplib-dev libsodium-dev libpugixml-dev libbrotli-dev \
        zlib1g-dev libblkid-dev libmtp-dev libglib2.0-dev libsecret-1-dev tzdata chromium zenity \
        gvfs-daemons gvfs-backends gvfs-fuse dbus-daemon
TEST_DEBS := libgtest-dev libgmock-dev ntfs-3g exfat-fuse exfatprogs dosfstools fuse3 libfuse3-dev \
        attr gnome-keyring samba samba-common-bin smbclient minisign clang-format
# CI's own tools on top of the test tools: clang-tidy, and clang with libFuzzer for the fuzz
# targets (.ci/run).
CI_DEBS := clang clang-tidy libclang-rt-14-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PROGRAM := $(abspath $(BUILD))/backend/holvanta-backup
E2E := tests/e2e
CONFIGURE := cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=$(WERROR)

.PHONY: run test deps test-deps ci-deps install-debs build e2e lint-js clean

# Running needs only the program: no test binaries, so no GoogleTest.
run: deps
	$(CONFIGURE) -DHV_TESTS=OFF >/dev/null
	cmake --build $(BUILD) --target holvanta-backup
	$(PROGRAM)

test: build e2e lint-js
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j$$(nproc)
	cd $(E2E) && HOLVANTA_PROGRAM=$(PROGRAM) node --test --test-concurrency=1 ./*.test.mjs

deps:
	@$(MAKE) --no-print-directory install-debs PACKAGES="$(RUN_DEBS)"

test-deps: deps
	@$(MAKE) --no-print-directory install-debs PACKAGES="$(TEST_DEBS)" NEED_NODE=1

ci-deps: test-deps
	@$(MAKE) --no-print-directory install-debs PACKAGES="$(CI_DEBS)"

install-debs:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$(NEED_NODE)" ]; then \
	  command -v node >/dev/null || missing="$$missing nodejs"; \
	  command -v npm >/dev/null || missing="$$missing npm"; \
	fi; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

# The browser tests' packages, as package-lock.json pins them.
e2e: test-deps
	@if [ ! -f $(E2E)/node_modules/.package-lock.json ] || \
	    [ $(E2E)/package-lock.json -nt $(E2E)/node_modules/.package-lock.json ]; then \
	  cd $(E2E) && npm ci --no-audit --no-fund; \
	fi

# The page's scripts and the browser tests under ESLint's recommended rules.
lint-js: e2e
	cd $(E2E) && npm run --silent lint

build: test-deps
	$(CONFIGURE) -DHV_TESTS=ON >/dev/null
	cmake --build $(BUILD)

clean:
	rm -rf $(BUILD)
