# The README's two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
DEBS := g++ cmake ninja-build pkg-config nlohmann-json3-dev libfmt-dev libicu-dev libssl-dev \
        libcurl4-openssl-dev libcpp-httplib-dev libsodium-dev libpugixml-dev libbrotli-dev \
        zlib1g-dev libgtest-dev libgmock-dev tzdata
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: run test deps build clean

run: build
	@if [ -x $(BUILD)/backend/holvanta-backup ]; then $(BUILD)/backend/holvanta-backup; fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

deps:
	@missing=$$(for p in $(DEBS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)

clean:
	rm -rf $(BUILD)
