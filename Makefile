# The README's two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
# ON makes every compiler warning an error, as CI builds (.ci/run).
WERROR ?= OFF
DEBS := g++ cmake ninja-build pkg-config nlohmann-json3-dev libfmt-dev libicu-dev libssl-dev \
        libcurl4-openssl-dev libcpp-httplib-dev libsodium-dev libpugixml-dev libbrotli-dev \
        zlib1g-dev libgtest-dev libgmock-dev libblkid-dev libmtp-dev tzdata chromium zenity \
        ntfs-3g exfat-fuse exfatprogs fuse3 attr libglib2.0-dev libsecret-1-dev gvfs-daemons \
        gvfs-backends gvfs-fuse gnome-keyring dbus-daemon samba samba-common-bin smbclient \
        minisign clang-format libfuse3-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PROGRAM := $(abspath $(BUILD))/backend/holvanta-backup
E2E := tests/e2e

.PHONY: run test deps build e2e clean

run: build
	$(PROGRAM)

test: build e2e
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j$$(nproc)
	cd $(E2E) && HOLVANTA_PROGRAM=$(PROGRAM) node --test --test-concurrency=1 ./*.test.mjs

deps:
	@missing=$$(for p in $(DEBS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	command -v node >/dev/null || missing="$$missing nodejs"; \
	command -v npm >/dev/null || missing="$$missing npm"; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

# The browser tests' packages, as package-lock.json pins them.
e2e: deps
	@if [ ! -f $(E2E)/node_modules/.package-lock.json ] || \
	    [ $(E2E)/package-lock.json -nt $(E2E)/node_modules/.package-lock.json ]; then \
	  cd $(E2E) && npm ci --no-audit --no-fund; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD)

clean:
	rm -rf $(BUILD)
